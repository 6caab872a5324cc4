kx_test(test_calibration SOURCES ${CMAKE_CURRENT_LIST_DIR}/CalUtilTest.cpp LIBS kx_calibration)
