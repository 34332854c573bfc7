// Faults of the process manager found in use, each through the built executable with real
// services: a table the daemon cannot read, program arguments, left-over groups after a
// crash, output rotation, completion.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/device.h"
#include "pm/pm_workspace.h"
#include "support/testutil.h"

namespace zorvane::pm {
namespace {

using namespace pmtest;

bool DaemonHoldsPidFile(const PmWorkspace& w) {
  DaemonContext ctx;
  ctx.pid_file = w.pm() + "/main.pid";
  auto st = IsDaemonRunning(ctx);
  return st && st->running;
}

// A daemon that cannot read its table must not write one: the operator's services would
// be gone. Every command keeps failing until the file is repaired.
TEST(PmFaults, UnreadableTableStaysByteForByte) {
  PmWorkspace w;
  std::filesystem::create_directories(w.pm());
  const std::string table = w.pm() + "/config.toml";
  const std::string broken = "Procs = [broken\n[Procs.web]\nName = \"web\"\nCmd = \"sleep\"\n";
  zvtest::WriteFile(table, broken);
  for (int i = 0; i < 2; i++) {
    auto r = w.Svc({"list"});
    EXPECT_EQ(r.status, 1) << "attempt " << i << ": " << r.out;
    EXPECT_NE(r.err.find("Failed to start remote client due to: reach max attempts"), std::string::npos)
        << r.err;
    EXPECT_EQ(Slurp(table), broken) << "attempt " << i;
    EXPECT_FALSE(DaemonHoldsPidFile(w)) << "no daemon is left behind";
  }
  EXPECT_NE(Slurp(w.pm() + "/main.log").find("SafeReadTomlFile failed"), std::string::npos);

  // Repaired: the next command starts a daemon with the operator's table.
  Bin web;
  web.Name = "web";
  web.Cmd = "sleep";
  web.Args = {"300"};
  web.KeepAlive = true;
  web.SysFolder = w.pm() + "/";
  DecodableMaster dm;
  dm.Procs.push_back(NewProcess(web));
  zvtest::WriteFile(table, EncodeTable(dm));
  auto r = w.Svc({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = w.Row("web");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status.Status, "running");
}

}  // namespace
}  // namespace zorvane::pm
