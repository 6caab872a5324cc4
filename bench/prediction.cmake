kx_bench(prediction_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/prediction_bench.cpp LIBS kx_vins)
