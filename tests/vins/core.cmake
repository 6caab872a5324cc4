kx_test(vins_core_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EstimatorCoreTest.cpp LIBS kx_vins kx_calibration)
kx_test(vins_core_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EstimatorThreadsTest.cpp LIBS kx_vins kx_calibration)
kx_test(vins_output_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/EstimatorOutputTest.cpp LIBS kx_vins kx_calibration)
