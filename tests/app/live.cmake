# The program against kxsim's simulated trackers playing recordings live.
kx_test(test_app_live SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveTrackingTest.cpp
        LIBS kx_tools kx_trajectory_evaluation kx_platform TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_live kxHub kxsim)
# How the live runs judge their starts, on recorded outcomes.
kx_test(test_app_live_starts SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveStartsTest.cpp)

# The README's walkthroughs of the simulated trackers, command by command.
kx_test(test_app_walkthrough SOURCES ${CMAKE_CURRENT_LIST_DIR}/WalkthroughTest.cpp
        LIBS kx_records kx_platform TIMEOUT 600 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_walkthrough kxHub kxsim kxlisten)
# Mode 4 live: the README's outdoor scene with kxsim's GPS fixes, through the
# tracker's GPS input to the estimator.
kx_test(test_app_live_gps SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveGpsModeTest.cpp
        LIBS kx_tools kx_trajectory_evaluation kx_platform TIMEOUT 400 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_live_gps kxHub kxsim kxgen)
# Mode 4 live on kxsim, its GPS input flooded with good fixes: the backlog
# said in a few lines, the fixes taken as ever.
kx_test(test_app_gps_flood SOURCES ${CMAKE_CURRENT_LIST_DIR}/GpsFloodTest.cpp
        LIBS kx_tools kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_gps_flood kxHub kxsim)
