// The built executable's command line and `serve` start-up, run as a user would run them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "buildinfo.h"
#include "support/testutil.h"

using zvtest::AgentExe;
using zvtest::Child;
using zvtest::ReadFile;

using zvtest::TempDir;
using zvtest::WaitFor;

namespace {

const std::string kVersionLine = std::string(" version ") + zorvane::build::Version + "\n";

TEST(Cli, OsarchPrintsOsAndArch) {
  auto r = zvtest::Run({AgentExe(), "osarch"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("linux-") + zorvane::build::ArchBuild + "\n");
}

TEST(Cli, VersionFlagNamesTheProgramAndEndsWithTheVersion) {
  for (const char* flag : {"--version", "-v", "-version", "--version=true"}) {
    auto r = zvtest::Run({AgentExe(), flag});
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "zorvane-agent" + kVersionLine) << flag;
  }
  // The upgrade fetcher reads the last word; the name is whatever the file is called.
  TempDir d;
  std::filesystem::copy_file(AgentExe(), d / "zorvane");
  auto r = zvtest::Run({d / "zorvane", "--version"});
  EXPECT_EQ(r.out, "zorvane" + kVersionLine);
  EXPECT_TRUE(std::regex_search(zorvane::build::Version, std::regex("^\\d+\\.\\d+\\.\\d+-\\d{14}$")));
}

// Making the script runtime restores bash into the tool directories: only what runs scripts
// makes it (a built-in function call, the shell, serve), a version or osarch answer leaves
// both untouched.
TEST(Cli, OnlyCommandsThatRunScriptsMakeTheScriptRuntime) {
  struct Case {
    std::vector<std::string> args;
    bool runtime;
  } cases[] = {
      {{"--version"}, false},
      {{"osarch"}, false},
      {{}, false},
      {{"uninstall"}, false},
      {{"nosuchcommand"}, false},
      {{":::", "nodeinfo", "--version"}, true},
      {{"psh"}, true},
  };
  for (const auto& c : cases) {
    const std::string what = c.args.empty() ? "<none>" : c.args[0];
    SCOPED_TRACE(what);
    TempDir d;
    const std::string ws = d / "ws", tmp = d / "tmp";
    std::filesystem::create_directories(tmp);
    std::vector<std::string> argv{AgentExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = zvtest::Run(argv, {{"ZORVANE_WORKSPACE", ws}, {"TMPDIR", tmp}}, 60, "exit\n");
    EXPECT_EQ(r.status, what == "uninstall" || what == "nosuchcommand" ? 1 : 0) << r.err;
    EXPECT_EQ(std::filesystem::exists(ws + "/.psh/bin/bash"), c.runtime);
    EXPECT_EQ(std::filesystem::exists(tmp + "/.psh/bin/bash"), c.runtime);
  }
}

TEST(Cli, NoCommandShowsHelp) {
  auto r = zvtest::Run({AgentExe()});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("zorvane"), std::string::npos);
  EXPECT_NE(r.out.find("serve"), std::string::npos);
  EXPECT_NE(r.out.find("osarch"), std::string::npos);
}

TEST(Cli, BadCommandLineIsOneLineOnStderrAndStatus1) {
  for (std::vector<std::string> args : {std::vector<std::string>{"serve", "-nosuch"},
                                        {"serve", "--nosuch=1"},
                                        {"nosuchcommand"},
                                        {"serve", "--overseer.fetch-interval=5x"}}) {
    std::vector<std::string> argv{AgentExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = zvtest::Run(argv, {{"ZORVANE_WORKSPACE", "/nonexistent-zv"}});
    EXPECT_EQ(r.status, 1) << args.back();
    ASSERT_FALSE(r.err.empty()) << args.back();
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(Cli, UnknownBuiltinFunctionFallsThroughToParsing) {
  // ":::" last, or followed by an unknown name, is an ordinary command line.
  auto r = zvtest::Run({AgentExe(), "osarch", ":::"});
  EXPECT_EQ(r.status, 1);
  r = zvtest::Run({AgentExe(), ":::", "nosuchfunc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty());
}

TEST(Serve, WorkspaceThatIsAFileFailsTheWriteTestInEveryOptionForm) {
  TempDir d;
  const std::string file = d / "afile";
  zvtest::WriteFile(file, "x");
  for (std::vector<std::string> form : {std::vector<std::string>{"-w", file},
                                        {"-workspace=" + file},
                                        {"--workspace", file},
                                        {"--workspace=" + file},
                                        {"-workspace", file}}) {
    std::vector<std::string> argv{AgentExe(), "serve", "-daemon=false", "-overseer.enabled=false"};
    argv.insert(argv.end(), form.begin(), form.end());
    auto r = zvtest::Run(argv);
    EXPECT_EQ(r.status, 1) << form[0];
    EXPECT_EQ(r.err, "failed to write test in " + file + "\n") << form[0];
  }
}

// Platform and servers that refuse at once: the agent stays in its start-up and talks to
// nothing else on the machine.
std::vector<std::string> Unreachable() {
  return {"--api-server", "127.0.0.1:" + std::to_string(zvtest::ClosedPort()), "-r",
          "127.0.0.1:" + std::to_string(zvtest::ClosedPort())};
}

// Starts `serve` in the foreground on ws and waits until its pid file names it.
void ExpectForegroundServe(const std::vector<std::string>& flags, const std::string& ws,
                           const std::string& level, bool expect_debug) {
  std::vector<std::string> argv{AgentExe(), "serve", "--overseer.enabled=false", "--pm.enabled=false",
                                "-w", ws, "-l", level};
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (const auto& a : Unreachable()) argv.push_back(a);
  Child c(argv, {}, ws + ".out");
  const std::string pidfile = ws + "/zorvane.pid";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(pidfile) == std::to_string(c.pid()); }, 20))
      << ReadFile(ws + ".out") << ReadFile(ws + "/zorvane.log");
  EXPECT_EQ(ReadFile(ws + "/.rwtest"), "1");
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20), 0);
  zvtest::EndPmDaemon(ws);
  const std::string log = ReadFile(ws + "/zorvane.log");
  // Every line has the agent layout with the caller and the module.
  std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [PFEWIDN] \S+:\d+ \[[^\]]*\] .*)");
  std::istringstream is(log);
  std::string l;
  bool any_debug = false;
  while (std::getline(is, l)) {
    // A message may end in a line break of its own (a child command's output).
    if (l.empty()) continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    if (l.size() > 20 && l[20] == 'D') any_debug = true;
  }
  EXPECT_EQ(any_debug, expect_debug) << log;
}

TEST(Serve, ForegroundWritesPidFileAndStopsOnSigterm) {
  TempDir d;
  ExpectForegroundServe({"-daemon=false"}, d / "ws1", "debug", true);
  ExpectForegroundServe({"-d=false"}, d / "ws2", "INFO", false);
  ExpectForegroundServe({"--daemon=false"}, d / "ws3", "warning", false);
}

TEST(Serve, UnknownLogLevelKeepsInfoAndContinues) {
  TempDir d;
  ExpectForegroundServe({"-daemon=false"}, d / "ws", "loud", false);
  EXPECT_NE(ReadFile(d / "ws/zorvane.log").find(" I "), std::string::npos);
}

TEST(Serve, WorkspaceFromEnvironmentWhenNoOptionGiven) {
  TempDir d;
  const std::string ws = d / "envws";
  std::vector<std::string> argv{AgentExe(), "serve", "-daemon=false", "-overseer.enabled=false"};
  for (const auto& a : Unreachable()) argv.push_back(a);
  Child c(argv, {{"ZORVANE_WORKSPACE", ws}});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(ws + "/zorvane.pid") == std::to_string(c.pid()); }, 20));
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(20), 0);
  zvtest::EndPmDaemon(ws);
}

class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3456);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 1) == 0;
  }
  ~PortHolder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(Serve, PortHeldMeansAlreadyRunning) {
  TempDir d;
  PortHolder hold;
  ASSERT_TRUE(hold.ok()) << "port 3456 is in use by something else";
  const std::string ws = d / "ws";
  auto r = zvtest::Run({AgentExe(), "serve", "-w", ws, "--overseer.enabled=false"}, {}, 60);
  EXPECT_EQ(r.status, 1);
  const std::string log = ReadFile(ws + "/zorvane.log");
  EXPECT_NE(log.find("listen failed, "), std::string::npos) << log;
  EXPECT_NE(log.find(" F "), std::string::npos) << log;
  EXPECT_NE(log.find("already running"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(ws + "/zorvane.pid"));
}

bool OwnedBackgroundAgent(int pid, const std::string& ws) {
  // The pid came from a file: make sure it still is our agent before signalling it.
  std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  std::string cmd = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmd.find(ws) != std::string::npos && cmd.find("serve") != std::string::npos &&
         env.find("_ZORVANE_DAEMON_CHILD=1") != std::string::npos;
}

TEST(Serve, DaemonDetachesHoldsPidFileAndRefusesASecondAgent) {
  TempDir d;
  const std::string ws = d / "ws";
  std::vector<std::string> argv{AgentExe(), "serve", "-w", ws, "--overseer.enabled=false", "--pm.enabled=false"};
  for (const auto& a : Unreachable()) argv.push_back(a);
  auto r = zvtest::Run(argv, {}, 30);
  ASSERT_EQ(r.status, 0) << r.err;
  int pid = 0;
  // The background copy has passed its checks and runs the bring-up.
  ASSERT_TRUE(WaitFor([&] {
    std::string s = ReadFile(ws + "/zorvane.pid");
    pid = s.empty() ? 0 : std::atoi(s.c_str());
    return pid > 0 && ReadFile(ws + "/zorvane.log").find("Workspace: " + ws) != std::string::npos;
  }, 20)) << ReadFile(ws + "/zorvane.log");
  ASSERT_TRUE(OwnedBackgroundAgent(pid, ws));
  struct stat st {};
  ASSERT_EQ(stat((ws + "/zorvane.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second start finds the first one's local API on the probed port: after a pause it ends
  // with status 1 (the pid file, the guard behind the probe, is tested in pidfile_test.cpp).
  auto r2 = zvtest::Run({AgentExe(), "serve", "-w", ws, "--overseer.enabled=false"}, {}, 30);
  EXPECT_EQ(r2.status, 1);
  EXPECT_NE(ReadFile(ws + "/zorvane.log").find(" F "), std::string::npos);
  EXPECT_NE(ReadFile(ws + "/zorvane.log").find("already running\n"), std::string::npos);

  ASSERT_TRUE(OwnedBackgroundAgent(pid, ws));
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, 20));
  EXPECT_FALSE(std::filesystem::exists(ws + "/zorvane.pid"));
  zvtest::EndPmDaemon(ws);
}

}  // namespace
