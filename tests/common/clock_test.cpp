#include "common/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/sleep.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;

// Ends within a generous bound, or the test fails instead of hanging.
template <class F>
bool EndsWithin(std::future<F>& f, std::chrono::seconds limit = 20s) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Stops a sleep left running by a failed check, so that its future can be destroyed.
struct StopAtEnd {
  std::stop_source& s;
  ~StopAtEnd() { s.request_stop(); }
};

bool WaitsOn(const FakeClock& clock) {
  for (int i = 0; i < 2000 && clock.Waiting() == 0; ++i) std::this_thread::sleep_for(5ms);
  return clock.Waiting() == 1;
}

// A sleep on a fake clock passes with the clock, not with the time on the wall, and a stop
// ends it at once.
TEST(SleepFor, FakeClockSleepEndsWhenTimePassesOrAtOnceOnStop) {
  FakeClock clock;
  std::stop_source never;
  auto slept = std::async(std::launch::async, [&] { return SleepFor(10min, never.get_token(), &clock); });
  StopAtEnd end_first{never};
  ASSERT_TRUE(WaitsOn(clock));
  for (int i = 0; i < 9; ++i) {
    clock.Advance(1min);
    ASSERT_EQ(slept.wait_for(5ms), std::future_status::timeout) << "woke after " << i + 1 << " minutes";
  }
  clock.Advance(1min);
  ASSERT_TRUE(EndsWithin(slept));
  EXPECT_TRUE(slept.get());

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return SleepFor(10min, stop.get_token(), &clock); });
  StopAtEnd end_second{stop};
  ASSERT_TRUE(WaitsOn(clock));
  stop.request_stop();
  ASSERT_TRUE(EndsWithin(stopped));
  EXPECT_FALSE(stopped.get());
}

// The steady clock: a stop asked before or during the sleep ends it, even a sleep whose end
// lies past the end of time.
TEST(SleepFor, SteadyClockEndsOnStopAndHandlesAnyLength) {
  EXPECT_TRUE(SleepFor(0s, {}));
  EXPECT_TRUE(SleepFor(-1s, {}));
  EXPECT_TRUE(SleepFor(1ms, {}));
  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(SleepFor(1h, before.get_token()));

  std::stop_source stop;
  auto endless = std::async(std::launch::async,
                            [&] { return SleepFor(Clock::duration::max(), stop.get_token()); });
  StopAtEnd end{stop};
  ASSERT_EQ(endless.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_TRUE(EndsWithin(endless));
  EXPECT_FALSE(endless.get());
}

// A fake clock that lets every wait pass runs a retry loop through at once and tells each
// pause's length, without moving for waits that are already due.
TEST(FakeClock, AdvanceOnWaitPassesEveryWaitAndReportsIt) {
  FakeClock clock;
  std::vector<Clock::duration> seen;
  clock.AdvanceOnWait([&](Clock::duration d) { seen.push_back(d); });
  const auto start = clock.Now();
  EXPECT_TRUE(SleepFor(5s, {}, &clock));
  EXPECT_TRUE(SleepFor(30s, {}, &clock));
  EXPECT_TRUE(SleepFor(0s, {}, &clock));
  EXPECT_EQ(seen, (std::vector<Clock::duration>{5s, 30s}));
  EXPECT_EQ(clock.Now() - start, 35s);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SleepFor(5s, stop.get_token(), &clock));
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace zorvane
