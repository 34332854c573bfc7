#include "common/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

TEST(TaskGroup, JoinAllWaitsForEveryTaskAndTheGroupStaysUsable) {
  TaskGroup g;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    g.Go([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
  }
  g.JoinAll();
  EXPECT_EQ(done.load(), 3);
  g.Go([&] { ++done; });
  g.JoinAll();
  EXPECT_EQ(done.load(), 4);
}

// A task that ends its own group would join itself: the owner's fault, named at once.
TEST(TaskGroup, ATaskThatEndsItsOwnGroupIsNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto g = std::make_unique<TaskGroup>();
        auto* owner = &g;
        g->Go([owner] { owner->reset(); });
        std::this_thread::sleep_for(30s);  // the task ends the process long before
      },
      "joins itself");
}

}  // namespace
