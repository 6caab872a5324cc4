# The program with a Kavelo tracker on simulated hardware hosted by the test.
kx_test(test_app_kavelo SOURCES ${CMAKE_CURRENT_LIST_DIR}/KaveloProgramTest.cpp
        LIBS kx_tools kx_devices kx_datalog kx_net kx_records kx_platform TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_kavelo kxHub)
