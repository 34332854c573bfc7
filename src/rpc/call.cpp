#include "rpc/call.h"

namespace zorvane::rpc {

void Canceller::Cancel() {
  std::deque<std::pair<int, std::function<void()>>> fns;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (cancelled_.exchange(true)) return;
    fns = watchers_;
  }
  for (auto& [id, fn] : fns) fn();
}

int Canceller::Watch(std::function<void()> fn) {
  std::unique_lock<std::mutex> lk(mu_);
  if (cancelled_.load()) {
    lk.unlock();
    fn();
    return -1;
  }
  int id = next_++;
  watchers_.emplace_back(id, std::move(fn));
  return id;
}

void Canceller::Unwatch(int id) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto it = watchers_.begin(); it != watchers_.end(); ++it) {
    if (it->first == id) {
      watchers_.erase(it);
      return;
    }
  }
}

}  // namespace zorvane::rpc
