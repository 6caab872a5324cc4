# The program's status line in a file and on a terminal while it streams a
# simulated Kavelo tracker.
kx_test(test_app_status_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/StatusLineProgramTest.cpp
        LIBS kx_datalog kx_platform TIMEOUT 300 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_status_line kxHub kxsim)
