kx_test(test_devices_serial_port SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialPortTest.cpp LIBS kx_devices kx_tools)
