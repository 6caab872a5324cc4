kx_test(scenario_phases_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScenarioPhasesTest.cpp LIBS kx_tools)
