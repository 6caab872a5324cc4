kx_test(generator_scenario_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ScenarioTest.cpp
        LIBS kx_tools opencv::calib3d TIMEOUT 120)
