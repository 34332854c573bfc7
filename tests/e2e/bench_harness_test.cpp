// The benchmarks' agent harness ends what it starts: the first start of `serve` on a fresh
// workspace also starts the process-manager daemon, which outlives the agent by design and
// used to outlive every benchmark run, its workspace already gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bench/agent_run.h"
#include "support/testutil.h"

namespace {

using namespace std::chrono_literals;

TEST(BenchHarness, LeavesNoProcessOfItsWorkspace) {
  std::string ws;
  {
    zvbench::AgentRun run;
    ws = run.Workspace();
    ASSERT_EQ(run.Start(), "");
    // The daemon's pid file shows that the bring-up has started it.
    ASSERT_TRUE(zvtest::WaitFor([&] { return std::filesystem::exists(ws + "/.pmgo/main.pid"); }, 60))
        << run.LogTail();
    ASSERT_FALSE(zvtest::WorkspaceProcesses(ws).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(ws));
  EXPECT_TRUE(zvtest::WaitFor([&] { return zvtest::WorkspaceProcesses(ws).empty(); }, 10))
      << zvtest::WorkspaceProcesses(ws).size() << " process(es) left";
  zvtest::EndPmDaemon(ws);  // whatever a failure left behind
}

}  // namespace
