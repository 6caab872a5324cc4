# Soak test of the replaying program; longer by hand with KX_SOAK_SECONDS.
kx_test(test_app_soak SOURCES ${CMAKE_CURRENT_LIST_DIR}/SoakTest.cpp
        LIBS kx_tools kx_net kx_records kx_platform TIMEOUT 180
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_soak kxHub)
