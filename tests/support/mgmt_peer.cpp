/*
 * Plays the management server for connecting agents. An accept thread takes connections, a task
 * per connection reads the identity and metadata and starts a yamux session, and a task per stream
 * reads one request, records it and answers from a hook or from in-memory state. In the other
 * direction, Open starts a stream to the connected agent, and Exec, Login and Trigger use it to
 * call the agent's services. The mutex mu_ guards the records, hooks and state shared by these
 * threads, and cv_ wakes the waiting methods when a request or session arrives.
 */
#include "support/mgmt_peer.h"

#include "config/codec.h"
#include "rpc/call.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/login/login.h"
#include "rpc/register/register.h"
#include "rpc/serverlist/serverlist.h"
#include "rpc/state/state.h"
#include "tavlo/apps/trigger/trigger.h"

namespace zorvane::testpeer {

using namespace std::chrono_literals;
using tavlo::Conn;

namespace {

// Turns the hash that opens a stream back into a service name; a stream with a hash not listed
// here is closed unrecorded.
const std::map<uint32_t, std::string>& Services() {
  static const std::map<uint32_t, std::string> m = {
      {tavlo::HashIndicator("deviceconfig"), "deviceconfig"},
      {tavlo::HashIndicator("register"), "register"},
      {tavlo::HashIndicator("state"), "state"},
      {tavlo::HashIndicator("serverlist"), "serverlist"},
  };
  return m;
}

// Methods whose request is the method frame alone.
bool HasNoRequest(const std::string& service, const std::string& method) {
  // Reading a body for these would block, because the caller sends nothing more and waits for its
  // reply.
  return (service == "deviceconfig" && method == "Names") ||
         (service == "serverlist" && (method == "List" || method == "Ping"));
}

template <class T>
T DecodeBody(const Request& r) {
  // Decoding errors are dropped, so a reply is still built from whatever fields were filled.
  T v{};
  if (r.body) (void)tavlo::DecodeMsgpack(*r.body, v);
  return v;
}

}  // namespace

MgmtPeer::MgmtPeer() {
  // Port 0 lets the kernel choose. If listening fails, listener_ stays empty, Port returns 0 and
  // the accept thread ends at once.
  auto l = tavlo::FdListener::ListenTCP("127.0.0.1", 0);
  if (l) listener_ = std::move(*l);
  accept_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: closing the listener lets the accept thread end, closing the sessions ends
// their stream loops, and JoinAll then waits for tasks that still use this object.
MgmtPeer::~MgmtPeer() {
  if (listener_) listener_->Close();
  accept_.join();
  std::vector<std::shared_ptr<tavlo::yamux::Session>> sessions;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Copied so that Close runs without mu_, which a task may need in order to finish.
    sessions = sessions_;
    held_.clear();
  }
  for (auto& s : sessions) (void)s->Close();
  tasks_.JoinAll();
}

int MgmtPeer::Port() const { return listener_ ? listener_->Port() : 0; }

std::shared_ptr<tavlo::Dialer> MgmtPeer::Dialer() const {
  int port = Port();
  // Captures the port by value, so the dialer does not depend on this object's lifetime.
  return std::make_shared<tavlo::funcDialer>([port]() -> Result<Conn> {
    auto c = tavlo::DialTCP("127.0.0.1", port, 5000ms);
    if (!c) return tl::unexpected(c.error());
    return Conn(std::move(*c));
  });
}

void MgmtPeer::AcceptLoop() {
  if (!listener_) return;
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    Conn conn(std::move(*c));
    tasks_.Go([this, conn] {
      tavlo::Identity id;
      std::map<std::string, std::string> md;
      // Both objects precede the yamux traffic on the same connection, so they must be read in
      // this order before the session takes it over.
      if (!tavlo::ReadMsgpackObject(*conn, id) || !tavlo::ReadMsgpackObject(*conn, md)) {
        (void)conn->Close();
        return;
      }
      auto s = tavlo::yamux::Session::Server(conn, tavlo::yamux::AgentServerConfig());
      if (!s) return;
      {
        // The three lists grow together under one lock, so equal indexes belong to the same
        // connection.
        std::lock_guard<std::mutex> lk(mu_);
        identities_.push_back(id);
        metadata_.push_back(md);
        sessions_.push_back(*s);
        cv_.notify_all();
      }
      ServeSession(*s);
    });
  }
}

void MgmtPeer::ServeSession(std::shared_ptr<tavlo::yamux::Session> s) {
  for (;;) {
    auto st = s->AcceptStream();
    if (!st) return;
    Conn c = *st;
    tasks_.Go([this, c] { ServeStream(c); });
  }
}

void MgmtPeer::ServeStream(Conn c) {
  auto ind = tavlo::ReadUint32Alt(*c);
  // A failed read is treated like an unknown service.
  auto it = ind ? Services().find(*ind) : Services().end();
  if (it == Services().end()) {
    (void)c->Close();
    return;
  }
  Request req{it->second, "", std::nullopt};
  auto method = tavlo::ReadStringAlt(*c);
  if (!method) {
    (void)c->Close();
    return;
  }
  req.method = *method;
  if (!HasNoRequest(req.service, req.method)) {
    auto body = tavlo::ReadBytesAlt(*c);
    // The first test catches a failed read, the second a byte string sent as absent; neither
    // request is recorded.
    if (!body || !*body) {
      (void)c->Close();
      return;
    }
    req.body = std::string((*body)->data(), (*body)->size());
  }
  Hook hook;
  {
    // The request is recorded before its reply exists, so WaitRequests may return while the caller
    // is still waiting. The hook is copied out and runs without the lock, so it can call this
    // object's methods.
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(req);
    cv_.notify_all();
    if (auto h = hooks_.find(req.service + "/" + req.method); h != hooks_.end()) hook = h->second;
  }
  // Only DefaultReply can set this; a hook on register/REGISTER therefore has its stream closed
  // after the reply.
  bool keep_open = false;
  std::vector<std::string> frames = hook ? hook(req) : DefaultReply(req, keep_open);
  for (const auto& f : frames) {
    if (!tavlo::WriteBytes(*c, std::optional<std::string_view>(f))) break;
  }
  if (keep_open) {
    std::lock_guard<std::mutex> lk(mu_);
    // Keeps the registration stream open until the destructor clears held_.
    held_.push_back(c);
    return;
  }
  (void)c->Close();
}

// Builds the reply while holding mu_ throughout, so each request sees and changes the state as one
// step. An unknown method yields no frames, and its stream closes without an answer.
std::vector<std::string> MgmtPeer::DefaultReply(const Request& r, bool& keep_open) {
  namespace dc = rpc::deviceconfig;
  std::lock_guard<std::mutex> lk(mu_);
  const std::string key = r.service + "/" + r.method;
  if (key == "deviceconfig/Content") {
    auto q = DecodeBody<dc::contentReq>(r);
    dc::contentRes res;
    if (auto c = configs_.find(q.Name); c != configs_.end()) {
      res.Content = config::EncodeJSON(c->second);
    } else {
      res.Res.Error = "device not found";
    }
    return {Encode(res)};
  }
  if (key == "deviceconfig/SetTag") {
    auto q = DecodeBody<dc::setTagReq>(r);
    tags_[q.Name][q.Key] = q.Value;
    return {Encode(rpc::ServerRes{})};
  }
  if (key == "deviceconfig/Apply") {
    auto q = DecodeBody<dc::applyReq>(r);
    configs_[q.Content.ID] = q.Content;
    return {Encode(rpc::ServerRes{})};
  }
  if (key == "register/REGISTER") {
    auto q = DecodeBody<rpc::reg::registerReq>(r);
    rpc::reg::registerRes res;
    // insert tells whether the ID is new: the first REGISTER gets the stored configuration, if
    // there is one, and a repeat gets the error. The stream is held open in both cases.
    if (!registered_.insert(q.ID).second) {
      res.Err = rpc::reg::ErrorDeviceRegistered;
    } else if (auto c = configs_.find(q.ID); c != configs_.end()) {
      res.Config = c->second;
    }
    keep_open = true;
    return {Encode(res)};
  }
  if (key == "state/SetState") {
    auto q = DecodeBody<rpc::state::setStateReq>(r);
    states_[q.Name][q.Key] = q.Value;
    return {Encode(rpc::ServerRes{})};
  }
  if (key == "serverlist/List") {
    rpc::serverlist::ListRes res;
    res.ServerList = servers_;
    return {Encode(res)};
  }
  if (key == "serverlist/Ping") return {Encode(rpc::ServerRes{})};
  return {};
}

void MgmtPeer::On(const std::string& service, const std::string& method, Hook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hooks_[service + "/" + method] = std::move(hook);
}

std::vector<Request> MgmtPeer::Requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

bool MgmtPeer::WaitRequests(const std::string& service, const std::string& method, size_t n,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Counts the whole log, including requests from before the call: with n = 2 and one match
  // already logged, it waits for one more.
  return cv_.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto& r : requests_) k += (r.service == service && r.method == method);
    return k >= n;
  });
}

// Waits for the newest session to be open. On time-out it still returns the newest one, even if
// closed, or null if none was ever made.
std::shared_ptr<tavlo::yamux::Session> MgmtPeer::WaitSession(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return !sessions_.empty() && !sessions_.back()->IsClosed(); });
  return sessions_.empty() ? nullptr : sessions_.back();
}

std::vector<tavlo::Identity> MgmtPeer::Identities() {
  std::lock_guard<std::mutex> lk(mu_);
  return identities_;
}

std::vector<std::map<std::string, std::string>> MgmtPeer::Metadata() {
  std::lock_guard<std::mutex> lk(mu_);
  return metadata_;
}

void MgmtPeer::SetConfig(const config::DeviceConfig& c) {
  std::lock_guard<std::mutex> lk(mu_);
  configs_[c.ID] = c;
}

void MgmtPeer::SetServerList(std::vector<config::Server> list) {
  std::lock_guard<std::mutex> lk(mu_);
  servers_ = std::move(list);
}

std::map<std::string, std::string> MgmtPeer::Tags(const std::string& device) {
  std::lock_guard<std::mutex> lk(mu_);
  // Indexing adds an empty entry for an unknown device, so the caller gets an empty map.
  return tags_[device];
}

std::map<std::string, std::string> MgmtPeer::States(const std::string& device) {
  std::lock_guard<std::mutex> lk(mu_);
  return states_[device];
}

// The service hash must be the first thing on the stream, as it selects the handler at the other
// end.
Result<Conn> MgmtPeer::Open(const std::string& service) {
  auto s = WaitSession(10s);
  if (!s) return Err(tavlo::kErrSessionNotReadyText);
  auto st = s->OpenStream();
  if (!st) return tl::unexpected(st.error());
  return tavlo::WriteIndicator(Conn(*st), tavlo::HashIndicator(service));
}

Result<rpc::exec::execRes> MgmtPeer::Exec(const std::string& cmd) {
  auto c = Open("exec");
  if (!c) return tl::unexpected(c.error());
  rpc::exec::execRes res;
  auto r = tavlo::WriteObject(**c, rpc::exec::execReq{"peer", cmd});
  // A failed write skips the read, and the stream is closed either way before the error is
  // returned.
  if (r) r = tavlo::ReadMsgpackObject(**c, res);
  (void)(*c)->Close();
  if (!r) return tl::unexpected(r.error());
  return res;
}

Result<Conn> MgmtPeer::Login(const std::string& user, const std::string& pwd) {
  auto c = Open("login");
  if (!c) return tl::unexpected(c.error());
  if (auto r = tavlo::WriteObject(**c, rpc::login::loginReq{user, pwd}); !r) {
    (void)(*c)->Close();
    return tl::unexpected(r.error());
  }
  // On success the stream stays open and passes to the caller, unlike in Exec and Trigger.
  return *c;
}

Result<std::string> MgmtPeer::Trigger(const std::string& input, bool async) {
  auto c = Open("trigger");
  if (!c) return tl::unexpected(c.error());
  // The method frame and its argument are joined in one buffer and sent with a single Write.
  std::string msg;
  (void)tavlo::AppendFrame(msg, std::string_view(tavlo::trigger::kMethodTrigger));
  (void)tavlo::AppendObject(msg, tavlo::trigger::triggerReq{input, async});
  tavlo::trigger::triggerRes res;
  auto w = (*c)->Write(msg.data(), msg.size());
  Result<> r = w ? tavlo::ReadMsgpackObject(**c, res) : Result<>(tl::unexpected(w.error()));
  (void)(*c)->Close();
  if (!r) return tl::unexpected(r.error());
  // Transport errors were returned above; this one is reported by the trigger service itself.
  if (!res.Error.empty()) return Err(res.Error);
  return res.Output;
}

}  // namespace zorvane::testpeer
