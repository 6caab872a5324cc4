kx_test(vins_zero_velocity_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ZeroVelocityUpdateTest.cpp LIBS kx_vins)
