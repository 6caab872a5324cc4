kx_bench(brenza_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/brenza_bench.cpp LIBS kx_devices kx_tools)
