kx_test(fusion_frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionFrameTest.cpp LIBS kx_model kx_allocation_counter)
kx_test(fusion_navigation_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionNavigationTest.cpp
        LIBS kx_model kx_tools kx_allocation_counter)
kx_test(fusion_measurement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionMeasurementTest.cpp
        LIBS kx_model opencv::calib3d kx_allocation_counter)
kx_test(fusion_tracking_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionTrackingTest.cpp
        LIBS kx_model kx_tools kx_allocation_counter TIMEOUT 240)
kx_test(fusion_enhancement_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionEnhancementTest.cpp LIBS kx_model)
kx_test(fusion_levelling_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionLevellingTest.cpp
        LIBS kx_model kx_tools kx_allocation_counter)
kx_test(fusion_enhancement_run_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FusionEnhancementRunTest.cpp
        LIBS kx_model kx_tools)
