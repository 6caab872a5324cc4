kx_test(trajectory_evaluation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrajectoryEvaluationTest.cpp
        LIBS kx_trajectory_evaluation)
