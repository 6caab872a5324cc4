kx_test(vins_img_update_jacobian_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImgUpdateJacobianTest.cpp LIBS kx_vins)
