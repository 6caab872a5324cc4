kx_test(net_tcp_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TcpServerTest.cpp LIBS kx_net kx_platform)
