kx_test(ombrix_packet_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OmbrixPacketTest.cpp LIBS kx_records kx_tools)
