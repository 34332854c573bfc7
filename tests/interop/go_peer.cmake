# Interop tests against independent peers: the Go reference yamux library, built offline in
# GOPATH mode from the Debian packages (golang-go, golang-github-hashicorp-yamux-dev).
if(NOT ZV_GO OR NOT EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux)
  message(WARNING "Go or the Go yamux package is missing (scripts/setup-deps.sh): no interop tests")
  return()
endif()

set(_zv_gobuild ${CMAKE_CURRENT_BINARY_DIR}/interop)
set(ZV_GO_PEER ${_zv_gobuild}/yamux-peer)
zv_go_program(zv_interop_peer ${ZV_GO_PEER} ${CMAKE_CURRENT_SOURCE_DIR}/interop/peer
              "Building the Go yamux interop peer")

zv_tests(interop zv_yamux zv_tavlo_rw)
add_dependencies(zv_interop_tests zv_interop_peer)
target_compile_definitions(zv_interop_tests PRIVATE ZV_GO_PEER="${ZV_GO_PEER}")
