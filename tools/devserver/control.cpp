/*
 * Carries operator commands over a Unix socket, with both ends of the conversation here. On the
 * client side, CallControl and OpenLogin go through Ask, which checks who runs the server before
 * it sends anything. On the server side, an accept thread starts one task per connection; Serve
 * reads a single request and either answers it through Answer or, for a login, joins the
 * connection to the box's stream in Relay. Open connections are kept in a set under mu_, so that
 * the destructor can close them and end tasks that are blocked on them.
 */
#include "devserver/control.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>

#include <fmt/format.h>

#include "common/fileutil.h"
#include "common/strutil.h"
#include "common/socketserver.h"
#include "tavlo/rw/object.h"

namespace zorvane::devserver {

using namespace std::chrono_literals;
using tavlo::mux::Conn;

namespace {

constexpr auto kRequestTimeout = 10s;
// Once one direction of a terminal has ended, how long the other may take to end too.
constexpr auto kRelayLinger = 10s;

// One direction of a terminal, until its source ends; then the destination's writing ends,
// so that its peer reads everything before the end. A destination that fails is drained:
// closing on it would fail the source's next write, and a peer whose write fails drops what
// it had not read yet (the terminal's last output).
void Pump(const Conn& from, const Conn& to) {
  char buf[32 * 1024];
  bool writing = true;
  for (;;) {
    auto n = from->Read(buf, sizeof buf);
    if (!n) break;
    // After a failed write the loop goes on reading and throws the data away until the source
    // ends.
    if (writing && !to->Write(buf, *n)) writing = false;
  }
  (void)to->CloseWrite();
}

// On success the caller owns an open connection and res holds the answer. An error reported by the
// server closes the connection and comes back as this call's error.
Result<Conn> Ask(const std::string& path, const controlReq& q, controlRes& res) {
  auto s = tavlo::rw::DialUnix(path);
  if (!s) return WrapErr(s.error(), "no zorvane-devserver on {}: {}", path);
  auto uid = PeerUid((*s)->fd());
  if (!uid) return WrapErr(uid.error(), "no zorvane-devserver on {}: {}", path);
  if (!TrustedUid(*uid)) return Errf("refusing the server on {}: it runs as uid {}, neither this user nor root", path, *uid);
  Conn c(std::move(*s));
  Result<> r = tavlo::rw::WriteObject(*c, q);
  if (r) r = tavlo::rw::ReadMsgpackObject(*c, res);
  if (!r) {
    (void)c->Close();
    return tl::unexpected(r.error());
  }
  if (!res.Error.empty()) {
    (void)c->Close();
    return Err(res.Error);
  }
  return c;
}

}  // namespace

std::string DefaultControlDir() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  // su and sudo may pass on the invoking user's folder: only our own is used.
  if (run && *run && CheckOwnerOnlyDir(run)) return run;
  const char* tmp = std::getenv("TMPDIR");
  // The effective uid in the name gives each user a separate folder under the shared one.
  return JoinPath(tmp && *tmp ? tmp : "/tmp", fmt::format("zorvane-devserver-{}", ::geteuid()));
}

std::string DefaultControlPath() { return JoinPath(DefaultControlDir(), "zorvane-devserver.sock"); }

ControlServer::ControlServer(MgmtServer& server, std::function<void(const std::string&)> print)
    : server_(server), print_(std::move(print)) {}

// The order matters. Closing the acceptor ends the accept loop, and after its join nothing new
// enters open_ or tasks_. Closing the connections then wakes the tasks. mu_ must be free again
// before JoinAll, because each task takes it to erase its connection.
ControlServer::~ControlServer() {
  if (acceptor_) (void)acceptor_->Close();
  if (accept_.joinable()) accept_.join();
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& c : open_) (void)c->Close();
  }
  tasks_.JoinAll();
  if (!path_.empty()) (void)RemoveFile(path_);
}

Result<> ControlServer::Listen(const std::string& path) {
  if (auto probe = tavlo::rw::DialUnix(path)) {
    (void)(*probe)->Close();
    return Errf("another zorvane-devserver answers on {}", path);
  }
  auto acc = tavlo::UnixListener(path).Listen();
  ZTRY(acc);
  acceptor_ = *acc;
  // Set only once listening has succeeded, so a failed Listen never makes the destructor remove
  // another server's socket.
  path_ = path;
  accept_ = std::thread([this] {
    for (;;) {
      auto c = acceptor_->Accept();
      if (!c) return;
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Inserted before the task starts, so the task's erase cannot come first and leave a
        // finished connection in the set.
        open_.insert(*c);
      }
      tasks_.Go([this, c = *c] {
        Serve(c);
        std::lock_guard<std::mutex> lk(mu_);
        open_.erase(c);
      });
    }
  });
  return {};
}

void ControlServer::Serve(Conn c) {
  controlReq q;
  c->SetReadDeadline(tavlo::rw::Clock::now() + kRequestTimeout);
  if (!tavlo::rw::ReadMsgpackObject(*c, q)) {
    (void)c->Close();
    return;
  }
  // The time limit covers the request only; a terminal may sit idle for as long as the operator
  // likes.
  c->SetReadDeadline(tavlo::rw::kNoDeadline);
  if (q.Command == "login") {
    auto box = server_.Login("operator", "", q.Box);
    controlRes res;
    if (!box) res.Error = box.error().msg;
    print_(fmt::format("operator login box={}{}", q.Box, box ? "" : " error=" + Quote(res.Error)));
    // The write comes first in the condition, so a failed login still sends its error before the
    // connection closes. If the write fails, the box's stream is closed too.
    if (!tavlo::rw::WriteObject(*c, res) || !box) {
      (void)c->Close();
      if (box) (void)(*box)->Close();
      return;
    }
    Relay(c, *box);
    print_(fmt::format("operator logout box={}", q.Box));
    return;
  }
  controlRes res = Answer(q);
  (void)tavlo::rw::WriteObject(*c, res);
  (void)c->Close();
}

controlRes ControlServer::Answer(const controlReq& q) {
  controlRes res;
  if (q.Command == "boxes") {
    res.Boxes = server_.Boxes();
    return res;
  }
  if (q.Command == "trigger") {
    auto r = server_.Trigger(q.Input, false, q.Box, agent_deadline);
    if (r) res.Output = *r;
    else res.Error = r.error().msg;
  } else if (q.Command == "exec") {
    auto r = server_.Exec(q.Input, q.Box, agent_deadline);
    if (r) {
      // An exec can return output and an error together, so both are passed on.
      res.Output = r->Result;
      res.Error = r->Error;
    } else {
      res.Error = r.error().msg;
    }
  } else {
    res.Error = "unknown command " + Quote(q.Command);
    return res;
  }
  print_(fmt::format("operator {} box={} input={} {}", q.Command, q.Box, Quote(q.Input),
                     res.Error.empty() ? "ok" : "error=" + Quote(res.Error)));
  return res;
}

void ControlServer::Relay(Conn op, Conn box) {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  auto pump = [&](const Conn& from, const Conn& to) {
    Pump(from, to);
    std::lock_guard<std::mutex> lk(mu);
    ++ended;
    cv.notify_all();
  };
  std::thread to_box([&] { pump(op, box); });
  std::thread to_op([&] { pump(box, op); });
  {
    std::unique_lock<std::mutex> lk(mu);
    // The wait for the first direction has no limit, the wait for the second lasts 10 s at most.
    // Closing both connections then unblocks a pump that is still running, and the joins keep the
    // locals alive until both are done with them.
    cv.wait(lk, [&] { return ended > 0; });
    cv.wait_for(lk, kRelayLinger, [&] { return ended == 2; });
  }
  (void)op->Close();
  (void)box->Close();
  to_box.join();
  to_op.join();
}

Result<controlRes> CallControl(const std::string& path, const controlReq& q) {
  controlRes res;
  auto c = Ask(path, q, res);
  ZTRY(c);
  (void)(*c)->Close();
  return res;
}

Result<Conn> OpenLogin(const std::string& path, const std::string& box) {
  controlRes res;
  return Ask(path, controlReq{"login", box, ""}, res);
}

}  // namespace zorvane::devserver
