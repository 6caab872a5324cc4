if(TARGET opencv::calib3d)
  kx_test(pra_subsystem_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PraSubsystemTest.cpp
    LIBS kx_model opencv::calib3d kx_allocation_counter)
endif()
