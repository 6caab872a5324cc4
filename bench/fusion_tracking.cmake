kx_bench(fusion_tracking_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fusion_tracking_bench.cpp LIBS kx_tracker kx_tools)
