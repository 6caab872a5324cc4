kx_test(model_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ModelFrameTest.cpp LIBS kx_model opencv::calib3d kx_allocation_counter)
