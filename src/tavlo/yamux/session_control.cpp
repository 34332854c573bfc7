// The session's control thread: the frames the reader owes (ping replies, resets), keep-alive
// pings and the per-stream open and close timers.
#include <algorithm>

#include "tavlo/yamux/session_core.h"

namespace zorvane::tavlo::yamux::detail {

void Core::QueueControl(const Header& h) {
  {
    std::lock_guard g(mu);
    if (shutdown) return;
    // A peer flooding pings while our writes stall gets no unbounded queue.
    if (ctl_q.size() >= kMaxControlQueue) return;
    ctl_q.push_back(h);
  }
  ctl_cv.notify_one();
}

void Core::ControlLoop() {
  std::unique_lock lk(mu);
  rw::Deadline next_ping = cfg.EnableKeepAlive ? rw::Clock::now() + cfg.KeepAliveInterval : rw::kNoDeadline;
  std::vector<Header> out;
  std::vector<Timer> due;
  while (!shutdown) {
    if (ctl_q.empty()) WaitForWork(lk, next_ping);
    if (shutdown) break;
    auto now = rw::Clock::now();
    out.assign(ctl_q.begin(), ctl_q.end());
    ctl_q.clear();
    TakeDueTimers(now, due);
    bool ka_failed = ka_pending && now >= ka_deadline;
    if (cfg.EnableKeepAlive && !ka_pending && now >= next_ping) {
      ka_id = ping_id++;
      ka_pending = true;
      ka_deadline = now + cfg.ConnectionWriteTimeout;
      out.push_back(Encode(FrameType::Ping, kFlagSYN, 0, ka_id));
      next_ping = now + cfg.KeepAliveInterval;
    }
    lk.unlock();
    if (ka_failed) {
      Log("[ERR] yamux: keepalive failed: {}", kErrKeepAliveTimeout);
      Shutdown(Error{kErrKeepAliveTimeout, ETIMEDOUT});
      return;
    }
    if (!out.empty()) {
      std::vector<iovec> v;
      for (auto& h : out) v.push_back({h.data(), h.size()});
      if (!WriteFrames(v.data(), static_cast<int>(v.size()))) return;
    }
    for (auto& t : due) FireTimer(t);
    lk.lock();
  }
}

// Sleeps until the next keep-alive ping, the limit for its answer or the first timer, or
// until woken.
void Core::WaitForWork(std::unique_lock<std::mutex>& lk, rw::Deadline next_ping) {
  rw::Deadline wake = next_ping;
  if (ka_pending) wake = std::min(wake, ka_deadline);
  if (!timers.empty()) wake = std::min(wake, timers.begin()->first.first);
  ctl_wake = wake;
  if (wake == rw::kNoDeadline) {
    ctl_cv.wait(lk);
  } else {
    ctl_cv.wait_until(lk, wake);
  }
  ctl_wake = rw::Deadline::min();
}

void Core::TakeDueTimers(rw::Deadline now, std::vector<Timer>& due) {
  due.clear();
  while (!timers.empty() && timers.begin()->first.first <= now) {
    auto it = timers.begin();
    auto& m = it->second.kind == TimerKind::Open ? open_timers : close_timers;
    if (auto s = it->second.s.lock()) m.erase(s->StreamID());
    due.push_back(it->second);
    timers.erase(it);
  }
}

void Core::FireTimer(const Timer& t) {
  auto s = t.s.lock();
  if (!s) return;
  if (t.kind == TimerKind::Close) {
    s->CloseTimedOut(SessionKey{});
    return;
  }
  if (s->OpenSettled(SessionKey{})) return;
  Log("[ERR] yamux: aborted stream open (destination={}): {}", raddr, kErrTimeout);
  Shutdown(TimeoutErr());
}

}  // namespace zorvane::tavlo::yamux::detail
