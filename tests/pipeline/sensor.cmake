kx_test(sensor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SensorTest.cpp
        LIBS kx_tracker kx_net kx_gps_datagram kx_platform TIMEOUT 300)
