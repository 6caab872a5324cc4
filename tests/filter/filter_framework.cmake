kx_test(kx_filter_timeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeasurementTimelineTest.cpp LIBS kx_filter)
kx_test(kx_filter_outlier_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OutlierDetectionTest.cpp LIBS kx_filter)
kx_test(kx_filter_kalman_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/KalmanUpdateTest.cpp LIBS kx_filter)
