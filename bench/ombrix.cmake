kx_bench(ombrix_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/ombrix_bench.cpp LIBS kx_devices kx_tools)
