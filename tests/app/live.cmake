# The program against kxsim's simulated trackers playing recordings live.
kx_test(test_app_live SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveTrackingTest.cpp
        LIBS kx_tools kx_trajectory_evaluation kx_platform TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_live kxHub kxsim)
