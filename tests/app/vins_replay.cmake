# The visual-inertial modes replayed end to end; mode 5 runs when KX_VINS_REPLAYS is set.
kx_test(test_app_vins_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/VinsReplayTest.cpp
        LIBS kx_tools kx_trajectory_evaluation kx_net kx_records kx_calibration kx_platform opencv::imgproc TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_vins_replay kxHub)
