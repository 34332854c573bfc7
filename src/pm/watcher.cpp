#include "pm/watcher.h"

#include <atomic>

#include "common/log.h"

namespace zorvane::pm {

namespace {
const logging::Module kLog{"pm"};
}

Watcher::Watcher() : restart_proc_(std::make_shared<Chan<ProcPtr>>(0)) {}

Watcher::~Watcher() {
  Close();
  std::vector<Task> tasks;
  {
    std::lock_guard lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.t.join();
}

void Watcher::Close() { restart_proc_->Close(); }

void Watcher::Reap() {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.t.join();
    return true;
  });
}

void Watcher::AddProcWatcher(ProcPtr proc, ExitQueue exits, std::chrono::milliseconds stop_timeout) {
  std::lock_guard lk(mu_);
  Reap();
  const std::string name = proc->Identifier();
  if (watch_procs_.count(name)) {
    ZLOG_WARN(kLog, "A watcher for this process already exists.");
    return;
  }
  auto pw = std::make_shared<ProcWatcher>();
  pw->proc = proc;
  watch_procs_[name] = pw;

  auto done1 = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([pw, exits, stop_timeout, done1] {
                      ZLOG_INFO(kLog, "Starting watcher on proc {}", pw->proc->GetName());
                      auto res = exits->Recv().value_or(ExitResult{});
                      // The group of the exited leader was already signalled while it was
                      // a zombie; this completes the stop bookkeeping.
                      (void)pw->proc->Stop(stop_timeout);
                      pw->events.TrySend(Event{false, res});
                      pw->exited.TrySend(res);
                      done1->store(true);
                    }),
                    done1});

  auto done2 = std::make_shared<std::atomic<bool>>(false);
  auto rq = restart_proc_;
  tasks_.push_back({std::thread([this, pw, rq, name, done2] {
                      auto ev = pw->events.Recv();
                      if (ev && !ev->stop) {
                        ZLOG_INFO(kLog, "Proc {} is dead({}), advising master...",
                                  pw->proc->GetName(), ev->exit ? ev->exit->msg : "<nil>");
                        rq->Send(pw->proc);
                      }
                      {
                        std::lock_guard lk(mu_);
                        auto it = watch_procs_.find(name);
                        if (it != watch_procs_.end() && it->second == pw) watch_procs_.erase(it);
                      }
                      ZLOG_INFO(kLog, "Proc {} watcher stopped", name);
                      done2->store(true);
                    }),
                    done2});
}

Completion Watcher::StopWatcher(const std::string& name) {
  std::shared_ptr<ProcWatcher> pw;
  {
    std::lock_guard lk(mu_);
    auto it = watch_procs_.find(name);
    if (it == watch_procs_.end()) return nullptr;
    pw = it->second;
    ZLOG_INFO(kLog, "Stopping watcher on proc {}", name);
    pw->events.TrySend(Event{true, {}});
  }
  auto done = std::make_shared<Chan<bool>>(1);
  auto d1 = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(mu_);
  tasks_.push_back({std::thread([pw, done, d1] {
                      if (pw->exited.Recv()) done->TrySend(true);
                      d1->store(true);
                    }),
                    d1});
  return done;
}

}  // namespace zorvane::pm
