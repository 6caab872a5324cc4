kx_test(inertial_submodel_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/InertialFrameTest.cpp ${CMAKE_CURRENT_LIST_DIR}/InertialNavigationTest.cpp
  LIBS kx_model kx_tools kx_allocation_counter)
