kx_test(vins_patch_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PatchTest.cpp LIBS kx_vins)
kx_test(vins_patch_alignment_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PatchAlignmentTest.cpp
        LIBS kx_vins kx_allocation_counter)
kx_test(vins_feature_management_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FeatureManagementTest.cpp
        LIBS kx_vins kx_tools)
