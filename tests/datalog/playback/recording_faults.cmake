# Recordings on a disk that cannot take them, and their replay.
kx_test(test_datalog_recording_faults SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingFaultsTest.cpp
        LIBS kx_playback kx_tools kx_platform TIMEOUT 180)
