kx_test(magnetic_declination_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/MagneticDeclinationTest.cpp
        LIBS kx_vins)
