kx_test(udp_input_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/UdpInputClientTest.cpp LIBS kx_net kx_gps_datagram kx_platform)
