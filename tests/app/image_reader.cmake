# The program on a live simulated Kavelo tracker while other processes read
# its shared-memory images, holding the block's semaphore or dying with it.
kx_test(test_app_image_reader SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImageReaderTest.cpp
        LIBS kx_datalog kx_net kx_records kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_image_reader kxHub kxsim)
