kx_bench(udp_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_bench.cpp LIBS kx_net kx_platform)
