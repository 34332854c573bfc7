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

// Words after the command word belong to the command: its own flags are taken, the global
// ones (workspace, log-level) and everything else go to the program. A program argument
// that is one of enable's own flags (-c: chroot) still needs a "--" before the program.
TEST(PmFaults, ProgramArgumentsThatLookLikeGlobalFlags) {
  PmWorkspace w;
  zvtest::TempDir dir;
  zvtest::WriteFile(dir / "hi.sh", "echo hi\n");
  struct Case {
    std::vector<std::string> words;  // after enable's flags
    std::string out;                 // what the program prints
  };
  const std::vector<Case> cases = {
      {{"/bin/ls", "-l", dir.path()}, " hi.sh\n"},
      {{"/bin/sh", "-l", dir / "hi.sh"}, "hi\n"},
      {{"--", "/bin/sh", "-l", "-c", "echo hi"}, "hi\n"},
      {{"/bin/echo", "--workspace", "x"}, "--workspace x\n"},
      {{"/bin/echo", "-workspace=x", "--log-level=debug", "-l"}, "-workspace=x --log-level=debug -l\n"},
  };
  int n = 0;
  for (bool qz : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = "p" + std::to_string(n++);
      // Global flags still work before the command word.
      std::vector<std::string> args{"-l", "warn", "enable", "-n", name, "-k=false"};
      args.insert(args.end(), c.words.begin(), c.words.end());
      std::vector<std::string> program(c.words.begin() + (c.words[0] == "--"), c.words.end());
      auto r = qz ? w.Qz(args) : w.Svc(args);
      ASSERT_EQ(r.status, 0) << (qz ? "qzservice " : "service ") << program[0] << ": " << r.err;
      const std::string out = w.pm() + "/" + name + "/" + name + ".out";
      EXPECT_TRUE(zvtest::WaitFor([&] { return Slurp(out).find(c.out) != std::string::npos; }, 10))
          << program[0] << " " << program[1] << ": " << Slurp(out);
      auto t = w.Table();
      bool found = false;
      for (auto& p : t.Procs) {
        if (p->Name != name) continue;
        found = true;
        EXPECT_EQ(p->Cmd, program[0]);
        EXPECT_EQ(p->Args, std::vector<std::string>(program.begin() + 1, program.end()));
        EXPECT_EQ(p->Chroot, "");
      }
      EXPECT_TRUE(found) << name;
    }
  }
}

}  // namespace
}  // namespace zorvane::pm
