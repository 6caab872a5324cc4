kx_test(test_datalog_format SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordManagerTest.cpp LIBS kx_datalog)
kx_test(test_datalog_logger SOURCES ${CMAKE_CURRENT_LIST_DIR}/DataLoggerTest.cpp LIBS kx_datalog)
