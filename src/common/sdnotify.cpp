/*
 * Turns the service manager's environment variables into a notifier and sends state datagrams to
 * its socket. Call FromEnv once: it erases the variables, so a later call yields a disabled
 * notifier without a watchdog. Notify opens a new socket for each message, so the object holds no
 * descriptor between calls.
 */
#include "common/sdnotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"
#include "common/number.h"

namespace zorvane {

ServiceNotifier ServiceNotifier::FromEnv(pid_t also_pid) {
  ServiceNotifier n;
  const char* sock = std::getenv("NOTIFY_SOCKET");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  if (sock) n.socket = sock;
  auto every = ParseInt<int64_t>(usec ? usec : "");
  auto watched = ParseInt<int64_t>(pid ? pid : "");
  // An absent WATCHDOG_PID accepts the watchdog; one that is present but does not parse rejects
  // it.
  const bool ours = !pid || (watched && (*watched == ::getpid() || (also_pid > 0 && *watched == also_pid)));
  if (every && *every > 0 && ours) n.watchdog_every = std::chrono::microseconds(*every / 2);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  return n;
}

Result<> ServiceNotifier::Notify(std::string_view state) const {
  if (socket.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path || (socket[0] != '/' && socket[0] != '@')) {
    return Errf("notify socket {}: not a unix socket address", socket);
  }
  std::memcpy(addr.sun_path, socket.data(), socket.size());
  if (socket[0] == '@') addr.sun_path[0] = '\0';  // abstract namespace
  // The length covers just the bytes of the name, since in the abstract namespace trailing zero
  // bytes would count as part of it.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size());
  auto fd = SocketFd(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC);
  ZTRY(fd);
  if (::sendto(fd->get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) < 0) {
    return SysErr("notify", socket, errno);
  }
  return {};
}

}  // namespace zorvane
