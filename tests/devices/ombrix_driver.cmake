kx_test(test_devices_ombrix_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/OmbrixDriverTest.cpp LIBS kx_devices kx_tools)
