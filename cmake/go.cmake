# Go programs of the tests and benchmarks (peers using the Go reference libraries), built
# offline in GOPATH mode from Debian's Go packages, with their caches in the build tree.
find_program(ZV_GO go)

# zv_go_program(<target> <output> <source dir> <comment>): builds the package in <source dir>
# into <output> under the custom target <target>.
function(zv_go_program target output srcdir comment)
  get_filename_component(_dir ${output} DIRECTORY)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E env GO111MODULE=off GOFLAGS= GOPROXY=off
            GOPATH=${_dir}/gopath:/usr/share/gocode GOCACHE=${_dir}/gocache
            ${ZV_GO} build -o ${output} .
    WORKING_DIRECTORY ${srcdir}
    DEPENDS ${srcdir}/main.go
    COMMENT "${comment}")
  add_custom_target(${target} DEPENDS ${output})
endfunction()
