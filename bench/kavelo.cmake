kx_bench(kavelo_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/kavelo_bench.cpp LIBS kx_devices kx_tools kx_net)
target_compile_definitions(kavelo_bench PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
