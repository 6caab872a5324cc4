kx_test(recording_generator_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordingGeneratorTest.cpp
        LIBS kx_tools kx_config opencv::calib3d TIMEOUT 120)
