kx_test(test_console_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleTest.cpp LIBS kx_console)
kx_test(test_console_writer SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConsoleWriterTest.cpp LIBS kx_console)
