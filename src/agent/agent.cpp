/*
 * Runs one device's agent: it keeps a session to the server and brings the device to the
 * configuration the server holds. Start loads the cached config, opens the session, registers the
 * device once and passes the configs it got to OnUpdate, which feeds the manager, rewrites the
 * cache and hands a desired version to the upgrade client. Later connections and triggers fetch
 * again through fetchOnce. Callbacks held by others enter through gate_, and background work runs
 * in tasks_. Stop relies on this: it ends the session, closes the gate and joins the tasks, in
 * that order.
 */
#include "agent/agent.h"

#include <sys/stat.h>

#include "agent/executor/executor.h"
#include "buildinfo.h"
#include "common/fileutil.h"
#include "common/device.h"
#include "common/codec_decl.h"
#include "common/sleep.h"
#include "common/utf8.h"
#include "nodeinfo/ops.h"
#include "rpc/exec/exec.h"
#include "rpc/login/login.h"
#include "tavlo/apps/trigger/trigger.h"
#include "timepoint/timepoint.h"

namespace zorvane::agent {

namespace {

// The box's system and this executable's own architecture ("linux" on Android too).
constexpr const char* kOS = "linux";
constexpr const char* kArch = build::ArchBuild;

bool HasPrefix(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

constexpr const char* kShutdownText = "the device was shutdown";

}  // namespace

// The session holds this object and may keep it longer than the agent lives, so it shares the gate
// and enters it before touching a_. Once the gate is closed the events are dropped. The pass lasts
// for the whole call, which keeps the agent from being torn down in the middle of one.
class DeviceAgent::sessionEvents : public tavlo::AgentCallback {
 public:
  explicit sessionEvents(DeviceAgent& a) : a_(&a), gate_(a.gate_) {}
  void OnConnect(const std::string& name) override {
    if (auto in = gate_->Enter()) a_->OnConnect(name);
  }
  void OnDisconnect(const std::string& name) override {
    if (auto in = gate_->Enter()) a_->OnDisconnect(name);
  }
  void OnStart(const std::string&) override {}
  void OnStop(const std::string&) override {}

 private:
  DeviceAgent* a_;
  std::shared_ptr<CallGate> gate_;
};

class DeviceAgent::reporter : public manager::Reporter {
 public:
  explicit reporter(DeviceAgent& a) : a_(&a), gate_(a.gate_) {}
  Result<> Notify(const config::ConfigResult& r) override {
    auto in = gate_->Enter();
    // The manager is stopped after the gate is closed, so late reports do arrive here; they get an
    // error instead of reaching the agent.
    if (!in) return Err(kShutdownText);
    return a_->Notify(r);
  }

 private:
  DeviceAgent* a_;
  std::shared_ptr<CallGate> gate_;
};

// Control calls that come after shutdown get neutral answers instead of touching the agent: an
// empty id, a null invoker, false, or an error from Uninstall. Callers have to expect the null
// invoker before Start has run as well.
class DeviceAgent::coreControl : public control::AgentControl {
 public:
  explicit coreControl(DeviceAgent& a) : a_(&a), gate_(a.gate_) {}
  std::string BoxID() const override {
    auto in = gate_->Enter();
    return in ? a_->id() : std::string();
  }
  std::shared_ptr<rpc::deviceconfig::Invoker> ConfigInvoker() override {
    auto in = gate_->Enter();
    return in ? a_->ConfigInvoker() : nullptr;
  }
  Result<> Uninstall() override {
    auto in = gate_->Enter();
    if (!in) return Err(kShutdownText);
    return a_->uninstall();
  }
  bool UnderSupervisor() const override {
    auto in = gate_->Enter();
    return in && a_->UnderSupervisor();
  }

 private:
  DeviceAgent* a_;
  std::shared_ptr<CallGate> gate_;
};

std::shared_ptr<control::AgentControl> NewAgentControl(DeviceAgent& a) {
  return std::make_shared<DeviceAgent::coreControl>(a);
}

std::string CutUtf8(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // Only a well-formed character that crosses max is left out whole; bytes that are not
  // UTF-8 (a script printing Latin-1) belong to no character, so the cut stays at max.
  for (size_t back = 1; back <= 3 && back <= max; ++back) {
    // A UTF-8 character has at most 4 bytes, so one that crosses the cut starts at most 3 bytes
    // before it. For "ab" followed by a 3-byte character and max 4, the character starts at back =
    // 2; its length 3 exceeds 2, so the result is "ab". The bound back <= max in the loop keeps
    // max - back from wrapping below zero.
    if (Utf8SeqLen(s, max - back) > back) return s.substr(0, max - back);
  }
  return s.substr(0, max);
}

DeviceAgent::DeviceAgent(const std::string& id, const std::string& supplierID, const std::string& cls,
             const std::string& workspace, std::vector<config::Server> serverList,
             const std::string& version, AgentOptions opts)
    : id_(id),
      supplierID_(supplierID),
      class_(cls),
      workspace_(workspace),
      version_(version),
      opts_(std::move(opts)) {
  psh::Info info{id_, supplierID_, class_, kOS, kArch, workspace_, version_};
  extensionManager_ = psh::NewExtensionManager();
  extensionManager_->SetEnviron(info.Environ());
  extensionManager_->SetFuncs(opts_.funcs);
  pshFactory_ = psh::NewPshFactory(extensionManager_, workspace_);
  manager_ = std::make_unique<manager::Manager>(executor::New(pshFactory_, workspace_, logging::Module("executor")));
  serverDialer_ = std::make_shared<multiserver::MultiServerDialer>(id_, std::move(serverList));
}

// Construction has two steps: the constructor builds the members, then Init hands out callbacks
// that point to the agent. By then the manager and the dialer they lead to exist.
std::unique_ptr<DeviceAgent> DeviceAgent::New(const std::string& id, const std::string& supplierID,
                                  const std::string& cls, const std::string& workspace,
                                  std::vector<config::Server> serverList, const std::string& version,
                                  AgentOptions opts) {
  std::unique_ptr<DeviceAgent> a(new DeviceAgent(id, supplierID, cls, workspace, std::move(serverList), version, std::move(opts)));
  a->Init();
  return a;
}

// The session and the callbacks that others hold.
void DeviceAgent::Init() {
  manager_->SetReporter(std::make_shared<reporter>(*this));

  auto listener = std::make_shared<tavlo::UnixListener>(JoinPath(workspace_, "zorvane.sock"));
  std::map<std::string, std::string> meta = {
      {"version", version_}, {"os", kOS}, {"arch", kArch}, {"class", class_}, {"supplier-id", supplierID_}};
  sagent_ = tavlo::NewAgent("zorvane-agent", id_, listener, serverDialer_, {}, meta);

  // The handler is kept by the session, so the lambda takes its own share of the gate along with
  // the raw pointer, as the callback classes do.
  auto trig = std::make_shared<tavlo::apps::trigger::funcTrigger>(
      [a = this, gate = gate_](const std::string& in) -> Result<std::string> {
        auto pass = gate->Enter();
        if (!pass) return Err(kShutdownText);
        return a->OnTrigger(in);
      });
  // One exec handler and one login handler serve both routers, 0 and 1. The trigger handler is
  // registered on 0 alone and the control handler on 1 alone.
  auto exec = rpc::exec::NewHandler(pshFactory_);
  auto login = rpc::login::NewHandler(pshFactory_);
  // Registration of fresh indicators on fresh routers cannot fail.
  (void)sagent_->RegisterHandler(0, tavlo::apps::trigger::INDICATOR_TRIGGER,
                                 std::make_shared<tavlo::apps::trigger::triggerHandler>(trig));
  (void)sagent_->RegisterHandler(0, rpc::exec::INDICATOR, exec);
  (void)sagent_->RegisterHandler(0, rpc::login::INDICATOR, login);
  (void)sagent_->RegisterHandler(1, control::AGENT_INDICATOR,
                                 std::make_shared<control::agentHandler>(NewAgentControl(*this)));
  (void)sagent_->RegisterHandler(1, rpc::exec::INDICATOR, exec);
  (void)sagent_->RegisterHandler(1, rpc::login::INDICATOR, login);
  sagent_->SetCallback(std::make_shared<sessionEvents>(*this), false);

  if (class_ == "box" && opts_.timepoint_reporter) {
    ZLOG_INFO(log_, "start timepoint");
    // Works on its own copies of the workspace and id and does not touch the agent. Stop ends it
    // through the thread's stop token and joins it.
    timepoint_ = std::jthread([ws = workspace_, id = id_](std::stop_token st) {
      // A failure of the reporter must not take the agent down.
      try {
        timepoint::Run(ws, id, st);
      } catch (...) {
      }
    });
  }
}

// The owner may have called Stop already, so Stop has to bear being called twice.
DeviceAgent::~DeviceAgent() { (void)Stop(); }

std::string DeviceAgent::CachePath() const { return JoinPath(JoinPath(workspace_, "config"), "config.yaml"); }

// Sleeps, but wakes early when a stop is requested. Callers take false to mean that they should
// give up.
bool DeviceAgent::Pause(std::chrono::milliseconds d) { return SleepFor(d, stop_.get_token()); }

// Returns a copy made under the lock, so callers can make slow calls to the server without holding
// mu_. It is empty until Start has set the invokers.
std::optional<DeviceAgent::Invokers> DeviceAgent::GetInvokers() {
  std::lock_guard<std::mutex> lk(mu_);
  return invokers_;
}

std::shared_ptr<rpc::deviceconfig::Invoker> DeviceAgent::ConfigInvoker() {
  auto inv = GetInvokers();
  return inv ? inv->config : nullptr;
}

bool DeviceAgent::UnderSupervisor() const {
  std::lock_guard<std::mutex> lk(const_cast<std::mutex&>(mu_));
  return overseerClient_ != nullptr;
}

void DeviceAgent::SetOverseerClient(std::shared_ptr<UpgradeClient> client) {
  std::lock_guard<std::mutex> lk(mu_);
  overseerClient_ = std::move(client);
}

Result<config::DeviceConfig> DeviceAgent::configFromLocal() {
  const std::string path = CachePath();
  // Holds scripts that run as root at the next start: never open to other users.
  (void)MkdirAll(DirName(path), 0700);
  auto text = ReadFile(path);
  if (!text) {
    ZLOG_WARN(log_, "Failed to load config from local {}: err: {}", path, text.error().msg);
    return tl::unexpected(text.error());
  }
  auto c = DecodeYAML<config::DeviceConfig>(*text);
  if (!c) {
    ZLOG_WARN(log_, "Failed to unmarshal config from local {}: err: {}", path, c.error().msg);
    return tl::unexpected(c.error());
  }
  return c;
}

Result<> DeviceAgent::dumpConfigToLocal(const config::DeviceConfig& c) {
  const std::string path = CachePath();
  ZTRY(MkdirAll(DirName(path), 0700));
  return WriteFileAtomic(path, EncodeYAML(c), 0600);
}

// Yields a config when the server has just registered the device, and no value when the marker
// file exists or the server says the device exists already. Start then asks for the config
// separately. It must run after Start has set the invokers, which are used here without a check.
Result<std::optional<config::DeviceConfig>> DeviceAgent::Register() {
  const std::string marker = JoinPath(workspace_, "registered");
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return std::optional<config::DeviceConfig>();
  // A missing marker alone means "not registered yet". Other stat errors end the start instead of
  // leading to another registration.
  if (errno != ENOENT) return SysErr("stat", marker, errno);
  auto inv = GetInvokers();
  inv->reg->retry_delay = opts_.register_retry;
  // Lets Stop break off the retries, which could otherwise hold up Start and with it the shutdown.
  inv->reg->stop = stop_.get_token();
  auto r = inv->reg->MustRegister(id_, supplierID_, kArch, class_, version_, kOS);
  std::optional<config::DeviceConfig> server;
  if (!r) {
    if (!r.error().Is(ErrKind::kExists)) return WrapErr(r.error(), "failed to register device: {}");
    ZLOG_WARN(log_, "Device already registered...");
  } else {
    server = std::move(*r);
  }
  // Written once the server knows the device, so a registration that failed is tried again at the
  // next start.
  ZTRY(WriteFile(marker, "", 0644));
  return server;
}

// Blocks for the life of the session: after the start-up steps it returns what sagent_->Wait()
// gives. A missing or unreadable cache does not stop it, but a failed registration does, unless
// Stop caused the failure.
Result<> DeviceAgent::Start() {
  // Stop waits for Start to return.
  auto pass = gate_->Enter();
  if (!pass) return {};  // stopped before it started: nothing to run
  ZLOG_INFO(log_, "Version {}", version_);
  ZLOG_INFO(log_, "Loading device config from local ....");
  std::optional<config::DeviceConfig> local;
  if (auto c = configFromLocal(); c) {
    local = std::move(*c);
  } else {
    ZLOG_WARN(log_, "Failed to load config from local: {}", c.error().msg);
  }
  // Before the session starts: its first connection runs OnConnect, whose server-list
  // refresh found no invokers yet and was lost. Their dialers only open streams on a call.
  {
    std::lock_guard<std::mutex> lk(mu_);
    const auto t = opts_.call_timeout;
    invokers_ = Invokers{
        std::make_shared<rpc::deviceconfig::Invoker>(sagent_->NewServerDialer(rpc::deviceconfig::INDICATOR), t),
        std::make_shared<rpc::reg::Invoker>(sagent_->NewServerDialer(rpc::reg::INDICATOR), t),
        std::make_shared<rpc::state::Invoker>(sagent_->NewServerDialer(rpc::state::INDICATOR), t),
        std::make_shared<rpc::serverlist::Invoker>(sagent_->NewServerDialer(rpc::serverlist::INDICATOR), t),
    };
  }
  if (auto r = sagent_->Start(); !r) {
    ZLOG_ERROR(log_, "Failed to start tavlo agent: {}", r.error().msg);
    return r;
  }
  // A Stop that came between the start above and its request would have found no session.
  if (stop_.stop_requested()) return sagent_->Stop();
  Pause(opts_.start_pause);

  auto server = Register();
  if (!server && stop_.stop_requested()) return {};  // the registration was cut short by Stop
  ZTRY(server);
  // Tests the config inside the result, not the result itself. If the request below fails as well,
  // the value stays empty and ApplyStartState starts a task that keeps trying.
  if (!*server) {
    ZLOG_INFO(log_, "Loading device config from server ....");
    if (auto c = GetInvokers()->config->Get(id_); c) {
      *server = std::move(*c);
    } else {
      ZLOG_WARN(log_, "Failed to get config from server: {}, try again until success", c.error().msg);
    }
  }
  ApplyStartState(local, *server);
  return sagent_->Wait();
}

// Picks the first updates from what is at hand. Without a config from the server it also starts
// fetchOnce in a task, so that Start can go on to wait on the session while the retries run.
void DeviceAgent::ApplyStartState(const std::optional<config::DeviceConfig>& local,
                            const std::optional<config::DeviceConfig>& server) {
  const char* text = local ? (server ? "Local OK, Remote OK" : "Local OK, Remote FAIL")
                           : (server ? "Local FAIL, Remote OK" : "Local FAIL, Remote FAIL");
  ZLOG_INFO(log_, "Current config state: {}", text);

  nodeinfo::Metadata m;
  m.ID = id_;
  m.SupplierID = supplierID_;
  m.Class = class_;
  if (auto r = nodeinfo::MetaUpdate(workspace_, m); !r) ZLOG_WARN(log_, "failed to update node meta: {}", r.error().msg);

  if (local && server) {
    // The local copy goes first and the server's second, so the server's is the one that remains
    // in force and in the cache.
    OnUpdate(local);
    OnUpdate(server);
    fetchAllow_ = true;
  } else if (local) {
    fetchAllow_ = true;
    OnUpdate(local);
    tasks_.Go([this] { fetchOnce(); });
  } else if (server) {
    fetchAllow_ = true;
    OnUpdate(server);
  } else {
    fetchAllow_ = true;
    tasks_.Go([this] { fetchOnce(); });
  }
}

void DeviceAgent::fetchOnce() {
  bool expected = true;
  // Swaps true for false in one step, so a single caller gets through. A call that comes meanwhile
  // is not queued: it returns at once and relies on the fetch under way.
  if (!fetchAllow_.compare_exchange_strong(expected, false)) {
    ZLOG_WARN(log_, "fetchOnce is not allowed, other calling is on the fly");
    return;
  }
  std::optional<config::DeviceConfig> c;
  while (!stop_.stop_requested()) {
    auto inv = GetInvokers();
    auto r = inv ? inv->config->Get(id_) : Result<config::DeviceConfig>(Err("agent not started"));
    if (r) {
      c = std::move(*r);
      break;
    }
    ZLOG_WARN(log_, "Failed to fetch config from server, retry in 30s, err: {}", r.error().msg);
    if (!Pause(opts_.fetch_retry)) break;
  }
  if (c) {
    ZLOG_WARN(log_, "Successfuly fetch config from server");
    OnUpdate(c);
  }
  // Set back after OnUpdate has returned, so two fetches cannot apply their configs at the same
  // time. It is also reached when a stop broke the loop.
  fetchAllow_ = true;
}

// Applies one config in a fixed order: extension sources, manager, cache, desired version. A step
// that fails is logged and the next ones still run, so a config the manager refused is cached all
// the same.
void DeviceAgent::OnUpdate(const std::optional<config::DeviceConfig>& in) {
  if (!in || stop_.stop_requested()) return;
  config::DeviceConfig c = *in;
  psh::SourceMap sources;
  for (const auto& e : c.Extensions.ExecutableExtensions) sources[e.Name] = std::string(e.Bytes.begin(), e.Bytes.end());
  // Set before the manager gets the bundle, so that the scripts it runs find the extensions of the
  // same config. If a name occurs twice, the later entry wins.
  extensionManager_->SetSources(std::move(sources));
  ZLOG_INFO(log_, "Config Update ...");
  // Works on the local copy c, so the caller's config stays as it was, and the cache receives the
  // merged form.
  c.MergeExtras();
  if (auto r = manager_->Update(c.ConfigBundle); !r) ZLOG_ERROR(log_, "Failed to update config: {}", r.error().msg);
  if (auto r = dumpConfigToLocal(c); !r) ZLOG_ERROR(log_, "Failed to dump config to local");

  std::shared_ptr<UpgradeClient> client;
  {
    std::lock_guard<std::mutex> lk(mu_);
    client = overseerClient_;
  }
  // The client is copied under the lock and called outside it. A version without a URI, or the
  // reverse, is not passed on.
  if (client && !c.DesiredVersion.Version.empty() && !c.DesiredVersion.URI.empty()) {
    ZLOG_INFO(log_, "Set desired version: {} uri: {}", c.DesiredVersion.Version, c.DesiredVersion.URI);
    if (auto r = client->SetDesiredVersion(c.DesiredVersion.URI, c.DesiredVersion.Version); !r) {
      ZLOG_ERROR(log_, "Failed to set desired version: {}", r.error().msg);
    }
  }
}

Result<> DeviceAgent::Notify(const config::ConfigResult& in) {
  config::ConfigResult r = in;
  if (r.Reason.size() > kMaxReasonBytes) {
    ZLOG_WARN(log_, "ConfigResults: {} reason too long, truncated: {}", r.Name, r.Reason);
    // Shortens the copy that is sent; the full text has just gone to the log. The cut falls on a
    // character boundary, so a valid reason stays valid UTF-8 in the JSON.
    r.Reason = CutUtf8(r.Reason, kMaxReasonBytes);
  }
  std::string json = EncodeJSON(r);
  ZLOG_DEBUG(log_, "UpdateStatus: {}/{}", id_, r.Name);
  auto inv = GetInvokers();
  if (!inv) return Err("agent not started");
  return inv->state->SetState(id_, r.Name, json);
}

void DeviceAgent::OnConnect(const std::string&) {
  if (supplierID_ != "999999") (void)SetStatusLed("green");  // always succeeds
  ZLOG_INFO(log_, "connected to server: {}", serverDialer_->GetCurrentServer().String());
  // exchange returns the old value, so SessionUp is reported for the first connection of this
  // agent and not for later reconnects.
  if (!sessionUpTold_.exchange(true)) {
    std::shared_ptr<UpgradeClient> client;
    {
      std::lock_guard<std::mutex> lk(mu_);
      client = overseerClient_;
    }
    if (client) client->SessionUp();
  }
  // Until a server list has been received, a connection is used to get one; after that, each
  // connection fetches the config. Both run as tasks because they wait for replies over the
  // session that is making this callback.
  if (serverListInited_) {
    tasks_.Go([this] { fetchOnce(); });
  } else {
    ZLOG_INFO(log_, "full server list is not available, try reconnect to get all servers");
    tasks_.Go([this] {
      if (auto r = Reconnect(); !r) ZLOG_WARN(log_, "Reconnect failed: {}", r.error().msg);
    });
  }
}

void DeviceAgent::OnDisconnect(const std::string&) { (void)SetStatusLed("red"); }

Result<> DeviceAgent::Reconnect() {
  ZLOG_INFO(log_, "Reconnect...");
  auto inv = GetInvokers();
  if (!inv) return Err("agent not started");
  auto list = inv->serverList->List();
  ZTRY(list);
  // An empty list would leave nothing to dial after the next break: keep the current one.
  if (!list->empty()) serverDialer_->SetServerList(*list);
  // Reached only when the list call succeeded. After a failure the flag stays unset, and the next
  // connection tries again.
  serverListInited_ = true;
  const std::string current = serverDialer_->GetCurrentServer().String();
  if (serverDialer_->IsBestConnection()) {
    ZLOG_INFO(log_, "Already connected to the best server({}), no need to reconnect", current);
    return {};
  }
  ZLOG_INFO(log_, "Current server({}) is not best, reconnect...", current);
  tasks_.Go([this] {
    // The close is delayed and done in a task, so this method returns before the connection is
    // cut. If a stop comes during the pause, the close is left out, as Stop ends the session
    // itself.
    if (Pause(opts_.reconnect_close_delay)) (void)serverDialer_->ForceClose();
  });
  return {};
}

Result<std::string> DeviceAgent::OnTrigger(const std::string& input) {
  if (stop_.stop_requested()) return Err(kShutdownText);
  if (HasPrefix(input, "sync")) {
    // Runs on the caller's thread, so the reply to "sync" waits until a config has been fetched
    // and applied, or a stop comes. If another fetch is under way it returns at once.
    fetchOnce();
    return std::string();
  }
  if (HasPrefix(input, "reconcile:")) {
    ZLOG_INFO(log_, "manager running configs:");
    for (const auto& n : manager_->CurrentConfigs()) ZLOG_INFO(log_, " {}", n);
    // Takes what follows the first colon as the name: "reconcile:web" gives "web", and
    // "reconcile:a:b" gives "a:b".
    auto r = manager_->Trigger(input.substr(input.find(':') + 1));
    ZTRY(r);
    return std::string();
  }
  if (HasPrefix(input, "reconnect")) {
    ZTRY(Reconnect());
    return std::string();
  }
  return Errf("no such method: {}", "");
}

Result<> DeviceAgent::Stop() {
  std::lock_guard<std::mutex> lk(stop_mu_);
  // Comes before the rest so that pauses and retry loops end; without it the join below could wait
  // for a full retry delay or longer.
  stop_.request_stop();
  // The session first: it ends the calls to the server that the others may wait in.
  auto r = sagent_->Stop();
  gate_->Close();
  // The tasks hold a plain pointer to this agent, so they have to finish before its members can go
  // away.
  tasks_.JoinAll();
  (void)manager_->Stop();  // always succeeds; its reports are refused from here
  if (timepoint_.joinable()) {
    timepoint_.request_stop();
    timepoint_.join();
  }
  return r;
}

// Requests the stop but does not call Stop: the call comes in through coreControl, which holds a
// pass of the gate, and Stop would wait for that pass. With the stop requested, an OnUpdate that
// begins later returns at once and cannot put configs back.
Result<> DeviceAgent::uninstall() {
  stop_.request_stop();
  ZLOG_INFO(log_, "Uninstall all config ...");
  if (auto r = manager_->Uninstall(); !r) return WrapErr(r.error(), "failed to uninstall all config: {}");
  return {};
}

}  // namespace zorvane::agent
