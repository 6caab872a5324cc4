# kx_library(<name> [FILES <files...>] [EXCLUDE <files...>] [DEPS <targets...>])
# A library of the current source folder (shared; static with KX_SHARED_LIBS
# off or KX_FUZZ on); headers are included by their path from the source root
# ("folder/Header.h"). Without FILES it takes every .cpp and .h of the folder
# (not of its sub-folders) that no earlier kx_library of the same folder took
# (less EXCLUDE), so a new file joins the folder's main library without a
# CMake change. A folder with more than one library names the files of the
# smaller ones in FILES and declares them first. A library without .cpp files
# is an INTERFACE library.
#
# Every kx_library takes part in the layering check (cmake/KxLayers.cmake):
# its project dependencies must form no cycle, and its DEPS must match the
# headers its files include.
function(kx_library name)
  cmake_parse_arguments(ARG "" "" "FILES;EXCLUDE;DEPS" ${ARGN})
  get_directory_property(claimed KX_CLAIMED_FILES)
  if(ARG_FILES)
    set(files)
    foreach(f ${ARG_FILES})
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${f})
      if(NOT EXISTS ${path})
        message(FATAL_ERROR "kx_library(${name}): ${f} does not exist")
      endif()
      if(path IN_LIST claimed)
        message(FATAL_ERROR "kx_library(${name}): ${f} belongs to another library")
      endif()
      list(APPEND files ${path})
    endforeach()
  else()
    file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(f ${claimed})
      list(REMOVE_ITEM files ${f})
    endforeach()
    foreach(f ${ARG_EXCLUDE})
      list(REMOVE_ITEM files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  endif()
  list(APPEND claimed ${files})
  set_directory_properties(PROPERTIES KX_CLAIMED_FILES "${claimed}")

  set(srcs ${files})
  list(FILTER srcs INCLUDE REGEX "\\.cpp$")
  if(srcs)
    add_library(${name} ${KX_LIBRARY_TYPE} ${srcs})
    # No <name>_EXPORTS define: the objects compile alike, shared or static.
    set_target_properties(${name} PROPERTIES DEFINE_SYMBOL "")
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES KX_FILES "${files}")
  set_property(GLOBAL APPEND PROPERTY KX_LIBRARIES ${name})
endfunction()

# kx_test(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT s] [RESOURCE_LOCK names...])
# A GoogleTest executable whose cases are registered with CTest one by one,
# so that `ctest -j` spreads them over the cores. Cases that hold a resource
# of the whole machine (the program's fixed shared-memory block) name it in
# RESOURCE_LOCK so CTest never runs two of them at once.
function(kx_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KX_BINARY_DIR="${PROJECT_BINARY_DIR}"
                             KX_SLOWDOWN=${KX_SLOWDOWN})
  # Test units are most of a cold build's compile time, much of it spent
  # optimising the filter templates they instantiate, which -Og spares. The
  # project libraries and the program they run keep -O2, and the results do
  # not depend on it (no fast-math, no contraction under -std=c++20).
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # A sanitized build runs slower (KX_SLOWDOWN, CMakeLists.txt): the limit
  # stretches as the tests' own deadlines do.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KX_SLOWDOWN}")
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kx_bench(<name> SOURCES <files...> LIBS <targets...>)
function(kx_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # Benchmarks drive the tests' rigs, which read it (tests/support/Sanitized.h).
  target_compile_definitions(${name} PRIVATE KX_SLOWDOWN=${KX_SLOWDOWN})
endfunction()
