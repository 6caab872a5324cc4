kx_test(test_app_playback_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlaybackProgramTest.cpp
        LIBS kx_tools kx_net kx_records kx_platform TIMEOUT 180
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_playback_program kxHub)
