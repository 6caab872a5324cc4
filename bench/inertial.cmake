kx_bench(inertial_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/inertial_bench.cpp LIBS kx_tools kx_model)
