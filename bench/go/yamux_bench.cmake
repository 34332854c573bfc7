# bench_yamux: our yamux against the Go reference library (built offline in GOPATH mode from
# the Debian packages) in the same run.
add_executable(bench_yamux ${CMAKE_CURRENT_SOURCE_DIR}/yamux.cpp)
target_link_libraries(bench_yamux PRIVATE zv_yamux zv_tavlo_rw)
find_program(ZV_GO go)
set(_zv_gob ${CMAKE_CURRENT_BINARY_DIR}/go)
set(_zv_gobench ${_zv_gob}/yamuxbench)
if(ZV_GO)
  add_custom_command(
    OUTPUT ${_zv_gobench}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off
            GOPATH=${_zv_gob}/gopath:/usr/share/gocode GOCACHE=${_zv_gob}/gocache
            ${ZV_GO} build -o ${_zv_gobench} .
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/go/yamuxbench
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/go/yamuxbench/main.go
    COMMENT "Building the Go yamux benchmark")
  add_custom_target(zv_go_yamuxbench DEPENDS ${_zv_gobench})
  add_dependencies(bench_yamux zv_go_yamuxbench)
endif()
target_compile_definitions(bench_yamux PRIVATE ZV_GO_YAMUXBENCH="${_zv_gobench}")
