# Embedded tools: the static bash of Debian's bash-static package and BusyBox built from
# Debian's busybox source package (default configuration, static). Both are gzip-compressed
# and linked into the executable by src/embed/assets.S.
#
# BusyBox is built once per build tree: its rule depends only on the build script and the
# unpacked source, so rebuilding the agent never rebuilds it.

set(ZV_BASH_STATIC "/bin/bash-static" CACHE FILEPATH "static bash of the target architecture")
set(ZV_BUSYBOX_CACHE "/var/cache/zorvane-build/busybox" CACHE PATH
    "where scripts/fetch-busybox-source.sh unpacked Debian's busybox source package")
set(ZV_BUSYBOX_JOBS "1" CACHE STRING "parallel jobs of the BusyBox build")

if(NOT ZV_BUSYBOX_SOURCE_DIR)
  file(GLOB _zv_bb_src LIST_DIRECTORIES true "${ZV_BUSYBOX_CACHE}/src/busybox-*/Makefile")
  if(NOT _zv_bb_src)
    message(FATAL_ERROR "BusyBox source not found under ${ZV_BUSYBOX_CACHE}/src: "
                        "run scripts/setup-deps.sh (or scripts/fetch-busybox-source.sh)")
  endif()
  list(GET _zv_bb_src 0 _zv_bb_mk)
  get_filename_component(_zv_bb_dir "${_zv_bb_mk}" DIRECTORY)
  set(ZV_BUSYBOX_SOURCE_DIR "${_zv_bb_dir}" CACHE PATH "unpacked busybox source")
endif()
if(NOT EXISTS "${ZV_BASH_STATIC}")
  message(FATAL_ERROR "${ZV_BASH_STATIC} not found: run scripts/setup-deps.sh (bash-static)")
endif()

# A cross compiler named <prefix>gcc gives BusyBox its CROSS_COMPILE prefix.
set(_zv_bb_cross "")
if(CMAKE_CROSSCOMPILING)
  get_filename_component(_zv_cc_name "${CMAKE_C_COMPILER}" NAME)
  string(REGEX REPLACE "gcc(-[0-9.]+)?$" "" _zv_bb_cross "${_zv_cc_name}")
endif()

set(ZV_EMBED_DIR "${CMAKE_BINARY_DIR}/embed")
set(ZV_BUSYBOX_BIN "${ZV_EMBED_DIR}/busybox-build/busybox")
add_custom_command(
  OUTPUT "${ZV_BUSYBOX_BIN}"
  COMMAND sh "${CMAKE_SOURCE_DIR}/cmake/build-busybox.sh" "${ZV_BUSYBOX_SOURCE_DIR}"
          "${ZV_EMBED_DIR}/busybox-build" "${ZV_BUSYBOX_JOBS}" "${_zv_bb_cross}"
  DEPENDS "${CMAKE_SOURCE_DIR}/cmake/build-busybox.sh" "${ZV_BUSYBOX_SOURCE_DIR}/Makefile"
  COMMENT "Building static BusyBox from ${ZV_BUSYBOX_SOURCE_DIR}"
  USES_TERMINAL VERBATIM)

# -n: no name or time stamp in the gzip header, so the bytes depend only on the input.
add_custom_command(
  OUTPUT "${ZV_EMBED_DIR}/bash.gz"
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"" "${ZV_BASH_STATIC}" "${ZV_EMBED_DIR}/bash.gz"
  DEPENDS "${ZV_BASH_STATIC}" VERBATIM)
add_custom_command(
  OUTPUT "${ZV_EMBED_DIR}/busybox.gz"
  COMMAND sh -c "gzip -9n -c \"$0\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"" "${ZV_BUSYBOX_BIN}" "${ZV_EMBED_DIR}/busybox.gz"
  DEPENDS "${ZV_BUSYBOX_BIN}" VERBATIM)
add_custom_command(
  OUTPUT "${CMAKE_BINARY_DIR}/gen/embed/asset_meta.h"
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/gen/embed/asset_meta.h
          -DBASH=${ZV_BASH_STATIC} -DBUSYBOX=${ZV_BUSYBOX_BIN}
          -P "${CMAKE_SOURCE_DIR}/cmake/embed-meta.cmake"
  DEPENDS "${ZV_BASH_STATIC}" "${ZV_BUSYBOX_BIN}" "${CMAKE_SOURCE_DIR}/cmake/embed-meta.cmake"
  VERBATIM)
add_custom_target(zv_embed_assets DEPENDS "${ZV_EMBED_DIR}/bash.gz" "${ZV_EMBED_DIR}/busybox.gz"
                  "${CMAKE_BINARY_DIR}/gen/embed/asset_meta.h")

# Attach the assets to the library that holds assets.S (call after zv_library).
function(zv_embed_assets target)
  set(_asm "${CMAKE_CURRENT_SOURCE_DIR}/embed/assets.S")
  set_source_files_properties("${_asm}" PROPERTIES
    COMPILE_DEFINITIONS "ZV_BASH_GZ=\"${ZV_EMBED_DIR}/bash.gz\";ZV_BUSYBOX_GZ=\"${ZV_EMBED_DIR}/busybox.gz\";ZV_QZUTILS_SH=\"${CMAKE_CURRENT_SOURCE_DIR}/embed/qzutils.sh\""
    OBJECT_DEPENDS "${ZV_EMBED_DIR}/bash.gz;${ZV_EMBED_DIR}/busybox.gz;${CMAKE_BINARY_DIR}/gen/embed/asset_meta.h;${CMAKE_CURRENT_SOURCE_DIR}/embed/qzutils.sh")
  add_dependencies(${target} zv_embed_assets)
endfunction()
