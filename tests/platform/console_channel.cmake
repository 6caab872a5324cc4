kx_test(test_platform_console_channel SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleChannelTest.cpp LIBS kx_platform)
