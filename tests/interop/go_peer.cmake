# Interop tests against independent peers: the Go reference yamux library, built offline in
# GOPATH mode from the Debian packages (golang-go, golang-github-hashicorp-yamux-dev).
find_program(ZV_GO go)
if(NOT ZV_GO OR NOT EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux)
  message(WARNING "Go or the Go yamux package is missing (scripts/setup-deps.sh): no interop tests")
  return()
endif()

set(_zv_gobuild ${CMAKE_CURRENT_BINARY_DIR}/interop)
set(ZV_GO_PEER ${_zv_gobuild}/yamux-peer)
add_custom_command(
  OUTPUT ${ZV_GO_PEER}
  COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off
          GOPATH=${_zv_gobuild}/gopath:/usr/share/gocode GOCACHE=${_zv_gobuild}/gocache
          ${ZV_GO} build -o ${ZV_GO_PEER} .
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/interop/peer
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/interop/peer/main.go
  COMMENT "Building the Go yamux interop peer")
add_custom_target(zv_interop_peer DEPENDS ${ZV_GO_PEER})

zv_tests(interop zv_yamux zv_tavlo_rw)
add_dependencies(zv_interop_tests zv_interop_peer)
target_compile_definitions(zv_interop_tests PRIVATE ZV_GO_PEER="${ZV_GO_PEER}")
