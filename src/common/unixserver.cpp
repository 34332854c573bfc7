/*
 * Serves a Unix stream socket and admits peers by the user id that the kernel reports, not by what
 * they send. Listen pairs the listening descriptor with an eventfd, and Accept polls both, so that
 * Close can wake a blocked Accept from another thread. Serve repeats Accept on a thread of its own
 * and hands each descriptor to the task group. The atomic closed_ tells these threads that the end
 * was asked for.
 */
#include "common/unixserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zorvane {

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysErr("getsockopt", "SO_PEERCRED", errno);
  return cred.uid;
}

bool TrustedUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Result<std::unique_ptr<UnixServer>> UnixServer::Listen(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the ending zero byte, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) return SysErr("listen unix", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // bind fails on a path that exists, so an old socket file has to go first. A missing file is the
  // normal case.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = SysError("remove", path, errno);
    e.kind = ErrKind::kLeftOver;
    return tl::unexpected(e);
  }
  auto fd = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC);
  if (!fd) return SysErr("listen unix", path, fd.error().code);
  // The mode is taken from the socket inode at bind: no moment where others may connect.
  ::fchmod(fd->get(), 0600);
  // The mode is set before listen, since peers can connect only once the socket listens.
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd->get(), 128) != 0) {
    return SysErr("listen unix", path, errno);
  }
  auto wake = EventFd(0, EFD_CLOEXEC);
  if (!wake) return SysErr("listen unix", path, wake.error().code);
  return std::unique_ptr<UnixServer>(new UnixServer(std::move(*fd), std::move(*wake), path));
}

UnixServer::~UnixServer() {
  Close();
  // The loop is joined before the tasks because it is what starts them.
  if (loop_.joinable()) loop_.join();
  tasks_.JoinAll();
}

Result<int> UnixServer::Accept() {
  for (;;) {
    if (closed_) return Err("accept unix " + path_ + ": use of closed network connection");
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SysErr("accept unix", path_, errno);
    }
    // Nothing reads the eventfd, so it stays signalled; the check at the top of the loop then
    // returns the error.
    if (closed_ || (p[1].revents & POLLIN)) continue;
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return SysErr("accept unix", path_, errno);
    }
    auto uid = PeerUid(c.get());
    if (!uid || !TrustedUid(*uid)) {
      if (on_refused) on_refused(uid.value_or(0));
      continue;  // another user's process: no commands from it (c closes)
    }
    return c.release();
  }
}

// Call this at most once: assigning to a thread that is still joinable ends the process. on_end
// runs on the loop thread.
void UnixServer::Serve(std::function<void(int fd)> serve, std::function<void(const Error&)> on_end) {
  loop_ = std::thread([this, serve = std::move(serve), on_end = std::move(on_end)] {
    for (;;) {
      auto c = Accept();
      if (!c) {
        if (!closed_ && on_end) on_end(c.error());
        return;
      }
      // Tasks run side by side, so serve must allow calls in parallel.
      tasks_.Go([serve, fd = *c] { serve(fd); });
    }
  });
}

void UnixServer::Close() {
  // Setting the flag before the write ensures that a woken Accept sees it.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace zorvane
