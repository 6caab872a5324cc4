kx_test(vins_tracking_image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrackingImageDrawingTest.cpp LIBS kx_vins)
