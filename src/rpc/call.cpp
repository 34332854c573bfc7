#include "rpc/call.h"

namespace zorvane::rpc {

void Canceller::Cancel() {
  // Watchers run under the lock, so once Unwatch has returned none of them runs any more
  // and whatever it captured may go away.
  std::lock_guard<std::mutex> lk(mu_);
  if (cancelled_.exchange(true)) return;
  for (auto& [id, fn] : watchers_) fn();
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
