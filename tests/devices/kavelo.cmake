kx_test(test_devices_imu_stream_sync SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImuStreamSyncTest.cpp LIBS kx_devices kx_tools)
kx_test(test_devices_tracker_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrackerMemoryTest.cpp LIBS kx_devices kx_tools)
kx_test(test_devices_kavelo SOURCES ${CMAKE_CURRENT_LIST_DIR}/SensorTesselTest.cpp
        LIBS kx_devices kx_tools kx_net TIMEOUT 300)
kx_test(test_devices_camera_socket SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraSocketTest.cpp LIBS kx_devices kx_tools)
kx_test(test_devices_configurator SOURCES ${CMAKE_CURRENT_LIST_DIR}/SensorConfiguratorTest.cpp
        LIBS kx_devices kx_tools)
