#pragma once
// The one blocking queue between threads: bounded (capacity 0 is a rendezvous, the sender
// waits until a receiver has taken the value), closable to release blocked receivers, and
// every blocking wait ends at once when its stop token is stopped.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace zorvane {

template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : cap_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Waits for room (and, on a rendezvous, for a receiver to take the value). False when the
  // queue was closed or stop was requested first; a value not yet taken is withdrawn then,
  // except one left in a closed queue, which receivers may still drain.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return closed_ || q_.size() < Room(); });
    if (closed_ || stop.stop_requested()) return false;
    q_.push_back(std::move(v));
    const uint64_t ticket = ++sent_;
    cv_.notify_all();
    CallNotify(lk);
    if (cap_ != 0) return true;
    cv_.wait(lk, stop, [&] { return closed_ || taken_ >= ticket; });
    if (taken_ >= ticket) return true;
    // Only one value waits in a rendezvous at a time: it is this one.
    if (!closed_ && !q_.empty()) q_.pop_back(), --sent_;
    return false;
  }

  // Never blocks; false when full, closed, or a rendezvous (which needs a waiting sender).
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || cap_ == 0 || q_.size() >= Room()) return false;
    q_.push_back(std::move(v));
    ++sent_;
    cv_.notify_all();
    CallNotify(lk);
    return true;
  }

  // Called (outside the queue's lock) after each value that arrives, and at once when one
  // is already waiting: lets one task serve many queues without blocking on each.
  void SetNotify(std::function<void()> fn) {
    bool pending;
    {
      std::lock_guard lk(mu_);
      notify_ = fn;
      pending = !q_.empty();
    }
    if (pending && fn) fn();
  }

  // A waiting value, without blocking.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    return TakeLocked();
  }

  // nullopt once closed and drained, or when stop was requested first.
  std::optional<T> Recv(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  // As Recv, waiting at most d.
  template <class Rep, class Per>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Per> d, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, stop, d, [&] { return closed_ || !q_.empty(); });
    return TakeLocked();
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  size_t Room() const { return std::max<size_t>(cap_, 1); }

  void CallNotify(std::unique_lock<std::mutex>& lk) {
    if (!notify_) return;
    auto n = notify_;
    lk.unlock();
    n();
    lk.lock();
  }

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
  std::condition_variable_any cv_;
  std::deque<T> q_;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
  std::function<void()> notify_;
};

}  // namespace zorvane
