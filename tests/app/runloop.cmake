kx_test(test_app_runloop SOURCES ${CMAKE_CURRENT_LIST_DIR}/RunLoopTest.cpp LIBS kx_app)
