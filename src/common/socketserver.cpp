/*
 * Opens listening sockets and hands each accepted connection to a task of its own. ListenUnix and
 * ListenTcp build the server; Run repeats three steps, waiting for room, accepting and starting a
 * task, and Serve does the same on a separate thread. To stop, Close sets closed_ and then wakes
 * both places where the loop can sleep: the condition variable for room and the poll inside
 * Accept. active_, guarded by mu_, counts the running connections and holds back the next accept
 * at the limit.
 */
#include "common/socketserver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "common/number.h"

namespace zorvane {

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysErr("getsockopt", "SO_PEERCRED", errno);
  return cred.uid;
}

// The effective user is compared because that is also the id the kernel reports for a peer.
bool TrustedUid(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

Result<std::unique_ptr<SocketServer>> SocketServer::ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // ">=" leaves room for the final zero byte that the cleared addr provides: of the 108 bytes
  // Linux has here, 107 can be used.
  if (path.size() >= sizeof addr.sun_path) return SysErr("listen unix", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // bind refuses a path that exists, even when nobody listens on it any more, so a leftover file
  // has to go first. The kLeftOver kind lets callers tell a failed removal from a failure to
  // listen.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Error e = SysError("remove", path, errno);
    e.kind = ErrKind::kLeftOver;
    return tl::unexpected(e);
  }
  auto fd = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC);
  if (!fd) return SysErr("listen unix", path, fd.error().code);
  // The mode is taken from the socket inode at bind: no moment where others may connect.
  ::fchmod(fd->get(), 0600);
  // The order matters: listen comes last, so nobody can connect before the mode is set. The chain
  // stops at the first failure, which leaves errno from the call that failed.
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd->get(), 128) != 0) {
    return SysErr("listen unix", path, errno);
  }
  auto wake = EventFd(0, EFD_CLOEXEC);
  if (!wake) return SysErr("listen unix", path, wake.error().code);
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(*fd), std::move(*wake), path, true));
}

Result<sockaddr_storage> ParseListenAddress(const std::string& text) {
  auto bad = [&](const char* why) { return Errf("address {}: {}", text, why); };
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". A bare "::1"
  // splits into ":" and "1", and then fails as an IPv4 host.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host = text.substr(0, colon);
  auto port = ParseInt<uint16_t>(text.substr(colon + 1));
  if (!port) return bad("invalid port");
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return bad("not an IP address");
    }
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*port);
  if (host.empty()) host = "0.0.0.0";
  if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return bad("not an IP address");
  return ss;
}

namespace {

// Writes the form that ParseListenAddress reads, with brackets around IPv6.
std::string AddressText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a6->sin6_port));
  }
  const auto* a4 = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(a4->sin_port));
}

}  // namespace

Result<std::unique_ptr<SocketServer>> SocketServer::ListenTcp(const std::string& address) {
  auto ss = ParseListenAddress(address);
  ZTRY(ss);
  auto fd = SocketFd(ss->ss_family, SOCK_STREAM | SOCK_CLOEXEC);
  if (!fd) return SysErr("listen tcp", address, fd.error().code);
  int one = 1;
  // A restarted agent must get its port back while old connections linger in TIME_WAIT.
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const socklen_t len = ss->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(fd->get(), reinterpret_cast<sockaddr*>(&*ss), len) != 0) {
    return SysErr("listen tcp", address + ": bind", errno);
  }
  if (::listen(fd->get(), 128) != 0) return SysErr("listen tcp", address + ": listen", errno);
  // With port 0 the kernel picks a free port, so the address is read back for address() to report
  // the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
    return SysErr("listen tcp", address + ": getsockname", errno);
  }
  auto wake = EventFd(0, EFD_CLOEXEC);
  if (!wake) return SysErr("listen tcp", address, wake.error().code);
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(*fd), std::move(*wake), AddressText(bound), false));
}

// The loop is joined before the tasks because it is what starts them; JoinAll could otherwise miss
// a late one. A serve callback that does not return blocks here. A Run on a caller's own thread is
// not joined, so it must have returned before the server is destroyed.
SocketServer::~SocketServer() {
  Close();
  if (loop_.joinable()) loop_.join();
  tasks_.JoinAll();
}

Result<int> SocketServer::Accept() {
  for (;;) {
    if (closed_) return Errf("accept {} {}: use of closed network connection", unix_ ? "unix" : "tcp", address_);
    // Waits on the eventfd as well, since setting closed_ alone would not wake a blocked thread.
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return SysErr(unix_ ? "accept unix" : "accept tcp", address_, errno);
    }
    // Goes back to the top, where closed_ produces the error. The eventfd is not read, so it stays
    // readable for other waiting callers.
    if (closed_ || (p[1].revents & POLLIN)) continue;
    UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) {
      // ECONNABORTED means the client left before it was accepted, which says nothing about the
      // next one. Other errors, such as running out of descriptors, go to the caller.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return SysErr(unix_ ? "accept unix" : "accept tcp", address_, errno);
    }
    if (!unix_) return c.release();
    auto uid = PeerUid(c.get());
    if (!uid || !TrustedUid(*uid)) {
      if (on_refused) on_refused(uid.value_or(0));
      continue;  // another user's process: no commands from it (c closes)
    }
    return c.release();
  }
}

bool SocketServer::WaitForRoom(size_t max_conns) {
  std::unique_lock<std::mutex> lk(mu_);
  // Nothing is reserved here; Run raises active_ later. The limit therefore relies on a single
  // loop per server.
  room_.wait(lk, [&] { return closed_ || max_conns == 0 || active_ < max_conns; });
  return !closed_;
}

Result<> SocketServer::Run(const std::function<void(int fd)>& serve, size_t max_conns) {
  while (WaitForRoom(max_conns)) {
    auto c = Accept();
    if (!c) return closed_ ? Result<>() : Result<>(tl::unexpected(c.error()));
    {
      // Counted before the task starts, so the next WaitForRoom already sees it. With max_conns 2
      // and two tasks running, the third accept waits until one of them has lowered the count.
      std::lock_guard<std::mutex> lk(mu_);
      ++active_;
    }
    tasks_.Go([this, serve, fd = *c] {
      serve(fd);
      std::lock_guard<std::mutex> lk(mu_);
      --active_;
      room_.notify_one();
    });
  }
  return {};
}

// Call it at most once: assigning to loop_ while it holds a running thread terminates the program.
// Set on_refused beforehand, as the loop reads it without a lock. on_end runs on the loop's
// thread, so it must not destroy the server, which would join that same thread.
void SocketServer::Serve(std::function<void(int fd)> serve, std::function<void(const Error&)> on_end,
                         size_t max_conns) {
  loop_ = std::thread([this, serve = std::move(serve), on_end = std::move(on_end), max_conns] {
    if (auto r = Run(serve, max_conns); !r && on_end) on_end(r.error());
  });
}

void SocketServer::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);  // so that a loop waiting for room sees it
    // exchange returns the old value, so just the first call goes on to wake the waiters.
    if (closed_.exchange(true)) return;
  }
  room_.notify_all();
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace zorvane
