# The scenes with fiducials replayed end to end in the fiducial modes.
kx_test(test_app_fiducial_tracking SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialTrackingTest.cpp
        LIBS kx_tools kx_calibration kx_platform TIMEOUT 900
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_fiducial_tracking kxHub)
