kx_test(test_episode_report SOURCES ${CMAKE_CURRENT_LIST_DIR}/EpisodeReportTest.cpp LIBS kx_console)
