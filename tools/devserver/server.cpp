/*
 * Plays the management server for agents and keeps its state in memory. An accepted connection
 * passes Handshake, becomes a Peer with a yamux session, and then has each incoming stream
 * answered by ServeStream, through a hook if one is set and DefaultReply otherwise. In the other
 * direction Exec, Login and Trigger open streams to a box over that same session. The
 * configurations, tags, states, peers and request log are shared by all these threads under mu_,
 * and cv_ wakes the waiters when a peer or a request arrives. Reply helpers run with mu_ held;
 * hooks and callbacks run without it.
 */
#include "devserver/server.h"

#include <algorithm>

#include "common/strutil.h"
#include "common/codec.h"
#include "rpc/call.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/login/login.h"
#include "rpc/register/register.h"
#include "rpc/serverlist/serverlist.h"
#include "rpc/state/state.h"
#include "tavlo/apps/trigger/trigger.h"

namespace zorvane::devserver {

using namespace std::chrono_literals;
using tavlo::mux::Conn;

namespace {

// Each of the two handshake frames of a peer not yet trusted: an agent's identity and
// metadata take a few hundred bytes.
constexpr uint32_t kMaxHandshakeFrame = 64 * 1024;

// A stream names its service by a hash, so the hashes of the known names are computed once and
// looked up here. An indicator that is not in the map gets its stream closed.
const std::map<uint32_t, std::string>& Services() {
  static const std::map<uint32_t, std::string> m = {
      {tavlo::mux::HashIndicator("deviceconfig"), "deviceconfig"},
      {tavlo::mux::HashIndicator("register"), "register"},
      {tavlo::mux::HashIndicator("state"), "state"},
      {tavlo::mux::HashIndicator("serverlist"), "serverlist"},
  };
  return m;
}

// Methods whose request is the method frame alone.
bool HasNoRequest(const std::string& service, const std::string& method) {
  return (service == "deviceconfig" && method == "Names") ||
         (service == "serverlist" && (method == "List" || method == "Ping"));
}

// An empty error is the success answer, so Reply() acknowledges a request that returns no data.
std::string Reply(std::string error = "") { return MgmtServer::Encode(rpc::ServerRes{std::move(error)}); }

std::string NotSupported(const std::string& method) {
  return Reply("method " + method + " is not supported by this server");
}

// Zero or a negative duration leaves the stream without a deadline.
void SetDeadline(tavlo::rw::Stream& s, std::chrono::seconds d) {
  if (d.count() > 0) s.SetDeadline(tavlo::rw::Clock::now() + d);
}

}  // namespace

// One connected agent. Everything but held is filled in before the peer enters peers_ and is not
// changed afterwards, so those fields are read without the lock.
struct MgmtServer::Peer {
  std::shared_ptr<tavlo::yamux::Session> session;
  std::string box;
  std::string addr;
  std::string local;
  zorvane::Time since;
  std::map<std::string, std::string> metadata;
  std::vector<Conn> held;  // registration streams the server keeps open; guarded by mu_
};

// Close ends the accept loop and the sessions, which lets their tasks return; JoinAll then waits
// for them while the members they use still exist.
MgmtServer::~MgmtServer() {
  Close();
  tasks_.JoinAll();
}

// The listener goes first: closing it makes Accept fail, so the accept thread can be joined and no
// new handshake starts.
void MgmtServer::Close() {
  if (listener_) listener_->Close();
  if (accept_.joinable()) accept_.join();
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // closed_ is set under the same lock that copies the peers. A handshake still in progress is
    // therefore either in the copy and closed below, or sees closed_ and closes its own session.
    closed_ = true;
    peers = peers_;
  }
  for (auto& p : peers) (void)p->session->Close();
}

Result<> MgmtServer::Listen(const std::string& host, int port) {
  auto l = tavlo::rw::FdListener::ListenTCP(host, port);
  ZTRY(l);
  // Set before the thread starts, because AcceptLoop reads listener_ without a lock.
  listener_ = std::move(*l);
  accept_ = std::thread([this] { AcceptLoop(); });
  return {};
}

int MgmtServer::Port() const { return listener_ ? listener_->Port() : 0; }

// Gives a dialer to this server over loopback. The port is copied now, so call it after Listen;
// the dialer itself keeps no reference to the server.
std::shared_ptr<tavlo::mux::Dialer> MgmtServer::Dialer() const {
  int port = Port();
  return std::make_shared<tavlo::mux::funcDialer>([port]() -> Result<Conn> {
    auto c = tavlo::rw::DialTCP("127.0.0.1", port, 5000ms);
    ZTRY(c);
    return Conn(std::move(*c));
  });
}

// Ends at the first failed Accept, which is how Close stops it. Each handshake is a task of its
// own, so a silent peer does not hold up the next connection.
void MgmtServer::AcceptLoop() {
  for (;;) {
    auto c = listener_->Accept();
    if (!c) return;
    Conn conn(std::move(*c));
    tasks_.Go([this, conn] { Handshake(conn); });
  }
}

// Takes a connection from its first byte to the end of its session. The agent sends its identity
// and then its metadata, and only an agent with a valid identity gets a session; others are closed
// and reported as "refused".
void MgmtServer::Handshake(Conn conn) {
  tavlo::mux::Identity id;
  std::map<std::string, std::string> md;
  // Set once, so both frames together must arrive within handshake_timeout.
  conn->SetReadDeadline(tavlo::rw::Clock::now() + handshake_timeout);
  if (!tavlo::rw::ReadMsgpackObject(*conn, id, kMaxHandshakeFrame) ||
      !tavlo::rw::ReadMsgpackObject(*conn, md, kMaxHandshakeFrame)) {
    (void)conn->Close();
    return;
  }
  // Lifted again, as the session reads from this same connection for as long as it lives.
  conn->SetReadDeadline(tavlo::rw::kNoDeadline);
  auto peer = std::make_shared<Peer>();
  peer->addr = conn->RemoteAddr();
  peer->local = conn->LocalAddr();
  peer->since = Now();
  if (!id.IsAgent() || !id.IsValidAgent()) {
    (void)conn->Close();
    if (on_session) on_session("refused", BoxInfo{id.Name, peer->addr, peer->since, {}, {}});
    return;
  }
  peer->metadata = md;
  {
    std::lock_guard<std::mutex> lk(mu_);
    identities_.push_back(id);
    metadata_.push_back(std::move(md));
    // Both queues are filled and trimmed together, so entry i of Identities() and of Metadata()
    // belongs to the same handshake.
    if (identities_.size() > kKeptHandshakes) {
      identities_.pop_front();
      metadata_.pop_front();
    }
  }
  // The box id is the identity name without the agent prefix. This stays behind the identity
  // checks, since substr throws on a name shorter than the prefix.
  peer->box = id.Name.substr(std::string(tavlo::mux::IDENTITY_AGENT_NAME_PREFIX).size());
  auto s = tavlo::yamux::Session::Server(conn, tavlo::yamux::AgentServerConfig());
  if (!s) return;
  peer->session = *s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) {
      (void)peer->session->Close();
      return;
    }
    // The session is set before the peer is published, so code that finds a peer in peers_ can use
    // its session without a null check.
    peers_.push_back(peer);
    cv_.notify_all();
  }
  // Announced after the peer is listed, so the callback can already reach the box by its id.
  if (on_session) on_session("connected", InfoOf(*peer));
  ServeSession(peer);
}

// Accepts the agent's streams until the session fails or is closed, serving each in its own task
// so that a slow request does not block the others.
void MgmtServer::ServeSession(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    auto st = peer->session->AcceptStream();
    if (!st) break;
    Conn c = *st;
    tasks_.Go([this, peer, c] { ServeStream(peer, c); });
  }
  // Taken before the lock below, because InfoOf locks mu_ itself and the mutex is not recursive.
  BoxInfo info = InfoOf(*peer);
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Removed by pointer, not by box id: a box that has reconnected has a newer peer in the list,
    // and that one must stay.
    std::erase(peers_, peer);
    peer->held.clear();
  }
  (void)peer->session->Close();
  if (on_session) on_session("disconnected", info);
}

// Serves one request. The stream carries the service indicator, the method name and, for most
// methods, a request body; the answer frames follow and the stream is closed, except after a
// registration.
void MgmtServer::ServeStream(const std::shared_ptr<Peer>& peer, Conn c) {
  auto ind = tavlo::rw::ReadUint32Alt(*c);
  auto it = ind ? Services().find(*ind) : Services().end();
  if (it == Services().end()) {
    (void)c->Close();
    return;
  }
  Request req{it->second, "", std::nullopt, peer->box, peer->local};
  auto method = tavlo::rw::ReadStringAlt(*c);
  if (!method) {
    (void)c->Close();
    return;
  }
  req.method = *method;
  // These methods send no body, so reading one would wait for a frame that does not come.
  if (!HasNoRequest(req.service, req.method)) {
    auto body = tavlo::rw::ReadBytesAlt(*c);
    if (!body || !*body) {
      (void)c->Close();
      return;
    }
    req.body = std::string((*body)->data(), (*body)->size());
  }
  const std::string key = req.service + "/" + req.method;
  Hook hook;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The request is logged and counted before it is answered. The log keeps the newest
    // kKeptRequests entries, while counts_ is not reduced, so WaitRequests still counts those
    // dropped from the log.
    requests_.push_back(req);
    if (requests_.size() > kKeptRequests) requests_.pop_front();
    ++counts_[key];
    cv_.notify_all();
    // The hook is copied out so that it runs without mu_, and may call public methods that take
    // the lock.
    if (auto h = hooks_.find(key); h != hooks_.end()) hook = h->second;
  }
  if (on_request) on_request(req);
  bool keep_open = false;
  // A hook replaces the default answer completely: the default handler does not run, so its state
  // changes do not happen. An empty list closes the stream without an answer, and keep_open stays
  // false.
  std::vector<std::string> frames = hook ? hook(req) : DefaultReply(req, keep_open);
  for (const auto& f : frames) {
    if (!tavlo::rw::WriteBytes(*c, std::optional<std::string_view>(f))) break;
  }
  if (keep_open) {
    std::lock_guard<std::mutex> lk(mu_);
    // A peer whose session already ended no longer holds anything.
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end()) {
      peer->held.push_back(c);
      return;
    }
  }
  (void)c->Close();
}

// A device's own configuration wins over the default one, which is handed out as a copy carrying
// the device's id. mu_ must be held.
std::optional<config::DeviceConfig> MgmtServer::ConfigOf(const std::string& device) const {
  if (auto c = configs_.find(device); c != configs_.end()) return c->second;
  if (!default_config_) return std::nullopt;
  config::DeviceConfig c = *default_config_;
  c.ID = device;
  return c;
}

// Merges devices that registered, have a configuration or are connected now. The set removes
// duplicates and gives sorted names. mu_ must be held.
std::set<std::string> MgmtServer::KnownDevices() const {
  std::set<std::string> names = registered_;
  for (const auto& [id, c] : configs_) names.insert(id);
  for (const auto& p : peers_) names.insert(p->box);
  return names;
}

// Holds mu_ for the whole answer, so a request sees and changes the state in one step. The helpers
// it calls must therefore not lock mu_ themselves.
std::vector<std::string> MgmtServer::DefaultReply(const Request& r, bool& keep_open) {
  std::lock_guard<std::mutex> lk(mu_);
  if (r.service == "deviceconfig") return DeviceConfigReply(r);
  if (r.service == "state") return StateReply(r);
  if (r.service == "serverlist") return ServerListReply(r);
  return RegisterReply(r, keep_open);
}

std::vector<std::string> MgmtServer::RegisterReply(const Request& r, bool& keep_open) {
  if (r.method != "REGISTER") return {};
  auto q = r.Decode<rpc::reg::registerReq>();
  rpc::reg::registerRes res;
  // insert tests and records the id in one step: the first registration gets the configuration,
  // and a repeated one gets the "registered" error.
  if (!registered_.insert(q.ID).second) {
    res.Err = rpc::reg::ErrorDeviceRegistered;
  } else {
    res.Config = ConfigOf(q.ID);
  }
  // Set for the error answer too, so a refused registration also leaves its stream open until the
  // session ends.
  keep_open = true;
  return {Encode(res)};
}

std::vector<std::string> MgmtServer::DeviceConfigReply(const Request& r) {
  namespace dc = rpc::deviceconfig;
  const std::string& m = r.method;
  if (m == "Content") {
    auto q = r.Decode<dc::contentReq>();
    dc::contentRes res;
    if (auto c = ConfigOf(q.Name)) {
      res.Content = EncodeJSON(*c);
    } else {
      res.Res.Error = "device not found";
    }
    return {Encode(res)};
  }
  if (m == "SetTag") {
    auto q = r.Decode<dc::setTagReq>();
    tags_[q.Name][q.Key] = q.Value;
    return {Reply()};
  }
  if (m == "DelTag") {
    auto q = r.Decode<dc::delTagReq>();
    tags_[q.Name].erase(q.Key);
    return {Reply()};
  }
  if (m == "GetTag") {
    auto q = r.Decode<dc::getTagReq>();
    dc::getTagRes res;
    const auto& t = tags_[q.Name];
    // OK tells a tag with an empty value from one that is not set.
    if (auto it = t.find(q.Key); it != t.end()) {
      res.Value = it->second;
      res.OK = true;
    }
    return {Encode(res)};
  }
  if (m == "GetTags") {
    auto q = r.Decode<dc::getTagsReq>();
    dc::getTagsRes res;
    for (const auto& [k, v] : tags_[q.Name]) res.Tags[k] = v;
    return {Encode(res)};
  }
  if (m == "Apply") {
    auto q = r.Decode<dc::applyReq>();
    // Stored under the id inside the content, replacing any earlier configuration; from then on
    // the default no longer applies to that device.
    configs_[q.Content.ID] = q.Content;
    return {Reply()};
  }
  if (m == "Delete") {
    auto q = r.Decode<dc::deleteReq>();
    configs_.erase(q.Name);
    tags_.erase(q.Name);
    return {Reply()};
  }
  if (m == "Names" || m == "Select") {
    auto q = r.Decode<rpc::CommonFilterParams>();
    // Refused instead of ignored, since ignoring a filter would return more devices than were
    // asked for.
    if (!q.Tags.empty() || !q.Configs.empty()) {
      return {Encode(dc::selectRes{{"tag and configuration filters are not supported by this server"}, {}})};
    }
    dc::namesRes res;
    // An empty id list selects every known device. Otherwise the answer is the intersection, so
    // unknown ids drop out without an error.
    std::set<std::string> only(q.DeviceIds.begin(), q.DeviceIds.end());
    for (const auto& n : KnownDevices()) {
      if (only.empty() || only.count(n)) res.Names.push_back(n);
    }
    return {Encode(res)};
  }
  if (m == "SelectTags") {
    rpc::SelectRet end;
    // SelectTags answers with typed frames, so the refusal is sent as the closing "select_end"
    // frame rather than as a plain reply.
    end.Type = "select_end";
    end.Res.Error = "method SelectTags is not supported by this server";
    return {Encode(end)};
  }
  return {NotSupported(m)};  // ListAndExec, UpdateMany and unknown methods
}

std::vector<std::string> MgmtServer::StateReply(const Request& r) {
  namespace st = rpc::state;
  const std::string& m = r.method;
  if (m == "SetState") {
    auto q = r.Decode<st::setStateReq>();
    // Kept as the raw text that was sent; it is decoded only when a query or the client's listing
    // needs it.
    states_[q.Name][q.Key] = q.Value;
    return {Reply()};
  }
  if (m == "DelState") {
    auto q = r.Decode<st::delStateReq>();
    states_[q.Name].erase(q.Key);
    return {Reply()};
  }
  if (m == "Delete") {
    states_.erase(r.Decode<st::deleteReq>().Name);
    return {Reply()};
  }
  // Stored reports that do not decode are left out of the answers.
  auto results = [&](const std::string& device) {
    st::ResultMap out;
    for (const auto& [k, v] : states_[device]) {
      if (auto cr = DecodeJSON<config::ConfigResult>(v)) out[k] = *cr;
    }
    return out;
  };
  if (m == "QueryState") {
    auto q = r.Decode<st::queryStateReq>();
    st::queryStateRes res;
    auto all = results(q.DeviceID);
    // A configuration without a decodable report leaves Result unset, which is not an error.
    if (auto it = all.find(q.Config); it != all.end()) res.Result = it->second;
    return {Encode(res)};
  }
  if (m == "QueryStates") {
    st::queryStatesRes res;
    res.Results = results(r.Decode<st::queryStatesReq>().DeviceID);
    return {Encode(res)};
  }
  if (m == "QueryStateOfAll") {
    auto q = r.Decode<st::queryStateOfAllReq>();
    st::queryStateOfAllRes res;
    if (!q.Expr.empty()) {
      res.Error = "state expressions are not supported by this server";
      return {Encode(res)};
    }
    std::vector<std::string> devices;
    for (const auto& [d, s] : states_) devices.push_back(d);
    for (const auto& d : devices) {
      auto all = results(d);
      // Devices that have no report for this configuration are left out of the answer.
      if (auto it = all.find(q.Config); it != all.end()) res.Results[d] = it->second;
    }
    return {Encode(res)};
  }
  return {NotSupported(m)};
}

std::vector<std::string> MgmtServer::ServerListReply(const Request& r) {
  namespace sl = rpc::serverlist;
  const std::string& m = r.method;
  if (m == "List") {
    sl::ListRes res;
    res.ServerList = servers_;
    return {Encode(res)};
  }
  if (m == "Set") {
    auto q = r.Decode<sl::SetServerReq>();
    // Erasing before appending keeps ids unique; a server that is set again moves to the end of
    // the list.
    std::erase_if(servers_, [&](const config::Server& s) { return s.ID == q.Server.ID; });
    servers_.push_back(q.Server);
    return {Reply()};
  }
  if (m == "Delete") {
    auto q = r.Decode<sl::DeleteReq>();
    std::erase_if(servers_, [&](const config::Server& s) { return s.ID == q.ID; });
    return {Reply()};
  }
  if (m == "Ping") return {Reply()};
  return {NotSupported(m)};
}

// Sets the hook for one service and method, replacing an earlier one. A request that has already
// copied its hook still runs the old one.
void MgmtServer::On(const std::string& service, const std::string& method, Hook hook) {
  std::lock_guard<std::mutex> lk(mu_);
  hooks_[service + "/" + method] = std::move(hook);
}

std::vector<Request> MgmtServer::Requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return {requests_.begin(), requests_.end()};
}

// True once n such requests have arrived since the server was created, earlier ones included;
// false when the timeout passes first.
bool MgmtServer::WaitRequests(const std::string& service, const std::string& method, size_t n,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  const std::string key = service + "/" + method;
  return cv_.wait_for(lk, timeout, [&] { return counts_[key] >= n; });
}

std::shared_ptr<tavlo::yamux::Session> MgmtServer::WaitSession(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // Looks at the latest peer only. With no peer at the timeout the result is null.
  cv_.wait_for(lk, timeout, [&] { return !peers_.empty() && !peers_.back()->session->IsClosed(); });
  return peers_.empty() ? nullptr : peers_.back()->session;
}

std::vector<tavlo::mux::Identity> MgmtServer::Identities() {
  std::lock_guard<std::mutex> lk(mu_);
  return {identities_.begin(), identities_.end()};
}

std::vector<std::map<std::string, std::string>> MgmtServer::Metadata() {
  std::lock_guard<std::mutex> lk(mu_);
  return {metadata_.begin(), metadata_.end()};
}

// Locks mu_ for the states, so it must not be called with the lock held.
BoxInfo MgmtServer::InfoOf(const Peer& p) const {
  BoxInfo b{p.box, p.addr, p.since, {}, {}};
  for (const auto& [k, v] : p.metadata) b.Metadata[k] = v;
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = states_.find(p.box); it != states_.end()) {
    for (const auto& [k, v] : it->second) b.States[k] = v;
  }
  return b;
}

std::vector<BoxInfo> MgmtServer::Boxes() {
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The pointers are copied because InfoOf takes the lock for each peer; a peer that leaves
    // meanwhile stays valid through its shared_ptr.
    peers = peers_;
  }
  std::vector<BoxInfo> out;
  for (const auto& p : peers) out.push_back(InfoOf(*p));
  return out;
}

void MgmtServer::SetConfig(const config::DeviceConfig& c) {
  std::lock_guard<std::mutex> lk(mu_);
  configs_[c.ID] = c;
}

void MgmtServer::SetDefaultConfig(std::optional<config::DeviceConfig> c) {
  std::lock_guard<std::mutex> lk(mu_);
  default_config_ = std::move(c);
}

void MgmtServer::SetServerList(std::vector<config::Server> list) {
  std::lock_guard<std::mutex> lk(mu_);
  servers_ = std::move(list);
}

std::map<std::string, std::string> MgmtServer::Tags(const std::string& device) {
  std::lock_guard<std::mutex> lk(mu_);
  return tags_[device];
}

std::map<std::string, std::string> MgmtServer::States(const std::string& device) {
  std::lock_guard<std::mutex> lk(mu_);
  return states_[device];
}

// Opens a stream to a box and writes the service indicator. An empty box means the latest session,
// waited for up to 10 s, while a named box must be connected already.
Result<Conn> MgmtServer::Open(const std::string& service, const std::string& box) {
  std::shared_ptr<tavlo::yamux::Session> s;
  if (box.empty()) {
    s = WaitSession(10s);
    if (!s) return Err(tavlo::mux::kErrSessionNotReadyText);
  } else {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : peers_) {
      // New peers are appended, so the last match is the newest connection.
      if (p->box == box) s = p->session;  // the latest session of the box wins
    }
    if (!s) return Errf("box {} is not connected", box);
  }
  auto st = s->OpenStream();
  ZTRY(st);
  return tavlo::mux::WriteIndicator(Conn(*st), tavlo::mux::HashIndicator(service));
}

Result<rpc::exec::execRes> MgmtServer::Exec(const std::string& cmd, const std::string& box,
                                            std::chrono::seconds deadline) {
  auto c = Open("exec", box);
  ZTRY(c);
  // Covers both sending the command and waiting for its result.
  SetDeadline(**c, deadline);
  rpc::exec::execRes res;
  auto r = tavlo::rw::WriteObject(**c, rpc::exec::execReq{"devserver", cmd});
  if (r) r = tavlo::rw::ReadMsgpackObject(**c, res);
  (void)(*c)->Close();
  // Checked only after the close, so the stream is released on failure too.
  ZTRY(r);
  return res;
}

// On success the stream is returned open, with the login request sent, and the caller has to close
// it. No deadline is set, as a terminal session may last.
Result<Conn> MgmtServer::Login(const std::string& user, const std::string& pwd,
                               const std::string& box) {
  auto c = Open("login", box);
  ZTRY(c);
  if (auto r = tavlo::rw::WriteObject(**c, rpc::login::loginReq{user, pwd}); !r) {
    (void)(*c)->Close();
    return tl::unexpected(r.error());
  }
  return *c;
}

Result<std::string> MgmtServer::Trigger(const std::string& input, bool async,
                                        const std::string& box, std::chrono::seconds deadline) {
  auto c = Open("trigger", box);
  ZTRY(c);
  SetDeadline(**c, deadline);
  // The method and request frames are gathered in one buffer and sent with a single Write.
  std::string msg;
  (void)tavlo::rw::AppendFrame(msg, std::string_view(tavlo::apps::trigger::kMethodTrigger));
  (void)tavlo::rw::AppendObject(msg, tavlo::apps::trigger::triggerReq{input, async});
  tavlo::apps::trigger::triggerRes res;
  auto w = (*c)->Write(msg.data(), msg.size());
  // The answer is read only if the write succeeded; otherwise the write error becomes the result.
  Result<> r = w ? tavlo::rw::ReadMsgpackObject(**c, res) : Result<>(tl::unexpected(w.error()));
  (void)(*c)->Close();
  ZTRY(r);
  // An error reported by the box is returned like a transport error, so callers have one failure
  // path.
  if (!res.Error.empty()) return Err(res.Error);
  return res.Output;
}

}  // namespace zorvane::devserver
