// `serve` and its pid file: one agent per workspace whatever the mode, a lock that ends with
// the agent, and a background agent's own output that stays in the live log.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

using zvtest::AgentExe;
using zvtest::Child;
using zvtest::ReadFile;
using zvtest::WaitFor;

using zvtest::Count;

namespace {

bool Locked(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class AgentPidFile : public ::testing::Test {
 protected:
  // Ends every process that names one of the test's workspaces: agents and their daemons.
  ~AgentPidFile() override {
    for (const auto& ws : used_) zvtest::EndPmDaemon(ws);
  }

  // The agents of these tests serve their local API elsewhere than on the singleton probe's
  // port, so that a second `serve` gets past the probe to the pid file, the guard under test.
  std::string Workspace(const std::string& name) {
    used_.push_back(dir_ / name);
    const std::string& ws = used_.back();
    ::mkdir(ws.c_str(), 0700);
    zvtest::WriteFile(ws + "/settings.yaml",
                      "local_api_listen: \"127.0.0.1:" + std::to_string(zvtest::ClosedPort()) + "\"\n");
    ::chmod((ws + "/settings.yaml").c_str(), 0600);
    return ws;
  }

  // A box of another class resolves its identity without the platform; the servers refuse.
  std::vector<std::string> Argv(const std::string& ws, bool daemon, const std::string& level = "info") const {
    return {AgentExe(), "serve", daemon ? "-d=true" : "-d=false",
            supervised_ ? "--overseer.enabled=true" : "--overseer.enabled=false",
            "-w", ws, "-c", "edge", "-s", "sup1", "-n", "dev-1", "-l", level,
            "--api-server", "127.0.0.1:" + std::to_string(zvtest::ClosedPort()),
            "-r", "127.0.0.1:" + std::to_string(zvtest::ClosedPort())};
  }

  // Starts an agent and waits until it has recorded itself and, when it logs at info level,
  // until its agent task runs; its pid, 0 when it did not come up.
  pid_t Start(const std::string& ws, bool daemon, const std::function<void()>& before_exec = {},
              const std::string& level = "info") {
    const std::string log = ws + "/zorvane.log";
    const size_t seen = Count(ReadFile(log), "Loading device config from local");
    auto c = std::make_unique<Child>(Argv(ws, daemon, level),
                                     Env(ws, {{"LOG_LEVEL", "\x01unset"}}),
                                     ws + ".out", before_exec);
    pid_t pid = c->pid();
    if (daemon) {
      if (c->Wait(30) != 0) return 0;
      pid = 0;
    } else {
      foreground_.push_back(std::move(c));
    }
    const bool up = WaitFor([&] {
      const pid_t recorded = std::atoi(ReadFile(ws + "/zorvane.pid").c_str());
      if (recorded <= 0 || (pid && recorded != pid) || !Ours(ws, recorded)) return false;
      pid = recorded;
      return level != "info" || (Count(ReadFile(log), "Loading device config from local") > seen &&
                                 std::filesystem::exists(ws + "/zorvane.sock"));
    }, 30);
    return up ? pid : 0;
  }

  // The workspace in the environment too, so that every process of the test names it.
  static std::map<std::string, std::string> Env(const std::string& ws, std::map<std::string, std::string> env = {}) {
    env["ZORVANE_WORKSPACE"] = ws;
    return env;
  }

  // A pid read from a file: ours while its environment names the test's workspace.
  static bool Ours(const std::string& ws, pid_t pid) {
    auto procs = zvtest::WorkspaceProcesses(ws);
    return std::find(procs.begin(), procs.end(), pid) != procs.end();
  }

  static void End(const std::string& ws, pid_t pid, int sig) {
    ASSERT_TRUE(Ours(ws, pid));
    ::kill(pid, sig);
    EXPECT_TRUE(WaitFor([&] { return !Ours(ws, pid); }, 20));
  }

  static std::string Diag(const std::string& ws) { return ReadFile(ws + "/zorvane.log") + ReadFile(ws + ".out"); }

  zvtest::TempDir dir_;
  std::vector<std::string> used_;
  std::vector<std::unique_ptr<Child>> foreground_;
  bool supervised_ = false;  // under the upgrade supervisor
};

// The product's default: in the background under the upgrade supervisor, whose process holds
// the pid file while its child runs the agent; a stop of that process ends both and removes
// the file.
TEST_F(AgentPidFile, TheSupervisorHoldsThePidFileAndItsStopEndsTheAgent) {
  supervised_ = true;
  const std::string ws = Workspace("supervised");
  const pid_t master = Start(ws, true);
  ASSERT_GT(master, 0) << Diag(ws);
  ASSERT_TRUE(Locked(ws + "/zorvane.pid"));
  pid_t slave = 0;
  ASSERT_TRUE(WaitFor([&] {
    for (pid_t p : zvtest::WorkspaceProcesses(ws)) {
      std::string stat = ReadFile("/proc/" + std::to_string(p) + "/stat");
      auto close = stat.rfind(')');
      if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == master) slave = p;
    }
    return slave > 0;
  }, 30)) << Diag(ws);
  End(ws, master, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !Ours(ws, slave); }, 30)) << Diag(ws);
  EXPECT_FALSE(std::filesystem::exists(ws + "/zorvane.pid"));
}

// A second `serve` on a served workspace leaves with "agent already running" and status 0,
// whichever mode either runs in, and leaves the first one's pid file and socket alone.
TEST_F(AgentPidFile, OneAgentPerWorkspaceWhateverTheMode) {
  struct Case {
    bool first_daemon, second_daemon;
  };
  int n = 0;
  for (Case c : {Case{false, false}, Case{true, false}, Case{false, true}}) {
    const std::string ws = Workspace("ws" + std::to_string(n++));
    const std::string what = std::string(c.first_daemon ? "background" : "foreground") + " then " +
                             (c.second_daemon ? "background" : "foreground");
    const pid_t first = Start(ws, c.first_daemon);
    ASSERT_GT(first, 0) << what << "\n" << Diag(ws);
    ASSERT_TRUE(Locked(ws + "/zorvane.pid")) << what;
    const ino_t sock = Inode(ws + "/zorvane.sock");

    auto r = zvtest::Run(Argv(ws, c.second_daemon), Env(ws), 40);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err << Diag(ws);
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(ws + "/zorvane.log").find("agent already running, pid: " + std::to_string(first)) !=
             std::string::npos;
    }, 10)) << what << "\n" << Diag(ws);
    EXPECT_EQ(ReadFile(ws + "/zorvane.pid"), std::to_string(first)) << what;
    EXPECT_TRUE(Locked(ws + "/zorvane.pid")) << what;
    EXPECT_EQ(Inode(ws + "/zorvane.sock"), sock) << what;
    EXPECT_EQ(Count(ReadFile(ws + "/zorvane.log"), "Loading device config from local"), 1u) << what;

    End(ws, first, SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(ws + "/zorvane.pid")) << what;
  }
}

// Where close_range fails, no child of the agent keeps its pid-file lock: after the agent is
// killed, with its process-manager daemon still running, the next `serve` takes over.
TEST_F(AgentPidFile, LockEndsWithTheAgentWhereCloseRangeFails) {
  for (int err : {ENOSYS, EINVAL}) {
    const std::string ws = Workspace("ws-" + std::to_string(err));
    auto old_kernel = [err] {
      if (!zvtest::DenyCloseRange(err)) _exit(126);
    };
    const pid_t agent = Start(ws, true, old_kernel);
    ASSERT_GT(agent, 0) << "errno " << err << "\n" << Diag(ws);
    const pid_t pm = std::atoi(ReadFile(ws + "/.pmgo/main.pid").c_str());
    ASSERT_TRUE(pm > 0 && Ours(ws, pm)) << "errno " << err << "\n" << Diag(ws);

    End(ws, agent, SIGKILL);
    ASSERT_TRUE(Ours(ws, pm)) << "the process-manager daemon outlives the agent";
    // A child caught between fork and exec when the agent died holds a copy for a moment (a
    // long one under a race detector); one that keeps it is the fault.
    EXPECT_TRUE(WaitFor([&] { return !Locked(ws + "/zorvane.pid"); }, 10))
        << "errno " << err << ": a child kept the agent's lock";

    const pid_t next = Start(ws, true, old_kernel);
    EXPECT_GT(next, 0) << "errno " << err << "\n" << Diag(ws);
    EXPECT_NE(next, agent);
    EXPECT_EQ(ReadFile(ws + "/zorvane.log").find("agent already running"), std::string::npos)
        << "errno " << err << "\n" << Diag(ws);
    if (next > 0) End(ws, next, SIGTERM);
  }
}

// The session transport logs on standard error, which a background agent has on its log
// file: after the log rolls, its dial errors still reach the live file.
TEST_F(AgentPidFile, BackgroundOutputFollowsTheLogWhenItRolls) {
  const std::string ws = Workspace("ws");
  // A workspace that has its tools already: the starter then logs nothing at warning level.
  const pid_t first = Start(ws, false);
  ASSERT_GT(first, 0) << Diag(ws);
  End(ws, first, SIGTERM);
  // Without stored ids the background agent's first line is an error, before it dials, and
  // rolls the file, which is full to the rotation size.
  std::filesystem::remove(ws + "/boxids");
  const std::string line(1023, 'x');
  std::string fill;
  for (int i = 0; i < 5 * 1024; ++i) fill += line + "\n";
  zvtest::WriteFile(ws + "/zorvane.log", fill);

  const pid_t agent = Start(ws, true, {}, "warning");
  ASSERT_GT(agent, 0) << Diag(ws);
  auto rolled = [&] {
    for (const auto& e : std::filesystem::directory_iterator(ws)) {
      if (e.path().filename().string().rfind("zorvane-", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(rolled, 10)) << "the log did not roll";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(ws + "/zorvane.log").find("failed to dial server") != std::string::npos; },
                      30))
      << ReadFile(ws + "/zorvane.log");
  EXPECT_EQ(ReadFile(ws + "/zorvane.log").find(line), std::string::npos);
  End(ws, agent, SIGTERM);
}

}  // namespace
