kx_test(test_datalog_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataPlaybackTest.cpp
        LIBS kx_datalog kx_pipeline kx_net kx_tools kx_platform TIMEOUT 180)
