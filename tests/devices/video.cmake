kx_test(test_devices_video SOURCES ${CMAKE_CURRENT_LIST_DIR}/VideoDeviceTest.cpp LIBS kx_devices kx_tools)
