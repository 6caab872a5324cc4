kx_test(test_platform_sysfs SOURCES ${CMAKE_CURRENT_LIST_DIR}/SysfsTest.cpp LIBS kx_platform)
