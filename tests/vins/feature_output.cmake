kx_test(vins_feature_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeatureOutputTransformTest.cpp LIBS kx_vins)
