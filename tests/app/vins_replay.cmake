# The visual-inertial modes 3, 4 and 5 replayed end to end.
kx_test(test_app_vins_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/VinsReplayTest.cpp
        LIBS kx_tools kx_trajectory_evaluation kx_net kx_datalog kx_records kx_calibration kx_platform opencv::imgproc TIMEOUT 1200
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_vins_replay kxHub)
# How a window of the block's images caught by a watcher is judged, on
# recorded looks.
kx_test(test_app_block_watch SOURCES ${CMAKE_CURRENT_LIST_DIR}/BlockWatchTest.cpp)
