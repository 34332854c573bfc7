/*
 * Drives a gate from two threads to show that closing it waits for calls already inside and turns
 * away later ones.
 */
#include "common/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

TEST(CallGate, CloseWaitsForTheCallsInsideAndRefusesLaterOnes) {
  CallGate gate;
  std::promise<void> leave;
  std::promise<void> entered;
  std::atomic<bool> left{false};
  std::thread call([&] {
    auto pass = gate.Enter();
    EXPECT_TRUE(pass);
    entered.set_value();
    leave.get_future().wait();
    left = true;
  });
  // Without this wait Close could run first and Enter would be refused.
  entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { gate.Close(); });
  EXPECT_EQ(closed.wait_for(100ms), std::future_status::timeout);  // a call is still inside
  leave.set_value();
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  // left is set while the pass is still held, so a Close that returned early could find it false.
  EXPECT_TRUE(left.load());
  call.join();
  EXPECT_FALSE(gate.Enter());
  EXPECT_TRUE(gate.Closed());
  gate.Close();  // idempotent
}

TEST(CallGate, ACallThatClosesItsOwnGateIsNamed) {
  // This style runs the death test in a freshly started copy of the binary instead of a bare fork,
  // which matters once threads have been used.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CallGate gate;
        auto pass = gate.Enter();
        gate.Close();
      },
      "closes the gate it runs in");
}

}  // namespace
