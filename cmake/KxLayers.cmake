# Layering check of the project libraries (those made by kx_library).
#
# A layers file describes the graph with plain variables:
#   KX_LIBRARIES          the libraries
#   KX_DEPS_<lib>         its direct dependencies among them
#   KX_FILES_<lib>        its .cpp and .h files, absolute paths
#   KX_ROOT               the folder that includes are written from
#
# Checks:
# - cycles: no library depends on itself, directly or through others; a cycle
#   is named library by library;
# - includes: every header a file includes by its path from KX_ROOT
#   ("folder/Header.h", "folder/sub/Header.h") belongs to the library
#   itself or to one it depends on, directly or indirectly (so a lower layer
#   includes nothing of a higher one), and every direct dependency has at
#   least one header included by the library (DEPS match the includes);
# - folders: the folders of the libraries' files, each sub-folder a folder
#   of its own, include each other in no circle, so that every folder holds
#   one layer; a circle is named folder by folder, with an include that
#   makes each step.
#
# In a configure run, kx_write_layers(<file>) writes the file for the current
# build and stops the configure on a cycle. As a script:
#   cmake -DKX_LAYERS=<file> [-DKX_CHECK=cycles|all] -P KxLayers.cmake
# runs the checks on a layers file and fails naming every fault found.
cmake_policy(VERSION 3.22)

# Libraries reachable from lib over one or more dependency edges.
function(kx_layers_reachable lib out)
  set(seen)
  set(queue ${KX_DEPS_${lib}})
  while(queue)
    list(POP_FRONT queue next)
    if(NOT next IN_LIST seen)
      list(APPEND seen ${next})
      list(APPEND queue ${KX_DEPS_${next}})
    endif()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# Appends one line per library that lies on a cycle: the shortest cycle
# through it, as "a -> b -> a". A cycle is named once.
function(kx_layers_find_cycles out)
  set(faults)
  set(named)
  foreach(lib ${KX_LIBRARIES})
    if(lib IN_LIST named)
      continue()
    endif()
    # Breadth first from lib's dependencies, remembering each library's
    # predecessor, until lib itself comes round again.
    set(visited)
    set(queue)
    foreach(d ${KX_DEPS_${lib}})
      if(NOT d IN_LIST visited)
        list(APPEND visited ${d})
        list(APPEND queue ${d})
        set(pred_${d} ${lib})
      endif()
    endforeach()
    set(found FALSE)
    while(queue AND NOT found)
      list(POP_FRONT queue node)
      if(node STREQUAL lib)
        set(found TRUE)
        break()
      endif()
      foreach(d ${KX_DEPS_${node}})
        if(NOT d IN_LIST visited)
          list(APPEND visited ${d})
          list(APPEND queue ${d})
          set(pred_${d} ${node})
        endif()
      endforeach()
    endwhile()
    if(found)
      set(path ${lib})
      set(node ${pred_${lib}})
      while(NOT node STREQUAL lib)
        list(PREPEND path ${node})
        list(APPEND named ${node})
        set(node ${pred_${node}})
      endwhile()
      list(PREPEND path ${lib})
      list(JOIN path " -> " text)
      list(APPEND faults "dependency cycle: ${text}")
    endif()
    foreach(v ${visited})
      unset(pred_${v})
    endforeach()
  endforeach()
  set(${out} ${faults} PARENT_SCOPE)
endfunction()

# The path of a file from KX_ROOT, as an include writes it. The whole path,
# not the last folder alone: a header of a sub-folder is included by it.
function(kx_layers_key path out)
  file(RELATIVE_PATH key ${KX_ROOT} ${path})
  set(${out} "${key}" PARENT_SCOPE)
endfunction()

# Sets owner_<path> to the library of each project header, in the caller's
# scope.
macro(kx_layers_map_owners)
  foreach(lib ${KX_LIBRARIES})
    foreach(f ${KX_FILES_${lib}})
      if(f MATCHES "\\.h$")
        kx_layers_key(${f} key)
        set(owner_${key} ${lib})
      endif()
    endforeach()
  endforeach()
endmacro()

# The quoted includes of a file, as written.
function(kx_layers_includes file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  set(headers)
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
    list(APPEND headers "${header}")
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

function(kx_layers_check_includes out)
  set(faults)
  kx_layers_map_owners()

  foreach(lib ${KX_LIBRARIES})
    kx_layers_reachable(${lib} below)
    set(used)
    foreach(f ${KX_FILES_${lib}})
      kx_layers_includes(${f} headers)
      kx_layers_key(${f} self)
      foreach(header ${headers})
        # Headers of no library (system, tests) are not checked.
        if(NOT DEFINED owner_${header})
          continue()
        endif()
        set(owner ${owner_${header}})
        if(owner STREQUAL lib)
          continue()
        endif()
        list(APPEND used ${owner})
        if(NOT owner IN_LIST below)
          list(APPEND faults "${lib}: ${self} includes ${header} of ${owner}, which ${lib} does not depend on")
        endif()
      endforeach()
    endforeach()
    foreach(d ${KX_DEPS_${lib}})
      if(NOT d IN_LIST used)
        list(APPEND faults "${lib} depends on ${d} but includes none of its headers")
      endif()
    endforeach()
  endforeach()
  set(${out} ${faults} PARENT_SCOPE)
endfunction()

# The folders' include graph, as libraries of kx_layers_find_cycles: an
# edge from the folder of a file to the folder of a header it includes
# that belongs to a library.
function(kx_layers_check_folders out)
  kx_layers_map_owners()
  set(folders)
  foreach(lib ${KX_LIBRARIES})
    foreach(f ${KX_FILES_${lib}})
      kx_layers_key(${f} self)
      get_filename_component(from "${self}" DIRECTORY)
      list(APPEND folders ${from})
      kx_layers_includes(${f} headers)
      foreach(header ${headers})
        if(NOT DEFINED owner_${header})
          continue()
        endif()
        get_filename_component(to "${header}" DIRECTORY)
        if(NOT to STREQUAL from AND NOT to IN_LIST KX_DEPS_${from})
          list(APPEND KX_DEPS_${from} ${to})
          set(step_${from}_${to} "${self} includes ${header}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(KX_LIBRARIES ${folders})
  kx_layers_find_cycles(cycles)
  set(faults)
  foreach(cycle ${cycles})
    string(REPLACE "dependency cycle: " "" path "${cycle}")
    string(REPLACE " -> " ";" steps "${path}")
    set(why)
    set(prev)
    foreach(folder ${steps})
      if(prev)
        list(APPEND why "${step_${prev}_${folder}}")
      endif()
      set(prev ${folder})
    endforeach()
    list(JOIN why ", " why)
    list(APPEND faults "folder include circle: ${path} (${why})")
  endforeach()
  set(${out} ${faults} PARENT_SCOPE)
endfunction()

function(kx_layers_report faults)
  if(faults)
    list(LENGTH faults n)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "Library layering: ${n} fault(s)\n  ${text}\n")
  endif()
endfunction()

# Configure step: writes the layers of this build to file and stops on a cycle.
function(kx_write_layers file)
  get_property(libs GLOBAL PROPERTY KX_LIBRARIES)
  set(text "set(KX_ROOT \"${PROJECT_SOURCE_DIR}\")\nset(KX_LIBRARIES ${libs})\n")
  foreach(lib ${libs})
    get_target_property(type ${lib} TYPE)
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(private ${lib} LINK_LIBRARIES)
      list(APPEND links ${private})
    endif()
    set(deps)
    foreach(l ${links})
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l IN_LIST libs AND NOT l IN_LIST deps)
        list(APPEND deps ${l})
      endif()
    endforeach()
    get_target_property(files ${lib} KX_FILES)
    set(KX_DEPS_${lib} ${deps})
    string(APPEND text "set(KX_DEPS_${lib} ${deps})\nset(KX_FILES_${lib}\n")
    foreach(f ${files})
      string(APPEND text "  \"${f}\"\n")
    endforeach()
    string(APPEND text ")\n")
  endforeach()
  file(WRITE ${file} "${text}")
  set(KX_LIBRARIES ${libs})
  kx_layers_find_cycles(faults)
  kx_layers_report("${faults}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT KX_LAYERS)
    message(FATAL_ERROR "usage: cmake -DKX_LAYERS=<file> [-DKX_CHECK=cycles|all] -P KxLayers.cmake")
  endif()
  include(${KX_LAYERS})
  kx_layers_find_cycles(faults)
  if(NOT KX_CHECK STREQUAL "cycles")
    if(NOT KX_ROOT)
      message(FATAL_ERROR "${KX_LAYERS} sets no KX_ROOT, the folder includes are written from")
    endif()
    kx_layers_check_includes(include_faults)
    kx_layers_check_folders(folder_faults)
    list(APPEND faults ${include_faults} ${folder_faults})
  endif()
  kx_layers_report("${faults}")
  list(LENGTH KX_LIBRARIES n)
  message(STATUS "Library layering: ${n} libraries, no cycle, includes match the dependencies, "
                 "no folder include circle")
endif()
