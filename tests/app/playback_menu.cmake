kx_test(test_app_playback_menu SOURCES ${CMAKE_CURRENT_LIST_DIR}/PlaybackFrontEndTest.cpp
        LIBS kx_app kx_tools TIMEOUT 120)
