kx_test(geodetic_state_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/GeodeticStateTest.cpp LIBS kx_records)
