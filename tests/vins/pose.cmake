kx_test(vins_pose_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PoseUpdateTest.cpp LIBS kx_vins)
kx_test(vins_gps_alignment_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GpsAlignmentTest.cpp LIBS kx_vins)
kx_test(vins_gps_estimator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GpsEstimatorTest.cpp LIBS kx_vins kx_tools kx_calibration TIMEOUT 300)
