kx_bench(shared_image_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/shared_image_bench.cpp
         LIBS kx_tracker kx_net kx_config kx_platform)
