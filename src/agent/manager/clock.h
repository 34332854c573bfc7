#pragma once
// Time source of the work queue and the manager. Schedules run in minutes; tests drive a
// FakeClock so that a ten-minute interval passes in a call.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zorvane::agent::manager {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks on cv (lk held on entry and on return) until it is notified or this clock
  // reaches deadline. Spurious returns are allowed; callers re-check their condition.
  virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                         time_point deadline) = 0;
};

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 time_point deadline) override {
    cv.wait_until(lk, deadline);
  }
};

std::shared_ptr<Clock> NewRealClock();

// Time moves only by Advance. Waiters are woken on every move; their mutex is taken while
// notifying, so a waiter that has checked the time but not yet slept cannot miss the move.
// A queue waiting on the clock must outlive any Advance running at the same time.
class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard g(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 time_point deadline) override {
    {
      std::lock_guard g(mu_);
      if (now_ >= deadline) return;
      waiters_.emplace_back(lk.mutex(), &cv);
    }
    cv.wait(lk);
    std::lock_guard g(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), std::make_pair(lk.mutex(), &cv));
    if (it != waiters_.end()) waiters_.erase(it);
  }

  void Advance(duration d) {
    std::vector<std::pair<std::mutex*, std::condition_variable*>> ws;
    {
      std::lock_guard g(mu_);
      now_ += d;
      ws = waiters_;
    }
    for (auto& [m, cv] : ws) {
      std::lock_guard g(*m);
      cv->notify_all();
    }
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
};

}  // namespace zorvane::agent::manager
