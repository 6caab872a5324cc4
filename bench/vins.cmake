kx_bench(vins_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/vins_bench.cpp LIBS kx_vins kx_calibration)
target_compile_definitions(vins_bench PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
