kx_bench(pra_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pra_bench.cpp LIBS kx_model kx_tools)
