# The program with a Brenza tracker on a simulated device hosted by the test.
kx_test(test_app_brenza SOURCES ${CMAKE_CURRENT_LIST_DIR}/BrenzaProgramTest.cpp
        LIBS kx_tools kx_net kx_records kx_platform TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_brenza kxHub)
