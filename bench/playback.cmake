kx_bench(playback_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp
         LIBS kx_playback kx_tools kx_vins kx_model kx_platform)
target_compile_definitions(playback_bench PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
