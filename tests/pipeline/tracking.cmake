kx_test(tracking_algorithms_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/TrackingAlgorithmsTest.cpp
        LIBS kx_tracker ${OpenCV_LIBS} TIMEOUT 300)
kx_test(sample_count_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SampleCountTest.cpp)
