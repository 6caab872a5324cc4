kx_test(fiducial_scenario_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialScenarioTest.cpp
        LIBS kx_tools opencv::calib3d TIMEOUT 120)
