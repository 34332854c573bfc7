# How libraries are declared, and the record of who owns which file and links what, which
# the include check (scripts/check-includes.py, ctest "IncludeGraph") compares the includes with.

# Files that belong to a target: its sources and headers. A file belongs to one target.
function(zv_owns target)
  set_property(TARGET ${target} APPEND PROPERTY ZV_OWNS ${ARGN})
  set_property(GLOBAL APPEND PROPERTY ZV_CHECKED_TARGETS ${target})
endfunction()

# A static library of the project with its own include root (src/); sources come from the
# given folders of src/ (a list; "x/*" stands for every sub-folder of x).
#   zv_library(<name> <folders> <libraries it links>...)
function(zv_library name dirs)
  set(_srcs)
  set(_hdrs)
  foreach(_d ${dirs})
    file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${_d}/*.cpp ${CMAKE_SOURCE_DIR}/src/${_d}/*.S)
    file(GLOB _h CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${_d}/*.h)
    list(APPEND _srcs ${_s})
    list(APPEND _hdrs ${_h})
  endforeach()
  zv_static_library(${name} "${_srcs}" "${_hdrs}" ${ARGN})
endfunction()

# The same from file lists.
function(zv_static_library name srcs hdrs)
  if(srcs)
    add_library(${name} STATIC ${srcs} ${hdrs})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE ${hdrs})
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
  zv_owns(${name} ${srcs} ${hdrs})
endfunction()

# A third-party library: the include prefixes that are its headers ("yaml-cpp/", "zlib.h")
# and what to link.
function(zv_external name prefixes)
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARGN})
  set_property(TARGET ${name} PROPERTY ZV_INCLUDE_PREFIXES "${prefixes}")
  set_property(GLOBAL APPEND PROPERTY ZV_EXTERNAL_TARGETS ${name})
endfunction()

# <name>, linked instead of a third-party target, counts as that target.
function(zv_same_library name target)
  set_property(GLOBAL APPEND PROPERTY ZV_SAME_LIBRARIES "${name}=${target}")
endfunction()

# Writes the graph for the include check: one line per target,
#   target <TAB> owned files ; separated <TAB> direct links ; separated
# and per third-party library
#   extern <TAB> target <TAB> include prefixes ; separated
# and per other name of a third-party library
#   same <TAB> name <TAB> target
function(zv_write_include_graph file)
  set(_out "")
  get_property(_targets GLOBAL PROPERTY ZV_CHECKED_TARGETS)
  list(REMOVE_DUPLICATES _targets)
  foreach(_t ${_targets})
    get_target_property(_own ${_t} ZV_OWNS)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_links ${_t} LINK_LIBRARIES)
    endif()
    if(NOT _links)
      set(_links "")
    endif()
    string(APPEND _out "${_t}\t${_own}\t${_links}\n")
  endforeach()
  get_property(_ext GLOBAL PROPERTY ZV_EXTERNAL_TARGETS)
  foreach(_t ${_ext})
    get_target_property(_p ${_t} ZV_INCLUDE_PREFIXES)
    string(APPEND _out "extern\t${_t}\t${_p}\n")
  endforeach()
  get_property(_same GLOBAL PROPERTY ZV_SAME_LIBRARIES)
  foreach(_s ${_same})
    string(REPLACE "=" "\t" _s "${_s}")
    string(APPEND _out "same\t${_s}\n")
  endforeach()
  file(WRITE ${file} "${_out}")
endfunction()
