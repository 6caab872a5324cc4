# The program recording a simulated Kavelo tracker into a folder that cannot
# take the whole run.
kx_test(test_app_recording_limit SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingLimitTest.cpp
        LIBS kx_datalog kx_net kx_records kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_recording_limit kxHub kxsim)
