#pragma once
// Notices the exit of started services and hands each one to the master's restart loop.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pm/chan.h"
#include "pm/proc.h"

namespace zorvane::pm {

using ProcPtr = std::shared_ptr<ProcContainer>;
using Completion = std::shared_ptr<Chan<bool>>;

class Watcher {
 public:
  Watcher();
  // Closes the hand-over queue and joins every watcher task.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches proc until its exit queue delivers; the exit is then handed to RestartProc()
  // unless StopWatcher came first.
  void AddProcWatcher(ProcPtr proc, ExitQueue exits,
                      std::chrono::milliseconds stop_timeout = kDefaultStopTimeout);
  // nullptr when proc is not watched; otherwise receives a flag once the child has ended.
  Completion StopWatcher(const std::string& name);
  Chan<ProcPtr>& RestartProc() { return *restart_proc_; }
  // Unblocks every pending hand-over (daemon shutdown).
  void Close();

 private:
  // Stop orders and exit reports share one queue so that the reporting task sees them in
  // the order they happened (the master orders the stop before it signals the service).
  struct Event {
    bool stop = false;
    ExitResult exit;
  };
  struct ProcWatcher {
    Chan<Event> events{3};
    Chan<ExitResult> exited{1};  // the second exit report, for StopWatcher's completion
    ProcPtr proc;
  };
  void Reap();

  std::mutex mu_;  // guards watch_procs_ and tasks_
  std::shared_ptr<Chan<ProcPtr>> restart_proc_;
  std::map<std::string, std::shared_ptr<ProcWatcher>> watch_procs_;
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

}  // namespace zorvane::pm
