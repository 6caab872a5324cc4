# The program meeting the machine's room and folders, on simulated hardware
# hosted by the test; the order of its flushes and renames is watched by a
# library preloaded into it.
add_library(kx_sync_watch SHARED ${PROJECT_SOURCE_DIR}/tests/support/SyncWatchPreload.cpp)
target_link_libraries(kx_sync_watch PRIVATE ${CMAKE_DL_LIBS})
kx_test(test_app_files SOURCES ${CMAKE_CURRENT_LIST_DIR}/FilesProgramTest.cpp
        LIBS kx_tools kx_devices kx_net kx_records kx_platform TIMEOUT 300
        RESOURCE_LOCK kxHubImage)
target_compile_definitions(test_app_files PRIVATE KX_SYNC_WATCH_LIBRARY="$<TARGET_FILE:kx_sync_watch>")
add_dependencies(test_app_files kxHub kx_sync_watch)
