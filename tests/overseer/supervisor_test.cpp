// The supervisor with real processes: a small program (prog/main.cpp) under supervision
// records each start and signal of its slave; the master's log is its standard error.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class Supervised : public ::testing::Test {
 protected:
  // Fill env_ before calling this, since the child gets it at launch. The terminate timeout drops
  // to one second unless the test chose its own, which keeps tests that wait for a kill short.
  void Start(const std::vector<std::string>& args = {"serve", "--flag=x"}) {
    env_["PROG_LOG"] = dir_ / "events";
    env_["ZORVANE_WORKSPACE"] = dir_.path();
    if (!env_.count("PROG_TERMINATE_TIMEOUT")) env_["PROG_TERMINATE_TIMEOUT"] = "1s";
    std::vector<std::string> argv{ZV_OVERSEER_PROG};
    argv.insert(argv.end(), args.begin(), args.end());
    master_ = std::make_unique<zvtest::Child>(argv, env_, dir_ / "master.log");
  }

  // The slaves' start lines, oldest first: "start <pid> <args...>".
  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    for (auto& l : Lines(Events())) {
      if (l.rfind("start ", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Skips the six characters of "start ", and stoi stops at the next space: "start 412 serve"
  // gives 412. at() throws if that start has not been logged, so call WaitStarts first.
  pid_t StartPid(size_t i) { return std::stoi(Starts().at(i).substr(6)); }
  bool WaitStarts(size_t n) {
    return zvtest::WaitFor([&] { return Starts().size() >= n; }, 30);
  }
  std::string Events() { return zvtest::ReadFile(dir_ / "events"); }
  std::string Log() { return zvtest::ReadFile(dir_ / "master.log"); }
  bool WaitLog(const std::string& text) {
    return zvtest::WaitFor([&] { return Log().find(text) != std::string::npos; }, 30);
  }
  bool WaitEvent(const std::string& text) {
    return zvtest::WaitFor([&] { return Events().find(text) != std::string::npos; }, 30);
  }
  // Signal 0 only asks whether the process exists. A dead but unreaped child still exists, so this
  // also waits until its parent has collected it.
  static bool Gone(pid_t pid) {
    return zvtest::WaitFor([&] { return ::kill(pid, 0) != 0; }, 30);
  }

  // Declared first and so destroyed last: the directory outlives the child that writes its logs
  // there.
  zvtest::TempDir dir_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<zvtest::Child> master_;
};

// Both the test program and the agent must answer the check variable by printing its value and
// exiting. The empty event log shows that no slave of the test program ran.
TEST(BinCheck, PrintsTheValueAndStartsNothing) {
  zvtest::TempDir dir;
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{ZV_OVERSEER_PROG}, std::vector<std::string>{zvtest::AgentExe(), "serve"}}) {
    auto r = zvtest::Run(argv, {{"OVERSEER_BIN_CHECK", "abc"}, {"PROG_LOG", dir / "events"},
                                {"ZORVANE_WORKSPACE", dir.path()}});
    EXPECT_EQ(r.status, 0) << argv[0];
    EXPECT_EQ(r.out, "abc") << argv[0];
  }
  EXPECT_EQ(zvtest::ReadFile(dir / "events"), "");
}

TEST_F(Supervised, ACrashingSlaveIsStartedAgainWithTheSameArguments) {
  env_["PROG_CRASH_FIRST"] = "1";
  Start({"serve", "-w", "/x", "--flag=y"});
  ASSERT_TRUE(WaitStarts(2)) << Log();
  auto starts = Starts();
  EXPECT_NE(StartPid(0), StartPid(1));
  // Cutting at " serve" removes "start" and the pid, which differs between the two slaves, and
  // leaves only the arguments to compare.
  EXPECT_EQ(starts[0].substr(starts[0].find(" serve")), " serve -w /x --flag=y");
  EXPECT_EQ(starts[1].substr(starts[1].find(" serve")), " serve -w /x --flag=y");
  EXPECT_NE(Log().find("[master] prog exited with 3"), std::string::npos) << Log();
}

TEST_F(Supervised, SignalsRestartReachTheSlaveAndStop) {
  Start();
  ASSERT_TRUE(WaitStarts(1)) << Log();
  const pid_t first = StartPid(0);

  master_->Signal(SIGHUP);
  EXPECT_TRUE(WaitEvent("hup " + std::to_string(first))) << Events();

  // SIGUSR2 asks the master for a restart. The old slave must log its own end, which shows that it
  // left by itself and was not killed.
  master_->Signal(SIGUSR2);
  ASSERT_TRUE(WaitStarts(2)) << Log();
  EXPECT_TRUE(Gone(first));
  EXPECT_NE(Events().find("end " + std::to_string(first)), std::string::npos) << Events();

  const pid_t second = StartPid(1);
  master_->Signal(SIGTERM);
  EXPECT_EQ(master_->Wait(30), 0) << Log();
  EXPECT_TRUE(Gone(second));
  // The stop must not be taken for a crash: still two starts, so no third slave was launched on
  // the way out.
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(Supervised, UpgradeSignalChecksAtOnce) {
  env_["PROG_FETCHER_SOCK"] = dir_ / "overseer.sock";
  Start();
  ASSERT_TRUE(WaitStarts(1)) << Log();
  // Waiting for this line first keeps the later count exact, as one line then belongs to startup
  // and the second to the signal.
  ASSERT_TRUE(WaitLog("no updates ...")) << Log();  // the check before the first slave
  master_->Signal(SIGUSR1);
  EXPECT_TRUE(WaitLog("signal UpgradeSignal")) << Log();
  // The fetch interval stays at the program's default of 60 seconds, longer than this 30-second
  // wait, so the second line comes from the signal and not from a regular check.
  EXPECT_TRUE(zvtest::WaitFor([&] { return zvtest::Count(Log(), "no updates ...") == 2; }, 30)) << Log();
}

TEST_F(Supervised, ASlaveWhoseMasterIsKilledEndsWithStatus1) {
  // Orphans come to this process, so that the slave's status can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Start();
  ASSERT_TRUE(WaitStarts(1)) << Log();
  const pid_t slave = StartPid(0);
  master_->Signal(SIGKILL);
  // Collects the master, which SIGKILL gave no chance to stop its slave. The slave has to notice
  // the loss itself.
  master_->Wait(30);
  int status = 0;
  // waitpid gives -1 until the orphan has been handed to this process and 0 while it still runs.
  // Both simply lead to another try.
  ASSERT_TRUE(zvtest::WaitFor([&] { return ::waitpid(slave, &status, WNOHANG) == slave; }, 30));
  EXPECT_TRUE(WIFEXITED(status));
  // A normal exit with 1 tells the slave's own reaction apart from death by a signal.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST_F(Supervised, ASlaveThatIgnoresTheEndIsKilledAfterTheTimeoutAndReplaced) {
  env_["PROG_IGNORE_TERM"] = "1";
  Start();
  ASSERT_TRUE(WaitStarts(1)) << Log();
  const pid_t first = StartPid(0);
  master_->Signal(SIGUSR2);
  // Shows that SIGTERM was delivered and ignored before the one-second timeout led to the kill.
  EXPECT_TRUE(WaitEvent("ignored term " + std::to_string(first))) << Events();
  ASSERT_TRUE(WaitStarts(2)) << Log();
  EXPECT_TRUE(Gone(first));
  // No "end" line may exist, because a slave that is killed never reaches the code that writes it.
  EXPECT_EQ(Events().find("end " + std::to_string(first)), std::string::npos) << Events();
}

}  // namespace
