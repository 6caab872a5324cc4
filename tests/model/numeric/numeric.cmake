if(TARGET opencv::calib3d)
  kx_test(numeric_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/NumericKernelTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NumericSvdTest.cpp
            ${CMAKE_CURRENT_LIST_DIR}/NumericRotationTest.cpp ${CMAKE_CURRENT_LIST_DIR}/NumericAllocationTest.cpp
    LIBS kx_model opencv::calib3d kx_allocation_counter)
endif()
