kx_bench(pose_solver_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pose_solver_bench.cpp LIBS kx_model)
