// The `psh` command of the built executable on a pseudo-terminal and on piped input.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/testutil.h"

namespace {

using zvtest::ReadUntil;

// Starts the psh command in two ways and checks that the nodeinfo shell function is defined in
// both. The first test gives it a pseudo-terminal as its controlling terminal, types commands
// through the master side and compares the terminal's settings before and after. The second feeds
// it a command on standard input and lets the end of input finish it.
TEST(Psh, InteractiveShellOnATerminal) {
  zvtest::TempDir tmp;
  const std::string ws = tmp / "ws";
  std::filesystem::create_directories(ws);
  int master = -1, slave = -1;
  winsize size{40, 120, 0, 0};
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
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
    ::setenv("ZORVANE_WORKSPACE", ws.c_str(), 1);
    const std::string exe = zvtest::AgentExe();
    ::execl(exe.c_str(), exe.c_str(), "psh", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  std::string out;
  // The entry point's runtime carries no device facts, so bash shows its own root prompt.
  ReadUntil(master, "# ", out);
  ASSERT_NE(out.find("# "), std::string::npos) << out;
  const std::string cmd = "type nodeinfo; pwd\r";
  ASSERT_EQ(::write(master, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  // Drops the prompt read so far. The typed text holds only `pwd`, so the workspace path at a
  // line's end comes from the command's output.
  out.clear();
  ReadUntil(master, ws + "\r\n", out);
  EXPECT_NE(out.find("$SELF_EXECUTABLE ::: nodeinfo \"$@\""), std::string::npos) << out;
  int status = zvtest::ExitShell(master, pid);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  termios after{};
  // The parent has kept the slave side open, so its settings can still be read after the shell has
  // exited. A line editor changes such flags while it reads and must put them back.
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  ::close(master);
  ::close(slave);
}

TEST(Psh, PipedInputRunsWithoutATerminal) {
  zvtest::TempDir tmp;
  auto r = zvtest::Run({zvtest::AgentExe(), "psh"}, {{"ZORVANE_WORKSPACE", tmp.path()}}, 60,
                       "type nodeinfo\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("$SELF_EXECUTABLE ::: nodeinfo \"$@\""), std::string::npos) << r.out;
}

}  // namespace
