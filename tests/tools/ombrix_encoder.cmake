kx_test(ombrix_encoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/OmbrixEncoderTest.cpp LIBS kx_tools)
