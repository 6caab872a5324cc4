kx_test(kx_filter_camera_test
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/CameraTest.cpp ${CMAKE_CURRENT_LIST_DIR}/FeatureCoordinatesTest.cpp
        LIBS kx_filter opencv::calib3d)
