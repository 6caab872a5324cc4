kx_test(kx_filter_timeline_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MeasurementTimelineTest.cpp LIBS kx_filter)
