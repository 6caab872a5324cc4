# UDP listener for the demo and the end-to-end tests. Its packet lines come
# from the independent decoder the tests use (tests/support/PacketDecoder.h).
target_include_directories(kx_tools PRIVATE ${PROJECT_SOURCE_DIR}/tests)
add_executable(kxlisten ${CMAKE_CURRENT_LIST_DIR}/apps/kxlisten.cpp)
target_link_libraries(kxlisten PRIVATE kx_tools kx_platform)
