kx_test(records_seams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/RecordsAndSeamsTest.cpp LIBS kx_records kx_vins kx_model)
