kx_test(test_platform_process SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProcessTest.cpp LIBS kx_platform)
