#pragma once
// A delaying work queue that merges equal items. An item is "dirty" from its Add until Get
// hands it out; while it is processed a new Add only marks it dirty again, and Done puts it
// back at the end. Delayed items live in a map keyed by item, so an equal delayed item
// keeps only the earlier due time. There is no timer thread: due items are moved into the
// queue whenever the queue is looked at, and Get sleeps until the earliest due time.
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/clock.h"

namespace zorvane::agent::manager {

// The time seam is the process's one (common/clock.h); the manager's names stay.
using zorvane::Clock;
using zorvane::FakeClock;
using zorvane::NewRealClock;
using zorvane::RealClock;

template <class T>
class DelayingQueue {
 public:
  explicit DelayingQueue(std::shared_ptr<Clock> clock = NewRealClock())
      : clock_(std::move(clock)) {}
  DelayingQueue(const DelayingQueue&) = delete;
  DelayingQueue& operator=(const DelayingQueue&) = delete;

  void Add(const T& item) {
    std::lock_guard g(mu_);
    addLocked(item);
  }

  void AddAfter(const T& item, Clock::duration delay) {
    std::lock_guard g(mu_);
    if (shutting_down_) return;
    if (delay <= Clock::duration::zero()) {
      addLocked(item);
      return;
    }
    auto due = clock_->Now() + delay;
    auto [it, inserted] = waiting_.emplace(item, due);
    if (!inserted && due < it->second) it->second = due;
    // Get may be sleeping until a later time.
    cv_.notify_all();
  }

  // The next item, now marked as being processed; nullopt once the queue is shut down
  // and empty.
  std::optional<T> Get() {
    std::unique_lock lk(mu_);
    for (;;) {
      promoteLocked();
      if (!queue_.empty()) break;
      if (shutting_down_) return std::nullopt;
      if (waiting_.empty()) {
        cv_.wait(lk);
      } else {
        clock_->WaitUntil(cv_, lk, earliestLocked());
      }
    }
    T item = std::move(queue_.front());
    queue_.pop_front();
    processing_.insert(item);
    dirty_.erase(item);
    return item;
  }

  void Done(const T& item) {
    std::lock_guard g(mu_);
    processing_.erase(item);
    if (dirty_.count(item)) {
      queue_.push_back(item);
      cv_.notify_all();
    }
  }

  void ShutDown() {
    std::lock_guard g(mu_);
    shutting_down_ = true;
    waiting_.clear();
    cv_.notify_all();
  }

  bool ShuttingDown() const {
    std::lock_guard g(mu_);
    return shutting_down_;
  }

  // Items ready to be handed out (due delayed items included).
  size_t Len() {
    std::lock_guard g(mu_);
    promoteLocked();
    return queue_.size();
  }

  // Nothing ready and nothing being processed; delayed items not yet due may remain.
  bool Idle() {
    std::lock_guard g(mu_);
    promoteLocked();
    return queue_.empty() && processing_.empty();
  }

  // Items waiting for their time.
  size_t DelayedLen() const {
    std::lock_guard g(mu_);
    return waiting_.size();
  }

 private:
  void addLocked(const T& item) {
    if (shutting_down_) return;
    if (dirty_.count(item)) return;
    dirty_.insert(item);
    if (processing_.count(item)) return;
    queue_.push_back(item);
    cv_.notify_all();
  }

  void promoteLocked() {
    if (waiting_.empty()) return;
    auto now = clock_->Now();
    // Due items enter in the order of their due times.
    std::multimap<Clock::time_point, T> due;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->second <= now) {
        due.emplace(it->second, it->first);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [t, item] : due) addLocked(item);
  }

  Clock::time_point earliestLocked() const {
    auto best = Clock::time_point::max();
    for (const auto& [item, due] : waiting_) best = std::min(best, due);
    return best;
  }

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  std::set<T> dirty_;
  std::set<T> processing_;
  std::map<T, Clock::time_point> waiting_;
  bool shutting_down_ = false;
};

}  // namespace zorvane::agent::manager
