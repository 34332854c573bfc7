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

#include "common/daemon.h"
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

// The daemon is killed: the parent-death signal ends a service's leader, but what the leader
// started stays in its group. The next daemon ends that group before it starts the service
// again, and leaves a group of another boot alone even when it has the same shape.
TEST(PmFaults, CrashLeftOversEndedOnceForeignGroupsKept) {
  PmWorkspace w;
  // Foreign: leader gone, one member left in its group.
  zvtest::Child foreign({"/bin/sh", "-c", "sleep 3132 & exit 0"});
  ASSERT_EQ(foreign.Wait(10), 0);
  std::vector<std::pair<pid_t, pid_t>> f;
  ASSERT_TRUE(zvtest::WaitFor([&] { return (f = LiveWithCmdline({"sleep", "3132"})).size() == 1; }, 10));
  ASSERT_EQ(f[0].second, foreign.pid());

  ASSERT_EQ(w.Svc({"enable", "-n", "svc", "--", "sh", "-c", "sleep 3131; true"}).status, 0);
  const pid_t leader = static_cast<pid_t>(w.Row("svc")->Pid);
  // Whatever this test leaves in the two groups is ended with it, also when it fails.
  struct EndGroups {
    std::vector<pid_t> groups;
    ~EndGroups() {
      for (const char* arg : {"3131", "3132"})
        for (auto& [pid, pgid] : LiveWithCmdline({"sleep", arg}))
          if (std::find(groups.begin(), groups.end(), pgid) != groups.end()) kill(pid, SIGKILL);
    }
  } end_groups{{leader, foreign.pid()}};
  auto in_group = [](pid_t g) {
    int n = 0;
    for (auto& [pid, pgid] : LiveWithCmdline({"sleep", "3131"})) n += pgid == g;
    return n;
  };
  ASSERT_TRUE(zvtest::WaitFor([&] { return in_group(leader) == 1; }, 10));
  auto d = w.DaemonPid();
  ASSERT_TRUE(d);
  ASSERT_EQ(kill(*d, SIGKILL), 0);
  // The leader gone for good (reaped, not a zombie), as it usually is by the next command.
  ASSERT_TRUE(zvtest::WaitFor([&] {
    return !Alive(*d) && !std::filesystem::exists("/proc/" + std::to_string(leader));
  }, 30));
  ASSERT_EQ(in_group(leader), 1) << "the service's sleep outlives its leader";

  // The foreign group recorded as if a daemon of another boot had left it.
  DecodableMaster t = w.Table();
  Bin b;
  b.Name = "foreign";
  b.Cmd = "sh";
  b.SysFolder = w.pm() + "/";
  auto fp = NewProcess(b);
  fp->SetPid(foreign.pid());
  fp->LeaderStartTicks = 1;
  fp->LeaderBootId = "00000000-0000-0000-0000-000000000000";
  t.Procs.push_back(fp);
  ASSERT_TRUE(SafeWriteTomlFile(t, w.pm() + "/config.toml"));

  auto r = w.Svc({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto row = w.Row("svc");
  ASSERT_TRUE(row);
  ASSERT_NE(row->Pid, leader);
  EXPECT_TRUE(zvtest::WaitFor([&] { return in_group(leader) == 0; }, 10)) << "left-over group ended";
  EXPECT_TRUE(zvtest::WaitFor([&] { return in_group(static_cast<pid_t>(row->Pid)) == 1; }, 10));
  EXPECT_EQ(LiveWithCmdline({"sleep", "3131"}).size(), 1u) << "one sleep for the one service";
  EXPECT_TRUE(Alive(f[0].first)) << "a group of another boot is never touched";
}

size_t Lines(const std::string& path) {
  std::string s = Slurp(path);
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

// A rolled output file is compressed off the loop that copies every service's output: with
// the compression held, another service's output still reaches its file.
TEST(PmFaults, RolledOutputCompressedWithoutStallingOtherServices) {
  zvtest::TempDir tmp;
  const std::string hold = tmp / "hold";
  zvtest::WriteFile(hold, "");
  PmWorkspace w({{"ZORVANE_PM_TEST_HOLD_COMPRESS", hold}});
  ASSERT_EQ(w.Svc({"enable", "-n", "b", "-k=false", "--", "sh", "-c",
                   "i=0; while :; do echo $i; i=$((i+1)); sleep 0.1; done"})
                .status,
            0);
  // A little more than one roll (51,200,000 bytes) of 101-byte lines, then it ends.
  const std::string line(100, 'x');
  ASSERT_EQ(w.Svc({"enable", "-n", "a", "-k=false", "--", "sh", "-c", "yes " + line + " | head -n 520000"})
                .status,
            0);
  const std::string a_out = w.pm() + "/a/a.out", b_out = w.pm() + "/b/b.out";
  ASSERT_TRUE(zvtest::WaitFor([&] {
    auto r = w.Row("a");
    return r && r->Status.Status == "stopped" &&
           (std::filesystem::exists(a_out + ".1") || std::filesystem::exists(a_out + ".1.gz"));
  }, 60));
  EXPECT_FALSE(std::filesystem::exists(a_out + ".1.gz")) << "the compression is held";

  // Lines b writes after a's output ended and rolled still reach b's file.
  const size_t before = Lines(b_out);
  EXPECT_TRUE(zvtest::WaitFor([&] { return Lines(b_out) >= before + 3; }, 20)) << Lines(b_out);
  EXPECT_TRUE(std::filesystem::exists(a_out + ".1"));
  EXPECT_FALSE(std::filesystem::exists(a_out + ".1.gz")) << "b's output waited for a's compression";

  // Released: the roll is compressed and its plain copy removed; the rest stays in a.out.
  std::filesystem::remove(hold);
  EXPECT_TRUE(zvtest::WaitFor([&] {
    return std::filesystem::exists(a_out + ".1.gz") && !std::filesystem::exists(a_out + ".1");
  }, 60));
  EXPECT_EQ(std::filesystem::file_size(a_out) % 101, 0u);
  EXPECT_LT(std::filesystem::file_size(a_out), 520000u * 101 - 51200000u + 1);
}

// The stand-alone command set completes its commands as the node-info command does.
TEST(PmFaults, QzserviceCompletion) {
  PmWorkspace w;
  auto r = w.Qz({"--generate-bash-completion"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "list\nenable\nstop\nstart\nrestart\ndelete\nstatus\nsave\nkill\ndaemon\n");
  r = w.Qz({"-l", "warn", "enable", "--generate-bash-completion"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "") << "enable has no commands under it";
  EXPECT_FALSE(std::filesystem::exists(w.pm())) << "completing starts no daemon";
}

}  // namespace
}  // namespace zorvane::pm
