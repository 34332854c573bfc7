#pragma once
// The one interruptible sleep: every wait of a task that can be stopped ends at once on stop.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zorvane {

// Waits d, or less when stop is requested; false when it was.
inline bool SleepFor(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  (void)cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace zorvane
