// Instances from the factory with the embedded bash restored into a fresh workspace, and the
// local shell on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/device.h"
#include "common/log.h"
#include "embed/embed.h"
#include "psh/psh.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::psh;
using namespace std::chrono_literals;

namespace {

using zvtest::ReadUntil;

// With ZV_PSH_DRIVER set, this test executable plays the `psh` command: the built-in
// function table and device facts of an agent, then the interactive shell.
const int g_driver = [] {
  if (!std::getenv("ZV_PSH_DRIVER")) return 0;
  embed::SetLegacyEmbedBinPath(GetSysTempDir());
  embed::SetNewEmbedBinPath(std::getenv("ZORVANE_WORKSPACE"));
  auto em = NewExtensionManager();
  Info info{"dev42", "sup7", "box", "linux", "arm64", std::getenv("ZORVANE_WORKSPACE"), "0.0.1"};
  em->SetEnviron(info.Environ());
  em->SetFuncs({{"fetch", [](const std::vector<std::string>&) -> Result<> { return {}; }}});
  PshFactory factory(em, std::getenv("ZORVANE_WORKSPACE"));
  auto r = StartPsh(factory);
  if (!r) std::fprintf(stderr, "psh failed: %s\n", r.error().msg.c_str());
  ::_exit(r ? 0 : 1);
}();

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path() + "/ws";
    std::filesystem::create_directories(ws_);
    setenv("ZORVANE_WORKSPACE", ws_.c_str(), 1);
    setenv("_ZORVANE_DAEMON_CHILD", "1", 1);
    embed::SetLegacyEmbedBinPath(tmp_.path() + "/sys");
    embed::SetNewEmbedBinPath(ws_);
  }
  void TearDown() override {
    unsetenv("ZORVANE_WORKSPACE");
    unsetenv("_ZORVANE_DAEMON_CHILD");
  }
  zvtest::TempDir tmp_;
  std::string ws_;
};

TEST_F(FactoryTest, InstanceCarriesExtensionsAndRestoredBash) {
  auto em = NewExtensionManager();
  Info info{"dev42", "sup7", "box", "linux", "arm64", ws_, "0.0.1"};
  em->SetEnviron(info.Environ());
  em->SetSources({{"probe", "#!/bin/sh\necho probe-ok\n"}});
  em->SetFuncs({{"fetch", [](const std::vector<std::string>&) -> Result<> { return {}; }}});
  PshFactory factory(em, ws_);

  auto p = factory.CreateInstance();
  ASSERT_TRUE(p) << p.error().msg;
  const std::string bash = ws_ + "/.psh/bin/bash";
  EXPECT_EQ(p->context()->BashPath, bash);
  EXPECT_EQ(p->version(), "v1.0.0");
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/sys/.psh/bin/bash"));

  // Later changes reach only later instances.
  em->SetSources({});

  auto vars = p->context()->Vars();
  bool path_seen = false;
  for (const auto& v : vars) {
    EXPECT_NE(v.rfind("_ZORVANE_DAEMON_CHILD=", 0), 0u);
    if (v.rfind("PATH=", 0) == 0) {
      path_seen = true;
      EXPECT_TRUE(v.ends_with(":" + ws_ + "/.psh/bin:" + tmp_.path() + "/sys/.psh/bin")) << v;
    }
  }
  EXPECT_TRUE(path_seen);

  // A broken bash is repaired before a run is built.
  zvtest::WriteFile(bash, "");
  auto b = p->BuildRun();
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_GT(std::filesystem::file_size(bash), 0u);
  auto r = b->Scripts(
                "echo \"$ZORVANE_DEVICE_ID $SHELL\"\n"
                "type fetch | tail -n +2 | tr -s ' \\n' ' '; echo\n"
                "probe\n"
                "echo \"${_ZORVANE_DAEMON_CHILD-unset}\"\n")
               .Run();
  ASSERT_TRUE(r.ok()) << r.error->msg;
  std::vector<std::string> want = {"dev42 " + bash,
                                   "fetch () { $SELF_EXECUTABLE ::: fetch \"$@\" } ", "probe-ok",
                                   "unset"};
  EXPECT_EQ(r.lines, want);
}

TEST_F(FactoryTest, LocalShellOnATerminal) {
  int master = -1, slave = -1;
  winsize ws{40, 120, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    ::setenv("ZV_PSH_DRIVER", "1", 1);
    ::execl("/proc/self/exe", "zv_psh_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);

  std::string out;
  ReadUntil(master, "[sup7@dev42]# ", out);
  ASSERT_NE(out.find("[sup7@dev42]# "), std::string::npos) << out;
  termios during{};
  ASSERT_EQ(::tcgetattr(slave, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);

  const std::string cmd = "type fetch; stty size; pwd\r";
  ASSERT_EQ(::write(master, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  out.clear();
  ReadUntil(master, ws_ + "\r\n", out);
  EXPECT_NE(out.find("$SELF_EXECUTABLE ::: fetch \"$@\""), std::string::npos) << out;
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;

  // A new size of the agent's terminal reaches the shell's.
  winsize ws2{50, 100, 0, 0};
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws2), 0);
  out.clear();
  const std::string size_out = "50 100";
  for (int i = 0; i < 50 && out.find(size_out) == std::string::npos; i++) {
    ASSERT_EQ(::write(master, "stty size\r", 10), 10);
    ReadUntil(master, size_out, out, 1);
  }
  EXPECT_NE(out.find(size_out), std::string::npos) << out;

  int status = zvtest::ExitShell(master, pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  // The run directory is gone with the shell.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(ws_ + "/.tmp", ec)) ADD_FAILURE() << e.path();
  ::close(master);
  ::close(slave);
}

TEST_F(FactoryTest, LocalShellWithoutATerminalReadsStandardInput) {
  auto r = zvtest::Run({"/proc/self/exe"}, {{"ZV_PSH_DRIVER", "1"}, {"ZORVANE_WORKSPACE", ws_}}, 60,
                       "type fetch\necho \"$PS1\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("$SELF_EXECUTABLE ::: fetch \"$@\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[sup7@dev42]# "), std::string::npos) << r.out;
}

}  // namespace
