kx_test(vins_filter_setup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RuzerFilterTest.cpp LIBS kx_vins kx_calibration)
