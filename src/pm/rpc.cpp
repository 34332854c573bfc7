/*
 * Carries the master's operations over a Unix socket, with a server that runs a handler per call
 * and a client that matches replies by Seq. Call goes through Send to ServeConn, which starts a
 * task for each CallFrame; the task's ReplyFrame comes back through Wait. Because tasks run side
 * by side, replies may arrive in a different order from their calls. On shutdown, reading stops
 * first, then running calls finish, then the descriptors close.
 */
#include "pm/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/tasks.h"
#include "tavlo/rw/rw.h"

namespace zorvane::pm {

namespace {

const logging::Module kLog{"pm"};

// One call and its reply on the socket.
struct CallFrame {
  uint64_t Seq = 0;
  std::string Method;
  MsgpackValue Arg;
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Seq", "Seq", &CallFrame::Seq, kCompactInt),
                           Field("Method", "Method", &CallFrame::Method),
                           Field("Arg", "Arg", &CallFrame::Arg));
  }
};
struct ReplyFrame {
  uint64_t Seq = 0;
  std::string Error;
  MsgpackValue Reply;  // nil with an error
  static constexpr bool kLenientDecode = true;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Seq", "Seq", &ReplyFrame::Seq, kCompactInt),
                           Field("Error", "Error", &ReplyFrame::Error),
                           Field("Reply", "Reply", &ReplyFrame::Reply));
  }
};

Result<> WriteFrame(tavlo::rw::Writer& w, std::string_view payload) {
  return tavlo::rw::WriteBytes(w, std::optional<std::string_view>(payload));
}

// An empty optional at a clean end of stream; "no value" reads as an empty message.
Result<std::optional<std::string>> ReadFrame(tavlo::rw::Reader& r) {
  auto b = tavlo::rw::ReadBytesAlt(r);
  if (!b) {
    // A clean end is kept apart from a read error so that Wait can report a closed connection in
    // its own words.
    if (IsEOF(b.error())) return std::optional<std::string>{};
    return tl::unexpected(b.error());
  }
  if (!*b) return std::optional<std::string>(std::string());
  return std::optional<std::string>(std::string((*b)->data(), (*b)->size()));
}

}  // namespace

// ---- server ----

struct RpcServer::Conn {
  std::unique_ptr<tavlo::rw::FdStream> stream;
  std::mutex write_mu;
  TaskGroup calls;  // a finished call's thread is joined when a later one starts
};

RpcServer::RpcServer(Handler h) : handler_(std::move(h)) {}

RpcServer::~RpcServer() { Close(); }

Result<> RpcServer::Listen(const std::string& path) {
  auto server = SocketServer::ListenUnix(path);
  ZTRY(server);
  server_ = std::move(*server);
  server_->on_refused = [](uid_t uid) { ZLOG_WARN(kLog, "refused connection from uid {}", uid); };
  server_->Serve([this](int fd) {
    auto c = std::make_shared<Conn>();
    c->stream = std::make_unique<tavlo::rw::FdStream>(fd);
    {
      // Joining the set and testing closing_ under one lock leaves no gap: either Close finds this
      // connection in conns_, or the flag is seen here.
      std::lock_guard lk(mu_);
      conns_.insert(c);
      if (closing_) ::shutdown(fd, SHUT_RD);  // accepted while Close ran
    }
    ServeConn(c);
  });
  return {};
}

// Reads calls until the stream ends, fails or holds a frame that doesn't decode, which drops the
// whole connection. Handlers run off this thread, so a slow call doesn't hold up reading the next
// one.
void RpcServer::ServeConn(std::shared_ptr<Conn> c) {
  for (;;) {
    auto frame = ReadFrame(*c->stream);
    if (!frame || !*frame) break;
    auto call = Unpack<CallFrame>(**frame);
    if (!call) {
      ZLOG_WARN(kLog, "bad call: {}", call.error().msg);
      break;
    }
    c->calls.Go([this, c, call = std::move(*call)] {
      Result<Packed> rep = handler_ ? handler_(call.Method, call.Arg.bytes) : Err("no handler");
      ReplyFrame out{call.Seq, rep ? std::string() : rep.error().msg, {rep ? *rep : Packed()}};
      // Taken after the handler returns, so calls run in parallel and only the writing is
      // serialized. Without it, frames of two replies could interleave.
      std::lock_guard wl(c->write_mu);
      (void)WriteFrame(*c->stream, Pack(out));  // a peer gone is seen by the read loop
    });
  }
  // Running calls still write to the stream, so they must end before it is closed below.
  c->calls.JoinAll();
  {
    // Out of the set before the descriptor closes: Close never shuts down a reused number.
    std::lock_guard lk(mu_);
    conns_.erase(c);
  }
  (void)c->stream->Close();  // connection over
}

void RpcServer::Close() {
  // A null server_ means Listen never succeeded or Close has already run, so the destructor may
  // follow an explicit Close.
  if (!server_) return;
  server_->Close();
  ::unlink(server_->address().c_str());
  {
    // Ends the connections' reads; their calls still answer.
    std::lock_guard lk(mu_);
    closing_ = true;
    for (const auto& c : conns_) ::shutdown(c->stream->fd(), SHUT_RD);
  }
  // Must run without mu_: each ServeConn takes that lock to leave conns_, and waiting for it while
  // holding the lock would deadlock.
  server_.reset();  // waits for every connection
}

RpcServer::Handler MasterHandler(Master& m) {
  // The handler keeps a reference to the master, which must therefore outlive it.
  return [&m](const std::string& method, const Packed& arg) -> Result<Packed> {
    // An argument that can't be decoded becomes an empty name, and the master's method decides
    // what to make of it.
    auto name = [&] { return Unpack<std::string>(arg).value_or(""); };
    auto done = [](Result<> r) -> Result<Packed> {
      ZTRY(r);
      return Pack(true);
    };
    if (method == kOpSave) return done(m.SaveProcs());
    if (method == kOpEnableBin) {
      auto b = Unpack<Bin>(arg);
      ZTRY(b);
      // The name becomes a folder under the pm folder.
      if (!ValidPathComponent(b->Name)) return Errf("invalid service name {:?}", b->Name);
      return done(m.EnableBin(*b));
    }
    if (method == kOpStart) return done(m.StartProcess(name()));
    if (method == kOpStop) return done(m.StopProcess(name()));
    if (method == kOpRestart) return done(m.RestartProcess(name()));
    if (method == kOpDelete) {
      // The table is saved only after a successful delete; a failed one returns its error first.
      auto r = m.DeleteProcess(name());
      ZTRY(r);
      return done(m.SaveProcs());
    }
    if (method == kOpMonitStatus) {
      ProcResponse pr;
      for (auto& row : m.MonitStatus()) pr.Procs.push_back({row.Name, row.Pid, row.Status});
      return Pack(pr);
    }
    if (method == kOpGetProcByName) return Pack(m.ProcInfo(name()));
    return Errf("rpc: can't find method {}", method);
  };
}

// ---- client ----

RpcClient::~RpcClient() = default;

RpcClient::RpcClient(RpcClient&& o) noexcept
    : stream_(std::move(o.stream_)), seq_(o.seq_), pending_(std::move(o.pending_)) {}

Result<RpcClient> RpcClient::Dial(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps room for the terminating NUL that the copy below includes.
  if (path.size() >= sizeof addr.sun_path) return Errf("dial unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto sock = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  ZTRY(sock);
  const int fd = sock->get();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e != EINPROGRESS && e != EAGAIN) return tl::unexpected(SysError("dial unix", path, e));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Errf("dial unix {}: i/o timeout", path);
    // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return tl::unexpected(SysError("dial unix", path, soerr));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Ownership of the descriptor passes to the client here; until then it stays with sock.
  return RpcClient(sock->release());
}

Result<uint64_t> RpcClient::Send(const std::string& method, const Packed& arg) {
  // Numbers start at 1 and are used up even when the write fails, so no Seq is reused on a
  // connection.
  uint64_t seq = ++seq_;
  ZTRY(WriteFrame(*stream_, Pack(CallFrame{seq, method, {arg}})));
  return seq;
}

// Looks in pending_ before reading, since an earlier Wait may have taken this reply off the
// socket. With calls 1 and 2 sent, Wait(2) may read reply 1 first and store it; Wait(1) then
// returns it without reading. The client has no lock, so threads sharing one must take turns.
Result<Packed> RpcClient::Wait(uint64_t seq) {
  for (;;) {
    if (auto it = pending_.find(seq); it != pending_.end()) {
      auto [err, rep] = std::move(it->second);
      pending_.erase(it);
      if (!err.empty()) return Err(err);
      return rep;
    }
    auto frame = ReadFrame(*stream_);
    ZTRY(frame);
    if (!*frame) return Err("connection is shut down");
    auto reply = Unpack<ReplyFrame>(**frame);
    ZTRY(reply);
    pending_[reply->Seq] = {std::move(reply->Error), std::move(reply->Reply.bytes)};
  }
}

Result<Packed> RpcClient::Call(const std::string& method, const Packed& arg) {
  auto seq = Send(method, arg);
  ZTRY(seq);
  return Wait(*seq);
}

}  // namespace zorvane::pm
