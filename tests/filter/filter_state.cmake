kx_test(kx_filter_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateLayoutTest.cpp LIBS kx_filter)
