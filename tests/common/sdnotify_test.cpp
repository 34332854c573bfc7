/*
 * Checks how ServiceNotifier sends its datagrams and how it is built from the environment. Manager
 * binds a receiving socket and Receive takes one message from it, for a path and for an abstract
 * name. The environment test sets the variables for each case, calls FromEnv, then checks both the
 * result and that the variables are gone.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "common/sdnotify.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

// A datagram socket standing for the service manager's, bound at name (a path, or "@x").
UniqueFd Manager(const std::string& name) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, name.data(), name.size());
  // Linux marks an abstract name by a leading NUL; the "@" is only its written form.
  if (name[0] == '@') a.sun_path[0] = '\0';
  // Every byte within the length belongs to an abstract name, so passing the full struct size
  // would add trailing zeros and bind a different name.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return UniqueFd();
  // A message that never comes makes Receive return "" after ten seconds instead of hanging the
  // test.
  timeval tv{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string Receive(int fd) {
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST(ServiceNotifier, SendsToAPathOrAnAbstractName) {
  zvtest::TempDir dir;
  // Abstract names live outside the temporary directory, so the pid keeps parallel runs apart.
  const std::string abstract = "@zv-notify-" + std::to_string(::getpid());
  for (const std::string& name : {dir / "notify", abstract}) {
    UniqueFd m = Manager(name);
    ASSERT_TRUE(m) << name;
    ServiceNotifier n{name, std::nullopt};
    ASSERT_TRUE(n.Notify("READY=1")) << name;
    EXPECT_EQ(Receive(m.get()), "READY=1") << name;
  }
  EXPECT_TRUE(ServiceNotifier{}.Notify("READY=1"));  // no manager: nothing to tell
  EXPECT_FALSE((ServiceNotifier{"relative", std::nullopt}.Notify("READY=1")));
}

TEST(ServiceNotifier, TakesItsVariablesOutOfTheEnvironment) {
  // The expected interval is half of WATCHDOG_USEC: 1000000 gives 500000. Zero or a non-number
  // gives no watchdog.
  struct Case {
    const char* usec;
    std::string pid;  // WATCHDOG_PID; empty: unset
    pid_t also;
    std::optional<int64_t> every_us;
  } cases[] = {
      {"1000000", "", 0, 500000},
      {"1000000", std::to_string(::getpid()), 0, 500000},
      {"1000000", "1", 0, std::nullopt},  // another process's watchdog
      {"1000000", "1", 1, 500000},        // ... which this one serves
      {"0", "", 0, std::nullopt},
      {"x", "", 0, std::nullopt},
  };
  // FromEnv removes what it reads, so each round sets the variables afresh.
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (c.pid.empty()) {
      ::unsetenv("WATCHDOG_PID");
    } else {
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    }
    ServiceNotifier n = ServiceNotifier::FromEnv(c.also);
    EXPECT_EQ(n.socket, "/run/notify");
    EXPECT_EQ(n.watchdog_every ? std::optional<int64_t>(n.watchdog_every->count()) : std::nullopt, c.every_us)
        << c.usec << " " << c.pid;
    for (const char* v : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) EXPECT_EQ(std::getenv(v), nullptr) << v;
  }
}
