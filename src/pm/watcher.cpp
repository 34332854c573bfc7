#include "pm/watcher.h"

#include <limits>

#include "common/log.h"

namespace zorvane::pm {

namespace {
const logging::Module kLog{"pm"};
}

Watcher::Watcher()
    : restart_proc_(std::make_shared<Queue<ProcPtr>>(std::numeric_limits<size_t>::max())),
      inbox_(std::make_shared<Inbox>(std::numeric_limits<size_t>::max())) {
  task_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

Watcher::~Watcher() {
  Close();
  task_.request_stop();
  inbox_->Close();
  task_.join();
  // Dropped outside the locks: a last reference may end a service's run.
  std::map<std::string, std::shared_ptr<ProcWatcher>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(watch_procs_);
  }
  for (auto& [n, pw] : left) pw->exits->SetNotify(nullptr);
}

void Watcher::Close() { restart_proc_->Close(); }

void Watcher::AddProcWatcher(ProcPtr proc, ExitQueue exits, std::chrono::milliseconds stop_timeout) {
  const std::string name = proc->Name;
  auto pw = std::make_shared<ProcWatcher>();
  {
    std::lock_guard lk(mu_);
    if (watch_procs_.count(name)) {
      ZLOG_WARN(kLog, "A watcher for this process already exists.");
      return;
    }
    pw->name = name;
    pw->proc = std::move(proc);
    pw->exits = exits;
    pw->stop_timeout = stop_timeout;
    watch_procs_[name] = pw;
  }
  ZLOG_INFO(kLog, "Starting watcher on proc {}", name);
  // Runs on whichever thread reports the exit: it only queues the watcher.
  std::weak_ptr<ProcWatcher> weak = pw;
  std::weak_ptr<Inbox> inbox = inbox_;
  // Holds no strong reference: the last one to a service must not be dropped on the
  // thread that reports exits.
  exits->SetNotify([weak, inbox] {
    if (auto in = inbox.lock()) (void)in->TrySend(weak);
  });
}

void Watcher::Loop(std::stop_token stop) {
  // A stop ends the loop at once: exits still waiting are not handled any more.
  while (auto weak = inbox_->Recv(stop)) {
    if (stop.stop_requested()) return;
    if (auto pw = weak->lock()) HandleExit(pw);
  }
}

void Watcher::HandleExit(const std::shared_ptr<ProcWatcher>& pw) {
  auto got = pw->exits->TryRecv();
  if (!got) return;
  const ExitResult res = std::move(*got);
  // The group of the exited leader was already signalled while it was a zombie; this
  // completes the stop bookkeeping.
  (void)pw->proc->Stop(pw->stop_timeout);
  bool advise;
  std::vector<Completion> waiters;
  const std::string& name = pw->name;
  std::shared_ptr<ProcWatcher> gone;
  {
    std::lock_guard lk(mu_);
    pw->exited = true;
    advise = !pw->stopped;
    waiters.swap(pw->waiters);
    auto it = watch_procs_.find(name);
    if (it != watch_procs_.end() && it->second == pw) {
      gone = std::move(it->second);
      watch_procs_.erase(it);
    }
  }
  pw->exits->SetNotify(nullptr);
  for (auto& w : waiters) w->TrySend(true);
  if (advise) {
    ZLOG_INFO(kLog, "Proc {} is dead({}), advising master...", name,
              res ? "<nil>" : res.error().msg);
    restart_proc_->Send(pw->proc);
  }
  ZLOG_INFO(kLog, "Proc {} watcher stopped", name);
}

Completion Watcher::StopWatcher(const std::string& name) {
  auto done = std::make_shared<Queue<bool>>(1);
  std::lock_guard lk(mu_);
  auto it = watch_procs_.find(name);
  if (it == watch_procs_.end()) return nullptr;
  ZLOG_INFO(kLog, "Stopping watcher on proc {}", name);
  auto& pw = it->second;
  if (pw->exited) {
    done->TrySend(true);
  } else {
    pw->stopped = true;
    pw->waiters.push_back(done);
  }
  return done;
}

}  // namespace zorvane::pm
