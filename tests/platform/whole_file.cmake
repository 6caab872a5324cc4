kx_test(test_platform_whole_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/WholeFileTest.cpp LIBS kx_platform)
