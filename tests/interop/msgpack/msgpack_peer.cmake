# MessagePack interop: a Go peer built offline in GOPATH mode with the Debian package of the
# reference library (golang-github-vmihailenco-msgpack.v5-dev).
if(NOT ZV_GO OR NOT EXISTS /usr/share/gocode/src/github.com/vmihailenco/msgpack/v5)
  message(WARNING "Go or the Go msgpack package is missing (scripts/setup-deps.sh): no msgpack interop tests")
  return()
endif()

set(_zv_mpbuild ${CMAKE_CURRENT_BINARY_DIR}/interop_msgpack)
set(ZV_MSGPACK_PEER ${_zv_mpbuild}/msgpack-peer)
zv_go_program(zv_msgpack_peer ${ZV_MSGPACK_PEER} ${CMAKE_CURRENT_SOURCE_DIR}/interop/msgpack
              "Building the Go msgpack interop peer")

zv_tests(interop_msgpack zv_tavlo_rw zv_config)
add_dependencies(zv_interop_msgpack_tests zv_msgpack_peer)
target_compile_definitions(zv_interop_msgpack_tests PRIVATE ZV_MSGPACK_PEER="${ZV_MSGPACK_PEER}")
