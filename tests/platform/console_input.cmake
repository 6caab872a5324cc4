kx_test(test_platform_console_input SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleInputTest.cpp LIBS kx_platform)
