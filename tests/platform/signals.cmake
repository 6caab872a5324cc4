kx_test(test_platform_signals SOURCES ${CMAKE_CURRENT_LIST_DIR}/SignalWatcherTest.cpp LIBS kx_platform)
