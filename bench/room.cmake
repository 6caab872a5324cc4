kx_bench(room_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/room_bench.cpp LIBS kx_vins kx_tools)
