kx_test(kx_filter_block_sparse_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/BlockSparseProductTest.cpp LIBS kx_filter)
