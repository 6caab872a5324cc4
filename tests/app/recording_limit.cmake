# The program recording a simulated Kavelo tracker into a folder that cannot
# take the whole run.
kx_test(test_app_recording_limit SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingLimitTest.cpp
        LIBS kx_datalog kx_net kx_records kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_recording_limit kxHub kxsim)
# A slow disk for the recording, preloaded into the program.
add_library(kx_slow_disk SHARED ${PROJECT_SOURCE_DIR}/tests/support/SlowDiskPreload.cpp)
target_link_libraries(kx_slow_disk PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(test_app_recording_limit PRIVATE KX_SLOW_DISK_LIBRARY="$<TARGET_FILE:kx_slow_disk>")
add_dependencies(test_app_recording_limit kx_slow_disk)
