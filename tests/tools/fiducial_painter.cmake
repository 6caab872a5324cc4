kx_test(fiducial_painter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/FiducialPainterTest.cpp LIBS kx_tools)
