# The program tracking a live kxsim brenza through a serial line that loses
# packets and takes a false packet start.
kx_test(test_app_damaged_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/DamagedLineTest.cpp
        LIBS kx_tools kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_damaged_line kxHub kxsim)
