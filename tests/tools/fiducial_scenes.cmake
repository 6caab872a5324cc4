kx_test(fiducial_scenes_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialScenesTest.cpp LIBS kx_tools kx_model)
