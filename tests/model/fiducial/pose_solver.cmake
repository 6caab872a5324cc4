if(TARGET opencv::calib3d)
  kx_test(pra_pose_solver_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PraPoseSolverTest.cpp
    LIBS kx_model opencv::calib3d opencv::imgproc kx_allocation_counter)
endif()
