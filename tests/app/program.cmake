kx_test(test_app_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramTest.cpp LIBS kx_platform TIMEOUT 180)
add_dependencies(test_app_program kxHub)
# The README's walkthroughs and reference tables.
kx_test(test_app_readme SOURCES ${CMAKE_CURRENT_LIST_DIR}/ReadmeTest.cpp LIBS kx_config kx_net kx_records kx_platform
        TIMEOUT 600 RESOURCE_LOCK kxHubImage)
add_dependencies(test_app_readme kxHub kxgen kxlisten kxsim)
