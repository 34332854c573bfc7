#pragma once
// Notices the exit of started services and hands each one to the master's restart loop.
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/queue.h"
#include "pm/proc.h"

namespace zorvane::pm {

using ProcPtr = std::shared_ptr<Proc>;
using Completion = std::shared_ptr<Queue<bool>>;

class Watcher {
 public:
  Watcher();
  // Closes the hand-over queue and joins the watcher task.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches proc until its exit queue delivers; the exit is then handed to RestartProc()
  // unless StopWatcher came first.
  void AddProcWatcher(ProcPtr proc, ExitQueue exits,
                      std::chrono::milliseconds stop_timeout = kDefaultStopTimeout);
  // nullptr when proc is not watched; otherwise receives a flag once the child has ended.
  Completion StopWatcher(const std::string& name);
  // Exits in the order they were noticed; never blocks the watcher.
  Queue<ProcPtr>& RestartProc() { return *restart_proc_; }
  // Unblocks every pending hand-over (daemon shutdown).
  void Close();

 private:
  struct ProcWatcher {
    std::string name;  // the service's, so that no other thread reads its record
    ProcPtr proc;
    ExitQueue exits;
    std::chrono::milliseconds stop_timeout{};
    bool stopped = false;  // StopWatcher came before the exit
    bool exited = false;   // the exit was handled
    std::vector<Completion> waiters;
  };
  // One task handles the exits of every service, so that a daemon with many services does
  // not keep threads that only wait.
  void Loop(std::stop_token stop);
  void HandleExit(const std::shared_ptr<ProcWatcher>& pw);

  // Exits waiting to be handled. Shared with the exit notifications, which may still be
  // running on another thread while the watcher goes away; closed when it does.
  using Inbox = Queue<std::weak_ptr<ProcWatcher>>;

  std::mutex mu_;  // guards watch_procs_ and the watchers' flags
  std::shared_ptr<Queue<ProcPtr>> restart_proc_;
  std::map<std::string, std::shared_ptr<ProcWatcher>> watch_procs_;
  std::shared_ptr<Inbox> inbox_;
  std::jthread task_;
};

}  // namespace zorvane::pm
