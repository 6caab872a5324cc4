kx_test(vins_img_update_jacobian_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImgUpdateJacobianTest.cpp LIBS kx_vins)
kx_test(vins_img_update_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImgUpdateTest.cpp LIBS kx_vins)
