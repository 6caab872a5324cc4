kx_test(vins_pyramid_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImagePyramidTest.cpp LIBS kx_vins)
