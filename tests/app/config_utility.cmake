# The program's configuration utility on simulated hardware hosted by the test.
kx_test(test_app_config_utility SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigUtilityProgramTest.cpp
        LIBS kx_tools kx_devices kx_platform TIMEOUT 300)
add_dependencies(test_app_config_utility kxHub)
