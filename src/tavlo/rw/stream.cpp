/*
 * Implements the byte streams over sockets: dialling and accepting produce FdStream objects, and
 * ReadFull and BufferReader work on the same interface. An FdStream switches its descriptor to
 * non-blocking mode; its reads and writes try the system call first and wait in WaitFd only when
 * it would block, which is where deadlines take effect. Closing sets closed_ and then shuts the
 * socket down, so a waiting thread wakes, sees the flag and reports the closed error.
 */
#include "tavlo/rw/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "common/dns.h"

namespace zorvane::tavlo::rw {

bool IsTimeout(const Error& e) { return e.code == ETIMEDOUT; }

// Empty pieces are skipped. If a later piece fails, the earlier ones have already been written and
// only the error is returned.
Result<size_t> Writer::WriteVec(const struct iovec* iov, int cnt) {
  size_t total = 0;
  for (int i = 0; i < cnt; i++) {
    if (iov[i].iov_len == 0) continue;
    auto r = Write(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    ZTRY(r);
    total += *r;
  }
  return total;
}

// Loops because one Read may return fewer bytes than asked. With n == 0 it succeeds without
// touching the reader.
Result<> ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) {
      if (got > 0 && IsEOF(k.error())) return Err(kUnexpectedEOFText);
      return tl::unexpected(k.error());
    }
    got += *k;
  }
  return {};
}

Result<size_t> BufferReader::Read(char* buf, size_t n) {
  // Comes before the end-of-data check, so a zero-length read succeeds even when nothing is left.
  if (n == 0) return 0;
  if (data_.empty()) return tl::unexpected(EOFError());
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  // Only the view moves forward; the bytes belong to the caller and must outlive the reader.
  data_.remove_prefix(k);
  return k;
}

namespace {

Error TimeoutError() { return Error{"i/o timeout", ETIMEDOUT}; }
Error ClosedError() { return Error{kClosedText, EBADF}; }

// Gives the text of the local or peer address, or an empty string when the socket has none or its
// family is not handled. IPv6 hosts get brackets to keep their colons apart from the port's, as in
// [::1]:443.
std::string SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    // An unnamed Unix socket reports a length that covers the family field alone, so there is no
    // path to read.
    if (len <= offsetof(sockaddr_un, sun_path)) return "@";
    return std::string(a->sun_path);
  }
  return "";
}

// Deadlines are kept in atomics as plain tick counts, so one thread can set them while another
// reads; FromRep is the inverse.
Deadline::rep Rep(Deadline d) { return d.time_since_epoch().count(); }
Deadline FromRep(Deadline::rep r) { return Deadline(Deadline::duration(r)); }

}  // namespace

FdStream::FdStream(int fd) : fd_(fd) {
  int fl = fcntl(fd_.get(), F_GETFL);
  // Adds O_NONBLOCK to the flags already set. A blocking read or write would never reach WaitFd,
  // and its deadline would be ignored.
  if (fl >= 0) fcntl(fd_.get(), F_SETFL, fl | O_NONBLOCK);
}

FdStream::~FdStream() = default;

// Waits until the descriptor is ready, the deadline passes or polling fails. The remaining time is
// worked out anew on each turn, so interruptions by signals do not lengthen the wait.
Result<> FdStream::WaitFd(short events, Deadline d) {
  pollfd p{fd_.get(), events, 0};
  for (;;) {
    if (closed_.load()) return tl::unexpected(ClosedError());
    timespec ts{};
    timespec* tsp = nullptr;
    if (d != kNoDeadline) {
      auto left = d - Clock::now();
      if (left <= Clock::duration::zero()) return tl::unexpected(TimeoutError());
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // Splits the rest into seconds and nanoseconds: 1500000000 ns becomes 1 s and 500000000 ns.
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tsp = &ts;
    }
    int rc = ppoll(&p, 1, tsp, nullptr);
    // Error and hang-up events count as ready too; the caller's next system call then reports what
    // happened.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return SysErr("poll", "", errno);
  }
}

Result<size_t> FdStream::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  for (;;) {
    if (closed_.load()) return tl::unexpected(ClosedError());
    ssize_t k = ::read(fd_.get(), buf, n);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) {
      // A local shutdown also makes read return 0, so the flag tells our own close from the peer's
      // end of stream.
      if (closed_.load()) return tl::unexpected(ClosedError());
      return tl::unexpected(EOFError());
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("read", "", errno);
    // The deadline is loaded when the wait begins; changing it does not affect a wait already in
    // progress.
    ZTRY(WaitFd(POLLIN, FromRep(rdl_.load())));
  }
}

Result<size_t> FdStream::Write(const char* buf, size_t n) {
  // The cast is needed because iovec has no const form; sending does not modify the bytes.
  iovec v{const_cast<char*>(buf), n};
  return WriteVec(&v, 1);
}

Result<size_t> FdStream::WriteVec(const struct iovec* iov_in, int cnt) {
  // A private copy, because partial writes move the bases and shrink the lengths below.
  std::vector<iovec> iov(iov_in, iov_in + cnt);
  size_t total = 0, want = 0;
  for (auto& v : iov) want += v.iov_len;
  size_t idx = 0;
  while (total < want) {
    if (closed_.load()) return tl::unexpected(ClosedError());
    msghdr m{};
    m.msg_iov = iov.data() + idx;
    m.msg_iovlen = iov.size() - idx;
    // MSG_NOSIGNAL makes a broken connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process.
    ssize_t k = ::sendmsg(fd_.get(), &m, MSG_NOSIGNAL);
    // Descriptors that are not sockets refuse sendmsg, so they are written with writev; the checks
    // below then see its result and errno.
    if (k < 0 && errno == ENOTSOCK) k = ::writev(fd_.get(), iov.data() + idx, static_cast<int>(iov.size() - idx));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return SysErr("write", "", errno);
      ZTRY(WaitFd(POLLOUT, FromRep(wdl_.load())));
      continue;
    }
    total += static_cast<size_t>(k);
    size_t adv = static_cast<size_t>(k);
    // Skips what was sent. With pieces of 12 and 100 bytes and k = 50, the first is finished and
    // the second advances by 38, leaving 62.
    while (adv > 0 && idx < iov.size()) {
      if (adv >= iov[idx].iov_len) {
        adv -= iov[idx].iov_len;
        idx++;
      } else {
        iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + adv;
        iov[idx].iov_len -= adv;
        adv = 0;
      }
    }
  }
  return total;
}

Result<> FdStream::Close() {
  // The exchange lets just one caller perform the shutdown; later calls get the closed error.
  if (closed_.exchange(true)) return tl::unexpected(ClosedError());
  // shutdown wakes threads blocked in poll on this socket; the descriptor itself is
  // released by the destructor so that no other thread can see it reused.
  ::shutdown(fd_.get(), SHUT_RDWR);
  return {};
}

// Leaves closed_ unset, since setting it would make Read fail as well.
Result<> FdStream::CloseWrite() {
  if (closed_.load()) return tl::unexpected(ClosedError());
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return SysErr("shutdown", "", errno);
  return {};
}

void FdStream::SetReadDeadline(Deadline d) { rdl_.store(Rep(d)); }
void FdStream::SetWriteDeadline(Deadline d) { wdl_.store(Rep(d)); }
std::string FdStream::LocalAddr() const { return SockName(fd_.get(), false); }
std::string FdStream::RemoteAddr() const { return SockName(fd_.get(), true); }

namespace {

// The socket address of an IP address text and port.
std::pair<sockaddr_storage, socklen_t> SockAddr(const std::string& ip, int port) {
  sockaddr_storage ss{};
  // A colon occurs in IPv6 text but not in dotted IPv4, so it selects the family. The returned
  // length is that of the chosen structure, not of sockaddr_storage.
  if (ip.find(':') != std::string::npos) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr);
    return {ss, sizeof(sockaddr_in6)};
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a4->sin_addr);
  return {ss, sizeof(sockaddr_in)};
}

}  // namespace

// Tries the resolved addresses in order and returns the first connection made; if none succeeds,
// the last failure is returned. The timeout starts anew for each address.
Result<std::unique_ptr<FdStream>> DialTCP(const std::string& host, int port,
                                          std::chrono::milliseconds timeout) {
  std::string ps = std::to_string(port);
  // The lookup has its own limit: the connect's, at most 5 s a try.
  auto addrs = ResolveHost(host, IpVersion::Any, std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(5)));
  if (!addrs) return Errf("dial tcp: {}", addrs.error().msg);
  Error last{"dial tcp " + host + ":" + ps + ": no address", 0};
  for (const std::string& ip : *addrs) {
    auto [addr, len] = SockAddr(ip, port);
    auto sock = SocketFd(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!sock) {
      last = SysError("dial tcp", host + ":" + ps, sock.error().code);
      continue;
    }
    const int fd = sock->get();
    int one = 1;
    // Sends small writes at once instead of holding them back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    // A non-blocking connect normally reports EINPROGRESS, and the socket becomes writable when
    // the attempt has ended.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) {
        last = Error{"dial tcp " + host + ":" + ps + ": i/o timeout", ETIMEDOUT};
        continue;
      }
      // Writable does not mean connected: SO_ERROR holds the outcome, which is copied to errno for
      // the shared failure branch below.
      int err = 0;
      socklen_t el = sizeof(err);
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last = SysError("dial tcp", host + ":" + ps, errno);
      continue;
    }
    // release hands the descriptor over to the stream, which owns it from here on.
    return std::make_unique<FdStream>(sock->release());
  }
  return tl::unexpected(last);
}

Result<std::unique_ptr<FdStream>> DialUnix(const std::string& path) {
  sockaddr_un a{};
  // The >= keeps room for the terminating zero, which the zeroed structure already supplies.
  if (path.size() >= sizeof(a.sun_path)) return Errf("dial unix {}: path too long", path);
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  auto sock = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC);
  if (!sock) return SysErr("dial unix", path, sock.error().code);
  // This socket is still blocking, so connect finishes or fails here; the FdStream constructor
  // makes it non-blocking afterwards.
  if (::connect(sock->get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return SysErr("dial unix", path, errno);
  return std::make_unique<FdStream>(sock->release());
}

FdListener::~FdListener() = default;

// Takes a numeric IPv4 address only, as inet_pton resolves no names. Port 0 lets the system pick a
// free port, which Port then reports.
Result<std::unique_ptr<FdListener>> FdListener::ListenTCP(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return Errf("listen tcp {}: bad address", host);
  auto sock = SocketFd(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!sock) return SysErr("listen tcp", host, sock.error().code);
  const int fd = sock->get();
  int one = 1;
  // Allows binding again soon after a restart, while old connections on the port are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 128) != 0) {
    return SysErr("listen tcp", host + ":" + std::to_string(port), errno);
  }
  return std::unique_ptr<FdListener>(new FdListener(sock->release()));
}

// The listening socket is blocking, so a waiting thread sits in accept4 until a connection arrives
// or Close shuts the socket down.
Result<std::unique_ptr<FdStream>> FdListener::Accept() {
  for (;;) {
    if (closed_.load()) return tl::unexpected(ClosedError());
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      return std::make_unique<FdStream>(fd);
    }
    // ECONNABORTED concerns one connection that went away before it was accepted; the listener
    // itself still works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // Checked again because the shutdown in Close makes accept4 fail, and callers should see the
    // closed error rather than the raw one.
    if (closed_.load()) return tl::unexpected(ClosedError());
    return SysErr("accept", "", errno);
  }
}

void FdListener::Close() {
  // The descriptor is kept until destruction, so a thread still in Accept cannot meet a reused
  // number.
  if (!closed_.exchange(true)) ::shutdown(fd_.get(), SHUT_RDWR);
}

int FdListener::Port() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

std::string FdListener::Addr() const { return SockName(fd_.get(), false); }

}  // namespace zorvane::tavlo::rw
