kx_bench(decoder_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/decoder_bench.cpp LIBS kx_records kx_tools)
