#pragma once
// Admits calls into an object that others hold callbacks to, until its owner stops it: Close
// refuses every later call and waits for those in flight, so that the object can go right
// after. Callbacks hold the object by a plain pointer and the gate by a shared one, so that
// one called late finds the gate closed rather than a freed object. A call that tried to
// close the gate it runs in would wait for itself: that ends the process with a message.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorvane {

class CallGate {
 public:
  // Inside the gate while it lives, on the thread that entered; empty (false) when the gate
  // was closed.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->Leave();
    }
    explicit operator bool() const { return gate_ != nullptr; }

   private:
    friend class CallGate;
    explicit Pass(CallGate* g) : gate_(g) {}
    CallGate* gate_ = nullptr;
  };

  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  Pass Enter() {
    std::lock_guard l(mu_);
    if (closed_) return Pass();
    inside_.push_back(std::this_thread::get_id());
    return Pass(this);
  }

  // Idempotent.
  void Close() {
    std::unique_lock l(mu_);
    closed_ = true;
    if (std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()) != inside_.end()) {
      std::fputs("fatal: a call closes the gate it runs in and would wait for itself\n", stderr);
      std::abort();
    }
    left_.wait(l, [this] { return inside_.empty(); });
  }

  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  void Leave() {
    std::lock_guard l(mu_);
    inside_.erase(std::find(inside_.begin(), inside_.end(), std::this_thread::get_id()));
    if (inside_.empty()) left_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable left_;
  bool closed_ = false;
  std::vector<std::thread::id> inside_;  // one entry per call in flight
};

}  // namespace zorvane
