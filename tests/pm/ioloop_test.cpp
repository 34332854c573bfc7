// The process manager's I/O loop with real pipes.
#include "pm/ioloop.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace zorvane::pm {
namespace {

using namespace std::chrono_literals;

// A callback writes and rolls output files, which can take long: while one runs, other
// descriptors are added and removed (under the process master's lock) without waiting for
// it, and only a removal of the running registration waits for its callback to end.
TEST(IoLoop, SlowCallbackHoldsUpOnlyItsOwnRemoval) {
  IoLoop loop;
  auto a = PipeFds(O_CLOEXEC | O_NONBLOCK);
  auto b = PipeFds(O_CLOEXEC | O_NONBLOCK);
  ASSERT_TRUE(a && b);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false, ended = false;
  const int a_fd = a->read.get();
  const uint64_t slow = loop.Add(std::move(a->read), [&] {
    char c;
    (void)!::read(a_fd, &c, 1);
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ended = true;
    return true;
  });
  ASSERT_NE(slow, 0u);
  ASSERT_EQ(::write(a->write.get(), "x", 1), 1);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }

  auto other = std::async(std::launch::async, [&] {
    const uint64_t id = loop.Add(std::move(b->read), [] { return true; });
    loop.Remove(id);
    return id;
  });
  const bool other_free = other.wait_for(20s) == std::future_status::ready;
  auto own = std::async(std::launch::async, [&] { loop.Remove(slow); });
  const bool own_waited = own.wait_for(200ms) == std::future_status::timeout;
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(other_free) << "adding a descriptor waited for another one's callback";
  EXPECT_NE(other.get(), 0u);
  EXPECT_TRUE(own_waited) << "removal returned while its callback still ran";
  own.get();
  std::lock_guard lk(mu);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace zorvane::pm
