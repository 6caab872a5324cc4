kx_test(test_devices_brenza_tracker SOURCES ${CMAKE_CURRENT_LIST_DIR}/SensorBrenzaTest.cpp
        LIBS kx_devices kx_tools kx_net TIMEOUT 300)
kx_test(test_devices_brenza_fused_pose SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrenzaFusedPoseTest.cpp
        LIBS kx_devices kx_tools kx_net TIMEOUT 300)
