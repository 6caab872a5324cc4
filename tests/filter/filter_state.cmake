kx_test(kx_filter_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/StateLayoutTest.cpp LIBS kx_filter)
kx_test(kx_filter_rotation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RotationTest.cpp LIBS kx_filter)
kx_test(kx_filter_element_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ElementTest.cpp LIBS kx_filter)
kx_test(kx_filter_parameter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PropertyHandlerTest.cpp LIBS kx_filter)
