kx_test(vins_room_tracking_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RoomTrackingTest.cpp LIBS kx_vins kx_tools kx_trajectory_evaluation TIMEOUT 600)
