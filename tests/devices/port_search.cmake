kx_test(test_devices_port_search SOURCES ${CMAKE_CURRENT_LIST_DIR}/PortSearchTest.cpp LIBS kx_devices)
