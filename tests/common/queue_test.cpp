/*
 * Drives Queue at capacities zero, one and two, with real threads wherever a call has to block. At
 * capacity zero Send waits until a receiver takes the value; at a larger one values sit in the
 * queue until it is full. The blocking tests start their callers first, pause 100ms so they reach
 * the wait, then receive, close or stop and look at how the calls return.
 */
#include "common/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace zorvane {
namespace {

using namespace std::chrono_literals;

TEST(Queue, RendezvousSenderWaitsForTheReceiver) {
  Queue<int> q(0);
  EXPECT_FALSE(q.TrySend(1)) << "a rendezvous needs a waiting sender";
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(7));
    returned = true;
  });
  // The value waits for a receiver, and so does its sender.
  std::this_thread::sleep_for(100ms);
  // A Send that had merely stored the value and returned would have set the flag during the pause.
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(q.RecvFor(10s), 7);
  sender.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(q.RecvFor(10ms)) << "nothing left behind";
}

TEST(Queue, BoundedTrySendNotifyAndCloseDrains) {
  Queue<std::string> q(2);
  int notified = 0;
  EXPECT_TRUE(q.TrySend("a"));
  // Installed with "a" already queued, the callback fires at once, then again for "b"; the refused
  // "c" adds nothing, so the count stays at 2.
  q.SetNotify([&] { ++notified; });
  EXPECT_EQ(notified, 1) << "a value already waiting is announced at once";
  EXPECT_TRUE(q.TrySend("b"));
  EXPECT_FALSE(q.TrySend("c")) << "full";
  EXPECT_EQ(notified, 2);
  q.Close();
  // Close refuses new values but keeps the queued ones: both are still received in order before
  // Recv comes back empty instead of blocking.
  EXPECT_FALSE(q.Send("d"));
  EXPECT_EQ(q.Recv(), "a");
  EXPECT_EQ(q.TryRecv(), "b");
  EXPECT_FALSE(q.Recv()) << "closed and drained";
}

// Every blocking wait ends when the queue closes or its stop token is stopped; a rendezvous
// value whose sender was stopped is withdrawn, not handed to a later receiver.
TEST(Queue, CloseAndStopEndEveryBlockedWait) {
  enum class End { Close, Stop };
  for (End end : {End::Close, End::Stop}) {
    SCOPED_TRACE(end == End::Close ? "close" : "stop");
    // Each queue blocks its caller for its own reason: nothing to receive, a single slot taken by
    // 0, and no receiver to meet.
    Queue<int> empty(1), full(1), rendezvous(0);
    ASSERT_TRUE(full.TrySend(0));
    std::stop_source stop;
    auto recv = std::async(std::launch::async, [&] { return empty.Recv(stop.get_token()); });
    auto recv_for = std::async(std::launch::async, [&] { return empty.RecvFor(1h, stop.get_token()); });
    auto send = std::async(std::launch::async, [&] { return full.Send(1, stop.get_token()); });
    auto meet = std::async(std::launch::async, [&] { return rendezvous.Send(2, stop.get_token()); });
    std::this_thread::sleep_for(100ms);
    if (end == End::Close) {
      empty.Close();
      full.Close();
      rendezvous.Close();
    } else {
      stop.request_stop();
    }
    // Generous bounds: only a hang fails these.
    ASSERT_EQ(recv.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(recv_for.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(send.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(meet.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(recv.get());
    EXPECT_FALSE(recv_for.get());
    EXPECT_FALSE(send.get());
    EXPECT_FALSE(meet.get());
    if (end == End::Stop) {
      EXPECT_FALSE(rendezvous.TryRecv()) << "withdrawn";
    }
    EXPECT_EQ(full.TryRecv(), 0);
    EXPECT_FALSE(full.TryRecv()) << "the stopped value never went in";
  }
}

}  // namespace
}  // namespace zorvane
