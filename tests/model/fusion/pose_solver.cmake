if(TARGET opencv::calib3d)
  kx_test(fusion_pose_solver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionPoseSolverTest.cpp
    LIBS kx_model opencv::calib3d kx_allocation_counter)
endif()
