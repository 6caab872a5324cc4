kx_bench(camera_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_bench.cpp LIBS kx_vins)
