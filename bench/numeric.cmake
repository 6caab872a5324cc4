kx_bench(numeric_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/numeric_bench.cpp LIBS kx_model)
