/*
 * Tests SocketServer with real clients on a Unix socket in a temporary directory. Ask forks a
 * client that sends one byte and hands the reply back through a pipe, so it can switch user while
 * the test process keeps its own. The first test goes from listening through serving and refusing
 * to Close, the second covers failures of ListenUnix.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "common/socketserver.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

// Connects to path, sends one byte and returns what comes back ("" when the server closed
// the connection first). With uid >= 0 the client is a child process running as that user.
std::string Ask(const std::string& path, int uid = -1) {
  int sv[2];
  if (::pipe(sv) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Codes 2 and 3 tell a
    // failed setuid from a failed connect in the text Ask returns.
    if (uid >= 0 && ::setuid(static_cast<uid_t>(uid)) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    char c = 'q';
    (void)!::send(fd, &c, 1, MSG_NOSIGNAL);  // a refused peer may have closed already
    char buf[16];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) (void)!::write(sv[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(sv[1]);
  // With the parent's write end closed, read reaches end of file once the child exits; left open,
  // the loop would never finish.
  std::string out;
  char buf[16];
  ssize_t n;
  while ((n = ::read(sv[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(sv[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "exit " + std::to_string(WEXITSTATUS(st));
}

}  // namespace

TEST(SocketServer, OwnerOnlyServesEachConnectionAndRefusesOtherUsers) {
  zvtest::TempDir dir;
  const std::string path = dir / "s.sock";
  // bind fails on a path that exists, so ListenUnix has to clear this file away first.
  zvtest::WriteFile(path, "left over");
  auto server = SocketServer::ListenUnix(path);
  ASSERT_TRUE(server) << server.error().msg;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // -1 stands for no refusal yet, as no uid of interest has that value. The callback is set before
  // Serve, so it is in place for the first connection.
  std::atomic<int> refused{-1};
  (*server)->on_refused = [&](uid_t uid) { refused = static_cast<int>(uid); };
  (*server)->Serve([](int fd) {
    char c;
    if (::read(fd, &c, 1) == 1) (void)!::write(fd, "ok", 2);
    ::close(fd);
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Ask(path), "ok");

  if (::geteuid() == 0) {
    // Past the file mode, the peer's user still decides.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // With directory and socket open to all, user 65534 can connect, so the refusal comes from the
    // server. An empty answer proves that: a failed connect would give "exit 3".
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(Ask(path, 65534), "");
    EXPECT_EQ(refused, 65534);
  }

  (*server)->Close();
  EXPECT_EQ((*server)->Accept().error().msg, "accept unix " + path + ": use of closed network connection");
}

TEST(SocketServer, ListenErrors) {
  zvtest::TempDir dir;
  const std::string in_dir = dir / "d";
  ASSERT_EQ(::mkdir(in_dir.c_str(), 0755), 0);
  zvtest::WriteFile(in_dir + "/x", "");
  auto busy = SocketServer::ListenUnix(in_dir);  // a directory is not removed in its place
  ASSERT_FALSE(busy);
  // rfind from position 0 compares only the prefix and leaves the system's reason open.
  EXPECT_EQ(busy.error().msg.rfind("remove " + in_dir + ": ", 0), 0u) << busy.error().msg;
  auto missing = SocketServer::ListenUnix(dir / "no/such/s.sock");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "listen unix " + (dir / "no/such/s.sock") + ": no such file or directory");
}
