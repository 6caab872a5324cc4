kx_test(test_app_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/ProgramTest.cpp LIBS kx_platform TIMEOUT 180)
add_dependencies(test_app_program kxHub)
