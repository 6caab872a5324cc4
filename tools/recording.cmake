# Synthetic recording generator.
add_executable(kxgen ${CMAKE_CURRENT_LIST_DIR}/apps/kxgen.cpp)
target_link_libraries(kxgen PRIVATE kx_tools)
