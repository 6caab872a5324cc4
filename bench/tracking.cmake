kx_bench(tracking_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracking_bench.cpp LIBS kx_tracker)
