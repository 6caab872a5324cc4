# Simulated trackers for kxHub (kxsim kavelo, kxsim brenza).
add_executable(kxsim ${CMAKE_CURRENT_LIST_DIR}/apps/kxsim.cpp)
target_link_libraries(kxsim PRIVATE kx_tools kx_platform)
