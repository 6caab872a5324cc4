kx_test(live_recording_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/LiveRecordingTest.cpp LIBS kx_tools)
