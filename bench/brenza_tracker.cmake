kx_bench(brenza_tracker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/brenza_tracker_bench.cpp LIBS kx_devices kx_tools kx_net)
