kx_bench(patch_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/patch_bench.cpp LIBS kx_vins kx_tools)
