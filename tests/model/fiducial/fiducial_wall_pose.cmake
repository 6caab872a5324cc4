kx_test(fiducial_wall_pose_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialWallPoseTest.cpp
        LIBS kx_model kx_tools TIMEOUT 120)
