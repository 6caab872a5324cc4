kx_bench(fiducial_image_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fiducial_image_bench.cpp LIBS kx_model kx_tools)
