kx_bench(video_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_bench.cpp LIBS kx_devices kx_tools)
