kx_test(packet_listener_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PacketListenerTest.cpp LIBS kx_tools kx_net)
