kx_test(model_tables_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/PseFileTest.cpp LIBS kx_model)
