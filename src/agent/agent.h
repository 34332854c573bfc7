#pragma once
// The agent of one device: owns the session to the management servers, the configuration
// manager and the clients of the server's services; registers the device, keeps its
// configuration converged with what the server wants (and cached for the next start), and
// reports every result.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/control/control.h"
#include "agent/manager/manager.h"
#include "agent/multiserver/multiserver.h"
#include "common/gate.h"
#include "common/log.h"
#include "config/config.h"
#include "psh/extension.h"
#include "psh/psh.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/register/register.h"
#include "rpc/serverlist/serverlist.h"
#include "rpc/state/state.h"
#include "tavlo/daemon.h"
#include "common/tasks.h"

namespace zorvane::agent {

// The upgrade endpoint's client: hands the desired agent version to the supervisor.
class UpgradeClient {
 public:
  virtual ~UpgradeClient() = default;
  virtual Result<> SetDesiredVersion(const std::string& uri, const std::string& version) = 0;
  // The agent's first session is up: the supervisor keeps a new version only once it is.
  virtual void SessionUp() {}
};

inline constexpr size_t kMaxReasonBytes = 64;

// What the bring-up decides and tests tune.
struct AgentOptions {
  psh::FuncMap funcs;  // the built-in functions scripts call back into
  std::chrono::milliseconds start_pause{2000};
  std::chrono::milliseconds fetch_retry{30000};
  std::chrono::milliseconds reconnect_close_delay{1000};
  std::chrono::milliseconds register_retry{5000};
  std::chrono::milliseconds call_timeout{rpc::kCallTimeout};  // a server call without progress
  bool timepoint_reporter = true;  // for class "box"
};

// The first max bytes of s, cut back to a character boundary.
std::string CutUtf8(const std::string& s, size_t max);

// One owner (the bring-up) holds it. Stop stops and joins everything it started; callbacks
// that others hold reach it through a gate that Stop closes, so it can go right after.
class DeviceAgent {
 public:
  static std::unique_ptr<DeviceAgent> New(const std::string& id, const std::string& supplierID,
                                    const std::string& cls, const std::string& workspace,
                                    std::vector<config::Server> serverList,
                                    const std::string& version, AgentOptions opts = {});
  // Stops first; never on one of the agent's own threads.
  ~DeviceAgent();
  DeviceAgent(const DeviceAgent&) = delete;
  DeviceAgent& operator=(const DeviceAgent&) = delete;

  // Runs until the session daemon stops.
  Result<> Start();
  // Ends the session and its streams, waits for Start and every call that came in through a
  // callback, joins the agent's tasks, the manager's worker and the time-point reporter.
  // Idempotent.
  Result<> Stop();

  void OnConnect(const std::string& name);
  void OnDisconnect(const std::string& name);
  Result<std::string> OnTrigger(const std::string& input);
  void OnUpdate(const std::optional<config::DeviceConfig>& config);
  Result<> Reconnect();
  Result<> Notify(const config::ConfigResult& result);
  void SetOverseerClient(std::shared_ptr<UpgradeClient> client);
  Result<> uninstall();

  const std::string& id() const { return id_; }
  bool UnderSupervisor() const;
  std::shared_ptr<rpc::deviceconfig::Invoker> ConfigInvoker();
  manager::Manager& Manager() { return *manager_; }
  // True while no fetch of the device configuration is running (and once start-up has ended).
  bool FetchIdle() const { return fetchAllow_; }
  multiserver::MultiServerDialer& ServerDialer() { return *serverDialer_; }
  std::string CachePath() const;

 private:
  DeviceAgent(const std::string& id, const std::string& supplierID, const std::string& cls,
        const std::string& workspace, std::vector<config::Server> serverList,
        const std::string& version, AgentOptions opts);
  // The adapters that others call back through: a plain pointer and the gate.
  class sessionEvents;
  class reporter;
  class coreControl;
  friend std::shared_ptr<control::AgentControl> NewAgentControl(DeviceAgent& a);

  void Init();
  void fetchOnce();
  Result<config::DeviceConfig> configFromLocal();
  Result<> dumpConfigToLocal(const config::DeviceConfig& c);
  Result<std::optional<config::DeviceConfig>> Register();
  void ApplyStartState(const std::optional<config::DeviceConfig>& local,
                       const std::optional<config::DeviceConfig>& server);
  // Sleeps d unless the agent shuts down first; false when it did.
  bool Pause(std::chrono::milliseconds d);

  const std::string id_;
  const std::string supplierID_;
  const std::string class_;
  const std::string workspace_;
  const std::string version_;
  AgentOptions opts_;
  logging::Module log_{"agent"};

  std::shared_ptr<psh::ExtensionManager> extensionManager_;
  std::shared_ptr<psh::PshFactory> pshFactory_;
  std::unique_ptr<manager::Manager> manager_;
  std::shared_ptr<multiserver::MultiServerDialer> serverDialer_;
  std::unique_ptr<tavlo::Agent> sagent_;

  struct Invokers {
    std::shared_ptr<rpc::deviceconfig::Invoker> config;
    std::shared_ptr<rpc::reg::Invoker> reg;
    std::shared_ptr<rpc::state::Invoker> state;
    std::shared_ptr<rpc::serverlist::Invoker> serverList;
  };
  std::mutex mu_;  // guards invokers_, overseerClient_
  std::optional<Invokers> invokers_;
  std::shared_ptr<UpgradeClient> overseerClient_;
  std::atomic<bool> sessionUpTold_{false};
  std::optional<Invokers> GetInvokers();

  std::atomic<bool> fetchAllow_{false};
  std::atomic<bool> serverListInited_{false};
  std::stop_source stop_;  // requested by Stop and uninstall
  std::mutex stop_mu_;     // one Stop at a time
  const std::shared_ptr<CallGate> gate_ = std::make_shared<CallGate>();

  std::jthread timepoint_;
  TaskGroup tasks_;  // fetches and reconnects; joined by Stop
};

// The agent behind its control service; calls after Stop are refused.
std::shared_ptr<control::AgentControl> NewAgentControl(DeviceAgent& a);

}  // namespace zorvane::agent
