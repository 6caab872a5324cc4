kx_test(test_console_menu SOURCES ${CMAKE_CURRENT_LIST_DIR}/MenuTest.cpp LIBS kx_console)
