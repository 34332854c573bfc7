# src/common/ is one folder but several libraries, split by what they depend on, so that a
# program links YAML, libcrypto or zlib only when it uses a part that needs them. Every file
# of the folder is in exactly one list below: a new file that is in none (or in two) stops
# the configure step, naming the lists to choose from.
set(_zv_common_base   # no dependency beyond the C++ library and fmt
    error.h error.cpp strutil.h strutil.cpp number.h number.cpp duration.h duration.cpp
    timeutil.h timeutil.cpp utf8.h utf8.cpp fields.h sleep.h clock.h clock.cpp tasks.h gate.h queue.h goargs.h goargs.cpp
    incbin.h
    fmt_impl.cpp)
set(_zv_common_os     # files, locks, processes
    fd.h fd.cpp fileutil.h fileutil.cpp atomicfile.h atomicfile.cpp lockfile.h lockfile.cpp
    process.h process.cpp pump.h pump.cpp dynlib.h sdnotify.h sdnotify.cpp)
set(_zv_common_log    # the process-wide log and its rotating, gzip-compressing file
    log.h log.cpp rotate.h rotate.cpp)
set(_zv_common_codecs # JSON, YAML, MessagePack, digests
    codec.h codec.cpp codec_decl.h msgpack_codec.h msgpack_codec.cpp digest.h digest.cpp)
set(_zv_common_net    # HTTP, DNS, unix socket server
    http.h http.cpp httpserver.h httpserver.cpp dns.h dns.cpp socketserver.h socketserver.cpp)
set(_zv_common_host   # this box: daemon start, device facts, deployment settings, workspace
    daemon.h daemon.cpp device.h device.cpp settings.h settings.cpp workspace.h workspace.cpp)
set(_zv_common_generated buildinfo.h.in version.cpp.in)

set(_zv_common_lists base os log codecs net host generated)
file(GLOB _zv_common_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src/common
     ${CMAKE_SOURCE_DIR}/src/common/*)
foreach(_f ${_zv_common_files})
  set(_in "")
  foreach(_l ${_zv_common_lists})
    if(_f IN_LIST _zv_common_${_l})
      list(APPEND _in ${_l})
    endif()
  endforeach()
  list(LENGTH _in _n)
  if(NOT _n EQUAL 1)
    message(FATAL_ERROR "src/common/${_f} is in ${_n} of the lists of cmake/common_libs.cmake "
                        "(${_in}): put it in exactly one of ${_zv_common_lists}")
  endif()
endforeach()
foreach(_l ${_zv_common_lists})
  foreach(_f ${_zv_common_${_l}})
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/common/${_f})
      message(FATAL_ERROR "cmake/common_libs.cmake lists src/common/${_f}, which does not exist")
    endif()
  endforeach()
endforeach()

# zv_common_library(<name> <list> <libraries it links>...)
function(zv_common_library name list)
  set(_srcs)
  set(_hdrs)
  foreach(_f ${_zv_common_${list}})
    if(_f MATCHES "\\.h$")
      list(APPEND _hdrs ${CMAKE_SOURCE_DIR}/src/common/${_f})
    else()
      list(APPEND _srcs ${CMAKE_SOURCE_DIR}/src/common/${_f})
    endif()
  endforeach()
  zv_static_library(${name} "${_srcs}" "${_hdrs}" ${ARGN})
endfunction()

zv_common_library(zv_base base Threads::Threads zv_ext_cli)
# error.h formats with fmt; its implementation is compiled once, in fmt_impl.cpp.
zv_common_library(zv_os os zv_base zv_ext_dl)
zv_common_library(zv_log log zv_os zv_base zv_ext_zlib)
# spdlog is used by log.cpp alone, which compiles its implementation (header-only mode) over
# the fmt above.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/common/log.cpp PROPERTIES
                            COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL")
zv_common_library(zv_codecs codecs zv_os zv_base zv_ext_json zv_ext_msgpack zv_ext_yaml zv_ext_crypto)
zv_common_library(zv_net net zv_os zv_base zv_ext_dl)
zv_common_library(zv_host host zv_net zv_codecs zv_os zv_log zv_base zv_buildinfo zv_ext_yaml)

# Everything of common/, for its own tests.
add_library(zv_common INTERFACE)
target_link_libraries(zv_common INTERFACE zv_base zv_os zv_log zv_codecs zv_net zv_host)
zv_owns(zv_common)
