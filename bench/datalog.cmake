kx_bench(datalog_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/datalog_bench.cpp LIBS kx_datalog)
