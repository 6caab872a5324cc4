# The simulated Kavelo tracker's GPS fixes, and kxsim's refusals of --gps.
kx_test(simulator_gps_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/SimulatorGpsTest.cpp LIBS kx_tools kx_devices kx_platform)
add_dependencies(simulator_gps_test kxsim)
