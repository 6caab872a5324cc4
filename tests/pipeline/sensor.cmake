kx_test(sensor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SensorTest.cpp
        LIBS kx_pipeline kx_net kx_datalog kx_platform TIMEOUT 300)
