kx_bench(playback_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/playback_bench.cpp
         LIBS kx_playback kx_tools kx_platform)
