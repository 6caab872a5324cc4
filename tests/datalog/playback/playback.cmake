kx_test(test_datalog_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataPlaybackTest.cpp
        LIBS kx_playback kx_tools kx_platform TIMEOUT 180)
