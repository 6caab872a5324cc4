kx_test(vins_scenario_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScenarioEstimatorTest.cpp LIBS kx_vins kx_tools TIMEOUT 300)
