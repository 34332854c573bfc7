/*
 * Turns each bundle into queued work that a single worker thread carries out. Update compares the
 * bundle with reconcileMap_, replaces the map and queues only names; the worker looks each name up
 * again, so it acts on the newest stored configuration. A reconcile either calls the executor or,
 * when the configuration is declined or being removed, hands over to an uninstall item. Periodic
 * runs continue because a handler queues the next one as its last step. mutex_ guards the map, the
 * removal set and the flags.
 */
#include "agent/manager/manager.h"

#include <fmt/format.h>

#include "common/tasks.h"
#include "common/timeutil.h"
#include "common/codec_decl.h"

namespace zorvane::agent::manager {

std::string_view WorkText(Work w) { return w == Work::kReconcile ? "RECONCILE" : "UNINSTALL"; }

std::string_view StateText(ConfigState s) {
  switch (s) {
    case ConfigState::kNotFound: return "notfound";
    case ConfigState::kEnabled: return "enabled";
    case ConfigState::kDisabling: return "disabling";
    case ConfigState::kDisabled: return "disabled";
  }
  return "notfound";
}

ConfigState configStateManager::State(const std::string& name) {
  std::lock_guard g(mu_);
  auto it = c2s_.find(name);
  ConfigState s = it == c2s_.end() ? ConfigState::kNotFound : it->second;
  ZLOG_DEBUG(logger_, "GetState {} -> {}", name, StateText(s));
  return s;
}

void configStateManager::SetState(const std::string& name, ConfigState state) {
  std::lock_guard g(mu_);
  auto it = c2s_.find(name);
  ZLOG_DEBUG(logger_, "SetState {}: {} -> {}", name,
             StateText(it == c2s_.end() ? ConfigState::kNotFound : it->second), StateText(state));
  c2s_[name] = state;
}

void configStateManager::Remove(const std::string& name) {
  std::lock_guard g(mu_);
  ZLOG_DEBUG(logger_, "RemoveState {}", name);
  c2s_.erase(name);
}

Manager::Manager(std::shared_ptr<executor::Interface> exec, std::shared_ptr<Clock> clock)
    : executor_(std::move(exec)), clock_(clock), queue_(clock), logger_("manager") {}

std::unique_ptr<Manager> New(std::shared_ptr<executor::Interface> exec) {
  return std::make_unique<Manager>(std::move(exec));
}

Manager::~Manager() { (void)Stop(); }  // always succeeds

// The thread is moved out under worker_mu_, so of two callers arriving together one gets it and
// the other an empty std::thread. Call this without mutex_: the worker takes mutex_ in its
// handlers, and joining under it would deadlock.
void Manager::joinWorker() {
  std::thread t;
  {
    std::lock_guard g(worker_mu_);
    t = std::move(worker_);
  }
  JoinOther(t, "the manager's worker");
}

void Manager::SetReporter(std::shared_ptr<Reporter> reporter) {
  std::unique_lock g(mutex_);
  reporter_ = std::move(reporter);
}

namespace {
std::string Tag(const config::Config& c) { return fmt::format("[name:{} ver:{}]", c.Name, c.Version); }
}  // namespace

Result<> Manager::Update(const config::ConfigBundle& cb) {
  std::unique_lock g(mutex_);
  if (shuttingDown_) return Err("shutting down");
  if (!running_) {
    ZLOG_INFO(logger_, "Starting manager handleMessage");
    std::lock_guard wg(worker_mu_);
    worker_ = std::thread([this] { (void)handleMessage(); });
    running_ = true;
  }

  std::map<std::string, config::Config> desired;
  for (const auto& entry : cb) {
    config::Config c = entry.InlineConfig;
    c.Extras = entry.MergeExtras();
    desired[c.Name] = std::move(c);
  }
  const auto& current = reconcileMap_;

  struct Planned {
    message msg;
    Clock::duration delay;
  };
  std::vector<Planned> plan;
  for (const auto& [name, c] : current) {
    if (desired.count(name)) continue;
    // A configuration gone from the bundle stays in the map until its uninstall succeeds, because
    // the handlers find it there by name. It also gives the last loop a match for every current
    // name, so its find needs no end check.
    desired[name] = c;
    removing_.insert(name);
    plan.push_back({{Work::kReconcile, name}, Clock::duration::zero()});
  }
  for (const auto& [name, c] : desired) {
    if (current.count(name)) continue;
    if (c.RunAt.OnBoot()) {
      plan.push_back({{Work::kReconcile, name}, Clock::duration::zero()});
    } else if (auto iv = c.RunAt.Interval()) {
      // Without a boot run, the first run comes one full interval from now. A configuration with
      // neither waits for a change or a Trigger.
      plan.push_back({{Work::kReconcile, name}, std::chrono::nanoseconds(*iv)});
    }
  }
  for (const auto& [name, cur] : current) {
    auto it = desired.find(name);
    if (it->second == cur) continue;
    ZLOG_INFO(logger_, "Detect config {} changed ({}), update now", name,
              Difference(cur, it->second));
    plan.push_back({{Work::kReconcile, name}, Clock::duration::zero()});
  }
  // current is a reference to reconcileMap_, so the whole comparison has to be finished before
  // this move.
  reconcileMap_ = std::move(desired);
  for (const auto& p : plan) queue_.AddAfter(p.msg, p.delay);
  return {};
}

Result<> Manager::Trigger(const std::string& name) {
  std::shared_lock g(mutex_);
  if (shuttingDown_) return Err("shutting down");
  if (!reconcileMap_.count(name)) return Errf("config {} not found", name);
  ZLOG_INFO(logger_, "Trigger {}", name);
  queue_.Add({Work::kReconcile, name});
  return {};
}

std::vector<std::string> Manager::CurrentConfigs() {
  std::shared_lock g(mutex_);
  std::vector<std::string> out;
  out.reserve(reconcileMap_.size());
  for (const auto& [name, c] : reconcileMap_) out.push_back(c.Fullname());
  return out;
}

// Call with mutex_ held exclusively. ShutDown drops delayed items but leaves ready ones for the
// worker to finish; later Adds are ignored.
void Manager::stopQueueLocked() {
  shuttingDown_ = true;
  if (running_) {
    queue_.ShutDown();
    running_ = false;
  }
}

Result<> Manager::Stop() {
  {
    std::unique_lock g(mutex_);
    stopQueueLocked();
  }
  joinWorker();
  return {};
}

Result<> Manager::Uninstall() {
  {
    std::unique_lock g(mutex_);
    stopQueueLocked();
  }
  // The worker drains first, so no queued item runs beside the bulk uninstall.
  joinWorker();

  std::map<std::string, config::Config> all;
  {
    std::shared_lock g(mutex_);
    // Copied after the join, so configurations the worker removed while draining are not
    // uninstalled again.
    all = reconcileMap_;
  }
  std::string errs;
  for (const auto& [name, c] : all) {
    const std::string tag = Tag(c);
    ZLOG_INFO(logger_, "{} uninstalling", tag);
    auto r = executor_->Uninstall(c);
    ZLOG_INFO(logger_, "{} uninstall err:{}", tag, r ? std::string("<nil>") : r.error().msg);
    if (!r) {
      if (!errs.empty()) errs += ",";
      errs += r.error().msg;
    }
  }
  if (!errs.empty()) return Err(errs);
  return {};
}

Result<> Manager::handleMessage() {
  for (;;) {
    auto item = queue_.Get();
    if (!item) return Err("queue shutdown");
    if (item->Type == Work::kReconcile) {
      handleReconcile(item->Value);
    } else if (item->Type == Work::kUninstall) {
      handleUninstall(item->Value);
    }
    // An equal item added during processing is only marked, and Done puts it back in the queue.
    // Without this call later equal items would never be handed out.
    queue_.Done(*item);
  }
}

// Equal delayed items keep the earlier due time. With a ten-minute interval, a run at minute 0 and
// a Trigger at minute 4, the item due at 10 stays and the one for 14 is merged into it; the run at
// 10 then queues 20.
void Manager::scheduleNext(const std::string& tag, const config::Config& c,
                           const std::string& name) {
  auto iv = c.RunAt.Interval();
  if (!iv) return;
  ZLOG_INFO(logger_, "{} next reconcile at {}", tag, FormatRFC3339(Now().Add(*iv)));
  queue_.AddAfter({Work::kReconcile, name}, std::chrono::nanoseconds(*iv));
}

void Manager::handleReconcile(const std::string& name) {
  ZLOG_DEBUG(logger_, "Handlemessage: {}", std::string(WorkText(Work::kReconcile)) + ":" + name);
  config::Config c;
  bool removing = false;
  std::shared_ptr<Reporter> reporter;
  {
    std::shared_lock g(mutex_);
    auto it = reconcileMap_.find(name);
    if (it == reconcileMap_.end()) {
      ZLOG_WARN(logger_, "Config {} not found", name);
      return;
    }
    // The deep copy and the reporter reference let the calls below run unlocked while Update or
    // SetReporter replaces the originals.
    c = it->second.DeepCopy();
    removing = removing_.count(name) > 0;
    reporter = reporter_;
  }
  const std::string tag = Tag(c);
  const ConfigState state = stateManager_.State(name);

  bool shouldRun = true;
  if (c.SupportRunIF()) {
    auto ans = executor_->RunIF(c);
    if (!ans) ZLOG_ERROR(logger_, "{} runif err: {}", tag, ans.error().msg);
    shouldRun = ans.value_or(true);
  }

  if (!shouldRun || removing) {
    // States live only in memory, so kNotFound does not show that nothing is installed and is
    // treated like kEnabled. Setting kDisabling first makes later declined reconciles return below
    // instead of queuing another uninstall; a successful handleUninstall resumes the periodic
    // schedule.
    if (state == ConfigState::kNotFound || state == ConfigState::kEnabled) {
      stateManager_.SetState(name, ConfigState::kDisabling);
      ZLOG_INFO(logger_, "{} no need run, uninstall now", tag);
      queue_.Add({Work::kUninstall, name});
      return;
    }
    if (state == ConfigState::kDisabling) return;
    // disabled: only the periodic step below
  } else {
    stateManager_.SetState(name, ConfigState::kEnabled);
    ZLOG_INFO(logger_, "{} reconciling", tag);
    auto res = executor_->Reconcile(c);
    ZLOG_INFO(logger_, "{} reconcile {}: {}", tag, res.Type, res.Reason);
    if (reporter) {
      auto r = reporter->Notify(res);
      if (!r) ZLOG_ERROR(logger_, "{} failed to notify: {}", tag, r.error().msg);
    }
  }
  scheduleNext(tag, c, name);
}

void Manager::handleUninstall(const std::string& name) {
  config::Config c;
  {
    std::shared_lock g(mutex_);
    auto it = reconcileMap_.find(name);
    if (it == reconcileMap_.end()) {
      ZLOG_ERROR(logger_, "config {} not found", name);
      return;
    }
    c = it->second.DeepCopy();
  }
  ZLOG_DEBUG(logger_, "Handlemessage: {}", std::string(WorkText(Work::kUninstall)) + ":" + name);
  const std::string tag = Tag(c);
  ZLOG_INFO(logger_, "{} uninstalling", tag);
  auto r = executor_->Uninstall(c);
  ZLOG_INFO(logger_, "{} uninstall err:{}", tag, r ? std::string("<nil>") : r.error().msg);
  if (!r) {
    // kDisabling stays through the wait, so a reconcile declined meanwhile leaves the work to this
    // retry.
    stateManager_.SetState(name, ConfigState::kDisabling);
    ZLOG_WARN(logger_, "{} failed to uninstall: {}, retry in after 5 minutes", tag, r.error().msg);
    queue_.AddAfter({Work::kUninstall, name}, kUninstallRetry);
    return;
  }
  stateManager_.SetState(name, ConfigState::kDisabled);
  // removing_ is read only now, since an Update may have dropped the configuration while the
  // uninstall ran. Erasing from the map needs the exclusive lock.
  std::unique_lock g(mutex_);
  if (removing_.count(name)) {
    ZLOG_INFO(logger_, "{} removed", tag);
    removing_.erase(name);
    stateManager_.Remove(name);
    reconcileMap_.erase(name);
    return;
  }
  // A disabled configuration is still looked at after each interval, so a later RunIF answer can
  // enable it again.
  scheduleNext(tag, c, name);
}

}  // namespace zorvane::agent::manager
