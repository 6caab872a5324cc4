kx_test(test_devices_brenza_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrenzaPacketsTest.cpp LIBS kx_devices kx_tools)
