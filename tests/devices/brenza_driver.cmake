kx_test(test_devices_brenza_driver SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrenzaDriverTest.cpp LIBS kx_devices kx_tools)
