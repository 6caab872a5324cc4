kx_test(serial_fault_relay_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SerialFaultRelayTest.cpp LIBS kx_tools kx_records kx_platform)
