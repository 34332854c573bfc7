#pragma once
// Keeps the device's configurations converged on the bundle the server wants: works out
// what is new, changed or gone, and feeds reconcile and uninstall work through a delaying
// queue to one worker thread, the only caller of the executor.
//
// Lock order: mu_ (reconcileMap, removing, flags) before the state lock; the executor and
// the reporter are always called without either lock.
#include <compare>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/executor/executor.h"
#include "common/clock.h"
#include "agent/manager/queue.h"
#include "common/error.h"
#include "common/log.h"
#include "config/config.h"

namespace zorvane::agent::manager {

// What a work item asks for; its text ("RECONCILE", "UNINSTALL") is for the log.
enum class Work : uint8_t { kReconcile, kUninstall };
std::string_view WorkText(Work w);

// One work item; equal items are merged by the queue.
struct message {
  Work Type;
  std::string Value;
  auto operator<=>(const message&) const = default;
  bool operator==(const message&) const = default;
};

// Where a configuration stands; its text ("enabled", "disabling", "disabled", "notfound")
// is for the log.
enum class ConfigState : uint8_t { kNotFound, kEnabled, kDisabling, kDisabled };
std::string_view StateText(ConfigState s);

// Failed uninstalls are tried again after this long.
inline constexpr auto kUninstallRetry = std::chrono::minutes(5);

class configStateManager {
 public:
  configStateManager() : logger_("state-manager") {}
  ConfigState State(const std::string& name);
  void SetState(const std::string& name, ConfigState state);
  void Remove(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, ConfigState> c2s_;
  logging::Module logger_;
};

class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual Result<> Notify(const config::ConfigResult& result) = 0;
};

class Manager {
 public:
  explicit Manager(std::shared_ptr<executor::Interface> exec,
                   std::shared_ptr<Clock> clock = NewRealClock());
  // Stops like Stop. Never on the worker itself (from inside the reporter's call): that
  // ends the process with a message.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetReporter(std::shared_ptr<Reporter> reporter);
  // Takes a new desired bundle; the first call starts the worker. "shutting down" after
  // Stop or Uninstall.
  Result<> Update(const config::ConfigBundle& cb);
  // Queues an immediate reconcile: "shutting down", "config %s not found".
  Result<> Trigger(const std::string& name);
  // Fullname() of every known configuration, removals still pending included.
  std::vector<std::string> CurrentConfigs();
  // No new work is accepted; returns once the worker has finished what is queued and
  // ended. Always succeeds.
  Result<> Stop();
  // Stops like Stop, waits for the worker to drain, then uninstalls every known
  // configuration; the failures' texts are joined by ",".
  Result<> Uninstall();

  configStateManager& stateManager() { return stateManager_; }
  // Whether the worker has nothing ready and nothing running (pending delayed items aside).
  bool Idle() { return queue_.Idle(); }

 private:
  Result<> handleMessage();
  void handleReconcile(const std::string& name);
  void handleUninstall(const std::string& name);
  void scheduleNext(const std::string& tag, const config::Config& c, const std::string& name);
  void stopQueueLocked();
  void joinWorker();

  std::shared_ptr<executor::Interface> executor_;
  std::shared_ptr<Clock> clock_;
  DelayingQueue<message> queue_;
  configStateManager stateManager_;
  logging::Module logger_;

  std::shared_mutex mutex_;
  std::shared_ptr<Reporter> reporter_;
  bool running_ = false;
  bool shuttingDown_ = false;
  std::map<std::string, config::Config> reconcileMap_;
  std::set<std::string> removing_;

  std::mutex worker_mu_;  // guards worker_ (started in Update, joined in Stop and Uninstall)
  std::thread worker_;
};

std::unique_ptr<Manager> New(std::shared_ptr<executor::Interface> exec);

}  // namespace zorvane::agent::manager
