#include "common/clock.h"

namespace zorvane {

std::shared_ptr<Clock> NewRealClock() { return std::make_shared<RealClock>(); }

Clock& SteadyClock() {
  static RealClock clock;  // stateless; lives as long as the process
  return clock;
}

bool SleepFor(Clock::duration d, const std::stop_token& stop, Clock* clock) {
  Clock& c = clock ? *clock : SteadyClock();
  std::mutex m;
  std::condition_variable cv;
  // Declared before the lock: a stop already requested runs the callback here, and its
  // destructor waits for one running elsewhere, which needs m.
  std::stop_callback wake(stop, [&] {
    std::lock_guard g(m);
    cv.notify_all();
  });
  std::unique_lock lk(m);
  const Clock::time_point deadline = c.After(d);
  while (!stop.stop_requested() && c.Now() < deadline) c.WaitUntil(cv, lk, deadline);
  return !stop.stop_requested();
}

}  // namespace zorvane
