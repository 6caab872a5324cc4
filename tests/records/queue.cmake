kx_test(concurrent_queue_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConcurrentQueueTest.cpp LIBS kx_records)
kx_test(named_semaphore_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/NamedSemaphoreTest.cpp LIBS kx_records)
