kx_test(vins_prediction_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImuPredictionTest.cpp LIBS kx_vins)
