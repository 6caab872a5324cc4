kx_test(net_socket_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_test.cpp LIBS kx_net kx_platform)
kx_test(net_udp_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_server_test.cpp LIBS kx_net kx_platform)
kx_test(net_packets_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/packets_test.cpp LIBS kx_net kx_platform)
