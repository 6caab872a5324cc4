kx_test(test_console_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleTest.cpp LIBS kx_console)
