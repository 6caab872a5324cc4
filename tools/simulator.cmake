# Simulated trackers for kxHub (kxsim kavelo).
add_executable(kxsim ${CMAKE_CURRENT_LIST_DIR}/apps/kxsim.cpp)
target_link_libraries(kxsim PRIVATE kx_tools kx_platform)
target_compile_definitions(kxsim PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
