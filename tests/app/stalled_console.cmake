# The program whose console stops reading or goes away while it records a
# simulated Kavelo tracker.
kx_test(test_app_stalled_console SOURCES ${CMAKE_CURRENT_LIST_DIR}/StalledConsoleTest.cpp
        LIBS kx_datalog kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_stalled_console kxHub kxsim)
