kx_test(test_config_store SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigStoreTest.cpp LIBS kx_config)
kx_test(test_config_defaults SOURCES ${CMAKE_CURRENT_LIST_DIR}/ConfigDefaultsTest.cpp LIBS kx_config)
kx_test(test_config_settings_check SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsCheckTest.cpp LIBS kx_config)
kx_test(test_config_info_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/InfoFileTest.cpp LIBS kx_config)
