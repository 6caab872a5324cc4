kx_test(test_platform_video SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoPlatformTest.cpp LIBS kx_platform)
