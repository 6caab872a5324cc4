kx_bench(config_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_bench.cpp LIBS kx_config)
