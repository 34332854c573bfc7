// The delaying work queue: merging, re-queue after Done, delayed items on a fake clock,
// shut-down draining. Each case is a script of operations checked step by step.
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/manager/queue.h"

using namespace zorvane::agent::manager;
using namespace std::chrono_literals;

namespace {

// Runs the delaying queue through small scripts: a case is a list of operations, and one loop
// applies them to a new queue and fake clock on a single thread, so the outcome depends on the
// order of the steps alone. Blocking cannot be shown that way, so the tests at the end call Get
// from a second thread and wake it by an add, by the clock or by shut-down.
struct Op {
  // Get takes an item that must already be ready. GetShutdown expects an empty answer, so it
  // belongs after ShutDown with the ready items taken; anywhere else it would block or receive an
  // item.
  enum Kind { Add, AddAfter, Advance, Get, Done, ShutDown, Len, GetShutdown } kind;
  std::string item;  // Add/AddAfter/Get (expected)/Done
  std::chrono::minutes d{0};
  size_t len = 0;
};

// The builders fill the fields in declaration order, kind, item, d, len, so reordering Op means
// changing each of them.
Op add(std::string i) { return {Op::Add, std::move(i), {}, 0}; }
Op addAfter(std::string i, int m) { return {Op::AddAfter, std::move(i), std::chrono::minutes(m), 0}; }
Op advance(int m) { return {Op::Advance, "", std::chrono::minutes(m), 0}; }
Op get(std::string expect) { return {Op::Get, std::move(expect), {}, 0}; }
Op done(std::string i) { return {Op::Done, std::move(i), {}, 0}; }
Op shutDown() { return {Op::ShutDown, "", {}, 0}; }
Op len(size_t n) { return {Op::Len, "", {}, n}; }
Op getShutdown() { return {Op::GetShutdown, "", {}, 0}; }

struct Case {
  const char* name;
  std::vector<Op> ops;
};

// Len counts ready items, neither delayed ones nor those handed out by Get. In "add while
// processing", two adds after Get leave Len at 0 until Done puts one "a" back. In the "earlier
// time wins" cases, times 5 and 10 for "a" give one item at 5 and nothing later, so the later time
// is forgotten. After shut-down, "b" and the new adds vanish, while the waiting "a" is still
// handed out.
const Case kCases[] = {
    {"fifo", {add("a"), add("b"), get("a"), get("b"), len(0)}},
    {"equal waiting items merge", {add("a"), add("b"), add("a"), len(2), get("a"), get("b"), len(0)}},
    {"add while processing runs once more after Done",
     {add("a"), get("a"), add("a"), add("a"), len(0), done("a"), len(1), get("a"), done("a"),
      len(0)}},
    {"done without a new add does not re-queue", {add("a"), get("a"), done("a"), len(0)}},
    {"processing one item does not hold back another",
     {add("a"), get("a"), add("b"), len(1), get("b")}},
    {"zero and negative delay are an add", {addAfter("a", 0), addAfter("b", -1), len(2), get("a"), get("b")}},
    {"delayed item becomes ready at its time",
     {addAfter("a", 10), len(0), advance(9), len(0), advance(1), len(1), get("a")}},
    {"earlier time wins (later add)",
     {addAfter("a", 10), addAfter("a", 5), advance(5), len(1), get("a"), done("a"), advance(10), len(0)}},
    {"earlier time wins (earlier add)",
     {addAfter("a", 5), addAfter("a", 10), advance(5), len(1), get("a"), done("a"), advance(10), len(0)}},
    {"due items enter in due order", {addAfter("b", 2), addAfter("a", 3), advance(3), get("b"), get("a")}},
    {"due item merges with a waiting equal item", {add("a"), addAfter("a", 1), advance(1), len(1), get("a"), len(0)}},
    {"due item while processing waits for Done",
     {add("a"), get("a"), addAfter("a", 1), advance(1), len(0), done("a"), len(1), get("a")}},
    {"shut-down drops future items, ignores adds, drains the rest",
     {add("a"), addAfter("b", 1), shutDown(), add("c"), addAfter("d", 0), addAfter("e", 1), advance(2),
      get("a"), getShutdown()}},
    {"an item added during processing before shut-down still drains",
     {add("a"), get("a"), add("a"), shutDown(), done("a"), get("a"), done("a"), getShutdown()}},
};

class QueueCases : public ::testing::TestWithParam<Case> {};

TEST_P(QueueCases, Script) {
  auto clock = std::make_shared<FakeClock>();
  DelayingQueue<std::string> q(clock);
  int step = 0;
  for (const auto& op : GetParam().ops) {
    // Adds the zero-based step number to failure messages; one case may repeat the same operation
    // several times.
    SCOPED_TRACE("step " + std::to_string(step++));
    switch (op.kind) {
      case Op::Add: q.Add(op.item); break;
      case Op::AddAfter: q.AddAfter(op.item, op.d); break;
      case Op::Advance: clock->Advance(op.d); break;
      case Op::Done: q.Done(op.item); break;
      case Op::ShutDown: q.ShutDown(); break;
      case Op::Len: EXPECT_EQ(q.Len(), op.len); break;
      case Op::Get: {
        // Never block the test on a wrong expectation.
        ASSERT_GT(q.Len(), 0u) << "expected " << op.item;
        // The item counts as being processed from here until the script's Done for it, which is
        // why a further add in between does not show in Len.
        auto got = q.Get();
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, op.item);
        break;
      }
      // An empty optional is how the queue says that it is shut down and drained.
      case Op::GetShutdown: EXPECT_FALSE(q.Get().has_value()); break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Semantics, QueueCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                           // Test names may hold letters, digits and underscores, so "earlier time
                           // wins (later add)" becomes "earlier_time_wins__later_add_". Case names
                           // must still differ after this replacement.
                           std::string n = info.param.name;
                           for (auto& ch : n) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// A blocked Get wakes for an add, for a delayed item whose time comes, and for shut-down.
TEST(QueueBlocking, GetWakesForAddTimeAndShutdown) {
  auto clock = std::make_shared<FakeClock>();
  DelayingQueue<std::string> q(clock);

  auto f1 = std::async(std::launch::async, [&] { return q.Get(); });
  // Running into the time limit is the expected result: with nothing in the queue, Get has not
  // returned.
  EXPECT_EQ(f1.wait_for(50ms), std::future_status::timeout);
  q.Add("x");
  ASSERT_EQ(f1.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f1.get(), std::optional<std::string>("x"));

  // "x" has not been marked Done, which does not hold back a different item.
  q.AddAfter("y", 10min);
  auto f2 = std::async(std::launch::async, [&] { return q.Get(); });
  EXPECT_EQ(f2.wait_for(50ms), std::future_status::timeout);
  clock->Advance(5min);
  // Half of the ten minutes have passed: a clock movement may wake the waiting thread, but it must
  // not hand out the item early.
  EXPECT_EQ(f2.wait_for(50ms), std::future_status::timeout);
  clock->Advance(5min);
  ASSERT_EQ(f2.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f2.get(), std::optional<std::string>("y"));

  auto f3 = std::async(std::launch::async, [&] { return q.Get(); });
  // Whether the thread is already waiting in Get or has yet to call it, the answer is the same
  // empty optional.
  q.ShutDown();
  ASSERT_EQ(f3.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(f3.get().has_value());
}

// On the real clock a delayed item arrives by itself.
TEST(QueueBlocking, RealClockDelay) {
  DelayingQueue<std::string> q;
  q.AddAfter("z", 20ms);
  EXPECT_EQ(q.Len(), 0u);
  // No further add and no clock step follows, so the passing of the delay has to end this Get.
  auto f = std::async(std::launch::async, [&] { return q.Get(); });
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::optional<std::string>("z"));
}

}  // namespace
