kx_test(test_platform_clock SOURCES ${CMAKE_CURRENT_LIST_DIR}/ClockTest.cpp LIBS kx_platform)
