kx_bench(filter_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/filter_bench.cpp LIBS kx_filter)
