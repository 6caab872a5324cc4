if(TARGET kx_allocation_counter)
  kx_bench(fusion_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fusion_bench.cpp LIBS kx_tools kx_model kx_allocation_counter)
endif()
