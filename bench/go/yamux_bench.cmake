# bench_yamux: our yamux against the Go reference library (built offline in GOPATH mode from
# the Debian packages) in the same run.
add_executable(bench_yamux ${CMAKE_CURRENT_SOURCE_DIR}/yamux.cpp)
target_link_libraries(bench_yamux PRIVATE zv_yamux zv_tavlo_rw)
set(_zv_gob ${CMAKE_CURRENT_BINARY_DIR}/go)
set(_zv_gobench ${_zv_gob}/yamuxbench)
if(ZV_GO)
  zv_go_program(zv_go_yamuxbench ${_zv_gobench} ${CMAKE_CURRENT_SOURCE_DIR}/go/yamuxbench
                "Building the Go yamux benchmark")
  add_dependencies(bench_yamux zv_go_yamuxbench)
endif()
target_compile_definitions(bench_yamux PRIVATE ZV_GO_YAMUXBENCH="${_zv_gobench}")
