kx_test(tracking_algorithms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrackingAlgorithmsTest.cpp
        LIBS kx_tracker ${OpenCV_LIBS} TIMEOUT 300)
