#pragma once
// The one time seam: every component that waits takes a Clock (null: the steady clock).
// Schedules run in minutes and retries pause for seconds; tests drive a FakeClock so that
// a ten-minute interval passes in a call.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace zorvane {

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

  // Now() + d, held at the end of time instead of overflowing.
  time_point After(duration d) const {
    const time_point now = Now();
    return d >= time_point::max() - now ? time_point::max() : now + d;
  }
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
// The process's steady clock, for callers given no clock.
Clock& SteadyClock();

// Waits d on clock (the steady clock when null), or less when stop is requested; false
// when it was. The one interruptible sleep.
bool SleepFor(Clock::duration d, const std::stop_token& stop, Clock* clock = nullptr);

// Time moves only by Advance, or, once AdvanceOnWait is set, by every wait to its deadline
// (for code that only pauses: a retry loop runs through at once, its pauses recorded).
// Waiters are woken on every move; their mutex is taken while notifying, so a waiter that
// has checked the time but not yet slept cannot miss the move. A queue waiting on the clock
// must outlive any Advance running at the same time.
class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard g(mu_);
    return now_;
  }

  void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                 time_point deadline) override {
    std::function<void(duration)> seen;
    duration passed{};
    bool advanced = false;
    {
      std::lock_guard g(mu_);
      if (now_ >= deadline) return;
      if (auto_advance_) {
        passed = deadline - now_;
        now_ = deadline;
        seen = seen_;
        advanced = true;
      } else {
        waiters_.emplace_back(lk.mutex(), &cv);
      }
    }
    if (advanced) {
      if (seen) seen(passed);
      return;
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

  // Waits in progress: a test moves the clock once its subject waits.
  size_t Waiting() const {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

  // From now on every wait passes at once; seen (optional) gets each wait's length, called
  // on the waiting thread with the waiter's lock held.
  void AdvanceOnWait(std::function<void(duration)> seen = {}) {
    std::lock_guard g(mu_);
    auto_advance_ = true;
    seen_ = std::move(seen);
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  std::vector<std::pair<std::mutex*, std::condition_variable*>> waiters_;
  bool auto_advance_ = false;
  std::function<void(duration)> seen_;
};

}  // namespace zorvane
