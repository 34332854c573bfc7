#pragma once
// A small Go-style channel: a bounded queue (capacity 0 = rendezvous, the sender waits
// until a receiver has taken the value) that can be closed to release blocked receivers.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace zorvane::pm {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}

  // False when the channel was closed before the value was taken.
  bool Send(T v) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || q_.size() < std::max<size_t>(cap_, 1); });
    if (closed_) return false;
    q_.push_back(std::move(v));
    uint64_t ticket = ++sent_;
    cv_.notify_all();
    if (notify_) {
      auto n = notify_;
      lk.unlock();
      n();
      lk.lock();
    }
    if (cap_ == 0) {
      cv_.wait(lk, [&] { return closed_ || taken_ >= ticket; });
      return taken_ >= ticket;
    }
    return true;
  }

  // Never blocks; false when full or closed.
  bool TrySend(T v) {
    std::function<void()> n;
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= std::max<size_t>(cap_, 1) || cap_ == 0) return false;
      q_.push_back(std::move(v));
      ++sent_;
      cv_.notify_all();
      n = notify_;
    }
    if (n) n();
    return true;
  }

  // Called (outside the channel's lock) after each value that arrives, and at once when
  // one is already waiting: lets one task serve many channels without blocking on each.
  void SetNotify(std::function<void()> fn) {
    bool pending;
    {
      std::lock_guard lk(mu_);
      notify_ = fn;
      pending = !q_.empty();
    }
    if (pending && fn) fn();
  }

  // Takes a waiting value without blocking.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  template <class Rep, class Per>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace zorvane::pm
