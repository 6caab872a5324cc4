kx_test(test_platform_text_encoding SOURCES ${CMAKE_CURRENT_LIST_DIR}/TextEncodingTest.cpp LIBS kx_platform)
