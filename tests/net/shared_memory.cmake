kx_test(shared_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SharedMemoryInterfaceTest.cpp LIBS kx_net kx_records kx_platform)
