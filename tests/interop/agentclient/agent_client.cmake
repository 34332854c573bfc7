# The agent's exec and login services driven by an independent client built on the Go
# reference libraries (yamux and msgpack Debian packages).
if(NOT ZV_GO OR NOT EXISTS /usr/share/gocode/src/github.com/hashicorp/yamux
   OR NOT EXISTS /usr/share/gocode/src/github.com/vmihailenco/msgpack/v5)
  message(WARNING "Go or its yamux/msgpack packages are missing (scripts/setup-deps.sh): no agent-client interop tests")
  return()
endif()

set(ZV_AGENT_CLIENT ${CMAKE_CURRENT_BINARY_DIR}/interop_agent/agent-client)
zv_go_program(zv_agent_client ${ZV_AGENT_CLIENT} ${CMAKE_CURRENT_SOURCE_DIR}/interop/agentclient
              "Building the Go agent-client interop peer")

zv_tests(interop_agent zv_rpc zv_tavlo)
add_dependencies(zv_interop_agent_tests zv_agent_client zorvane-agent)
target_compile_definitions(zv_interop_agent_tests PRIVATE ZV_AGENT_CLIENT="${ZV_AGENT_CLIENT}")
