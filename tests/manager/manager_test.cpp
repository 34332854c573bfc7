// Manager scheduling with an executor double on a fake clock: the double records every
// call, answers run-if and uninstall as told, and can hold a call until released.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/manager/manager.h"
#include "common/log.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::agent::manager;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// Drives the manager's scheduling in small steps: a test hands over a bundle, moves the fake
// clock, waits until the worker is idle and then compares the executor double's call list, order
// included. Recorded calls carry a prefix, R: for reconcile, IF: for run-if and U: for uninstall,
// so one list of strings shows kind, target and order. Worker and test thread share the double,
// whose state sits behind one mutex; Hold, WaitHeld and Release, in that order, freeze the worker
// inside a call while the test looks at the manager. The last test puts the real executor in the
// double's place.
class FakeExec : public agent::executor::Interface {
 public:
  // enter must come before the guard: it locks mu_ itself, and a std::mutex cannot be taken twice
  // by one thread. Since a held call waits inside enter, Last shows the configuration only after
  // Release.
  config::ConfigResult Reconcile(const config::Config& c) override {
    enter("R:" + c.Name);
    std::lock_guard g(mu_);
    last_[c.Name] = c;
    config::ConfigResult r;
    r.Name = c.Name;
    r.Version = c.Version;
    r.Type = "success";
    r.Reason = "ok";
    return r;
  }
  Result<bool> RunIF(const config::Config& c) override {
    enter("IF:" + c.Name);
    std::lock_guard g(mu_);
    // A set error wins over a set answer and stays for later calls; a name with neither answers
    // true, so tests that say nothing about run-if get a run.
    if (auto e = runif_errs_.find(c.Name); e != runif_errs_.end()) return Err(e->second);
    auto it = runif_.find(c.Name);
    return it == runif_.end() ? true : it->second;
  }
  // Errors are queued per name and each call uses up one. With a single "boom" queued for "a", the
  // first U:a fails and the second succeeds, which is what the retry test relies on.
  Result<> Uninstall(const config::Config& c) override {
    enter("U:" + c.Name);
    std::lock_guard g(mu_);
    // operator[] creates an empty queue for a name not seen before, and an empty queue means
    // success.
    auto& errs = uninstall_errs_[c.Name];
    if (errs.empty()) return {};
    // Copied before pop_front, which destroys the element that front() refers to.
    std::string e = errs.front();
    errs.pop_front();
    return Err(e);
  }

  // Returns a copy, so matchers can walk the list without the lock while the worker goes on
  // recording.
  std::vector<std::string> Calls() {
    std::lock_guard g(mu_);
    return calls_;
  }
  // Locks through Calls; taking mu_ here as well would deadlock.
  size_t Count(const std::string& call) {
    auto c = Calls();
    return std::count(c.begin(), c.end(), call);
  }
  void SetRunIF(const std::string& name, bool run) {
    std::lock_guard g(mu_);
    runif_[name] = run;
  }
  void FailRunIF(const std::string& name, std::string err) {
    std::lock_guard g(mu_);
    runif_errs_[name] = std::move(err);
  }
  void FailUninstall(const std::string& name, std::string err) {
    std::lock_guard g(mu_);
    uninstall_errs_[name].push_back(std::move(err));
  }
  // A name that has not been reconciled yields a default-constructed configuration, not an error.
  config::Config Last(const std::string& name) {
    std::lock_guard g(mu_);
    return last_[name];
  }
  // The next call named `call` waits inside the executor until Release.
  void Hold(const std::string& call) {
    std::lock_guard g(mu_);
    held_ = call;
    // Reset for a second Hold in one test: a true left by an earlier Release would let the next
    // held call pass straight through.
    released_ = false;
  }
  // Polls instead of waiting on cv_; the guard lives inside the predicate, so mu_ is free between
  // polls and the worker can get into enter.
  bool WaitHeld() {
    return zvtest::WaitFor([&] {
      std::lock_guard g(mu_);
      return holding_;
    }, 30);
  }
  void Release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  // The call is recorded before it waits, so a held call already shows in Calls. While blocked,
  // the wait gives up mu_, which lets the test read the list, queue errors and call Release.
  void enter(const std::string& call) {
    std::unique_lock g(mu_);
    calls_.push_back(call);
    if (call == held_) {
      holding_ = true;
      // The predicate covers a wake-up without a Release, and a Release that comes before the wait
      // begins.
      cv_.wait(g, [&] { return released_; });
      holding_ = false;
      // One Hold stops one call: with the name cleared, the following run of the same
      // configuration passes. The merge test needs this, as "R:c" runs again right after its
      // release.
      held_.clear();
    }
  }

  // Guards the fields below, which the worker writes or reads during calls and the test thread
  // sets or reads in between.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, bool> runif_;
  std::map<std::string, std::string> runif_errs_;
  std::map<std::string, std::deque<std::string>> uninstall_errs_;
  std::map<std::string, config::Config> last_;
  std::string held_;
  // True just while a call is blocked in enter, so WaitHeld cannot succeed on a call that is
  // merely announced.
  bool holding_ = false;
  bool released_ = false;
};

// Records each result and then answers with an error, so a test using it also shows that a failed
// notification is logged and does not stop later runs.
class Collect : public Reporter {
 public:
  Result<> Notify(const config::ConfigResult& r) override {
    std::lock_guard g(mu_);
    results.push_back(r);
    return Err("server gone");
  }
  // Public along with results, because a test must hold it while reading what the worker thread
  // appends.
  std::mutex mu_;
  std::vector<config::ConfigResult> results;
};

constexpr const char* kFence = "# ----------------\n";

// Builds a bundle entry whose script header declares the optional entry points: apis
// "runif,uninstall" gives the line "#  apis: runif,uninstall" before the fence, and an empty apis
// leaves the header out. An empty runAt gives an entry that waits for Trigger. The version shows
// up in CurrentConfigs, so "a" with the default "1" is listed as "a_1".
config::NodeLevelConfig Entry(const std::string& name, config::RunAt runAt,
                              const std::string& apis = "", StringMap extras = {},
                              const std::string& version = "1") {
  config::NodeLevelConfig e;
  e.InlineConfig.Name = name;
  e.InlineConfig.Version = version;
  e.InlineConfig.RunAt = std::move(runAt);
  e.InlineConfig.Extras = std::move(extras);
  e.InlineConfig.Scripts = (apis.empty() ? "" : "#  apis: " + apis + "\n") + kFence + "echo 'S|ok'\n";
  return e;
}

class ManagerTest : public ::testing::Test {
 protected:
  // The log level and target are process-wide. Log() reads this file, so a failure to open it is
  // fatal and the test body is not run.
  void SetUp() override {
    logging::SetLevel(logging::Level::Debug);
    ASSERT_TRUE(logging::LogToFile(tmp_ / "agent.log"));
  }
  void TearDown() override {
    // The manager goes first, while the log still points at the file, so what its worker writes on
    // the way out has a target. The log then leaves the file before the fixture destroys tmp_.
    mgr_.reset();
    logging::LogToStderr();
    logging::SetLevel(logging::Level::Info);
  }
  // Waits until the worker has nothing ready or running.
  void Settle() { ASSERT_TRUE(zvtest::WaitFor([&] { return mgr_->Idle(); }, 30)); }
  // The clock moves first, then Settle waits for whatever became due, so an assertion right after
  // Advance sees finished runs.
  void Advance(std::chrono::minutes d) {
    clock_->Advance(d);
    Settle();
  }
  std::string Log() {
    // Without the flush, lines still buffered would be missing from the text.
    logging::Flush();
    return zvtest::ReadFile(tmp_ / "agent.log");
  }

  zvtest::TempDir tmp_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeExec> exec_ = std::make_shared<FakeExec>();
  // Declared last because its initializer uses exec_ and clock_; members are initialised in
  // declaration order.
  std::unique_ptr<Manager> mgr_ = std::make_unique<Manager>(exec_, clock_);
};

TEST_F(ManagerTest, BootIntervalAndTriggerOnlySchedules) {
  auto rep = std::make_shared<Collect>();
  mgr_->SetReporter(rep);
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}), Entry("b", {"10m"}), Entry("c", {})}));
  Settle();
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a"));
  // Entries are listed as name_version from the moment of the update, whether or not they have
  // run.
  EXPECT_THAT(mgr_->CurrentConfigs(), UnorderedElementsAre("a_1", "b_1", "c_1"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "enabled");
  // Being listed is not a state: "a" became enabled through its boot run, while "c" has not run
  // and still reads notfound.
  EXPECT_EQ(StateText(mgr_->stateManager().State("c")), "notfound");

  Advance(9min);
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a"));
  Advance(1min);
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a", "R:b"));
  // Each step settles before the next, so the run due at 20 minutes is finished before the clock
  // moves on to 30.
  Advance(10min);
  Advance(10min);
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a", "R:b", "R:b", "R:b"));
  EXPECT_EQ(exec_->Count("R:c"), 0u);

  ASSERT_TRUE(mgr_->Trigger("c"));
  Settle();
  EXPECT_EQ(exec_->Count("R:c"), 1u);

  {
    std::lock_guard g(rep->mu_);
    // One run of "a", three of "b" and the triggered one of "c" make five, each delivered although
    // Notify failed every time.
    ASSERT_EQ(rep->results.size(), 5u);
    EXPECT_EQ(rep->results[0].Name, "a");
    EXPECT_EQ(rep->results[0].Type, "success");
  }
  auto log = Log();
  EXPECT_NE(log.find("[manager] Starting manager handleMessage"), std::string::npos);
  EXPECT_NE(log.find("[manager] [name:b ver:1] next reconcile at "), std::string::npos);
  EXPECT_NE(log.find("[manager] [name:a ver:1] reconcile success: ok"), std::string::npos);
  EXPECT_NE(log.find("[name:a ver:1] failed to notify: server gone"), std::string::npos);
  EXPECT_NE(log.find("Handlemessage: RECONCILE:a"), std::string::npos);
  EXPECT_NE(log.find("[state-manager] SetState a: notfound -> enabled"), std::string::npos);
}

TEST_F(ManagerTest, TriggerErrors) {
  ASSERT_TRUE(mgr_->Update({Entry("a", {})}));
  auto r = mgr_->Trigger("zz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "config zz not found");
  ASSERT_TRUE(mgr_->Stop());
  // "a" is a known name, so the answer comes from the shut-down and not from a failed lookup.
  r = mgr_->Trigger("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "shutting down");
  auto u = mgr_->Update({Entry("a", {})});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "shutting down");
}

// Timeline in minutes: the first bundle at 0 sets the due time to 10, the change at 4 runs at
// once, and the periodic runs still come at 10 and 20. If the change restarted the interval, the
// next run would come at 14.
TEST_F(ManagerTest, ExtrasChangeReconcilesNowAndKeepsPeriodicDueTime) {
  ASSERT_TRUE(mgr_->Update({Entry("b", {"10m"}, "", {{"b", "2"}})}));
  Advance(4min);
  EXPECT_EQ(exec_->Count("R:b"), 0u);

  config::ConfigBundle changed{Entry("b", {"10m"}, "", {{"b", "2"}})};
  // Version and Extras are the same as before; just the override differs. The change is found in
  // the merged values, {b: 2} against {b: 3}, and the executor receives the merged "3" in Extras.
  changed[0].Overrides = {{"b", "3"}};
  ASSERT_TRUE(mgr_->Update(changed));
  Settle();
  EXPECT_EQ(exec_->Count("R:b"), 1u);
  EXPECT_EQ(exec_->Last("b").Extras.at("b"), "3");
  EXPECT_NE(Log().find("Detect config b changed (extras: {b: 2} -> {b: 3}), update now"),
            std::string::npos);

  Advance(6min);  // the original due time, ten minutes after the first bundle
  EXPECT_EQ(exec_->Count("R:b"), 2u);
  Advance(4min);  // ten minutes after the change: nothing of its own
  EXPECT_EQ(exec_->Count("R:b"), 2u);
  Advance(6min);
  EXPECT_EQ(exec_->Count("R:b"), 3u);

  // The same bundle again changes nothing.
  ASSERT_TRUE(mgr_->Update(changed));
  Settle();
  EXPECT_EQ(exec_->Count("R:b"), 3u);
}

TEST_F(ManagerTest, RemovalIsListedUntilUninstalledThenForgotten) {
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "uninstall"), Entry("k", {})}));
  Settle();
  // Stops the worker in the middle of the uninstall; otherwise the disabling state could be over
  // before the test looks.
  exec_->Hold("U:a");
  // Leaving "a" out of the bundle is the request to remove it.
  ASSERT_TRUE(mgr_->Update({Entry("k", {})}));
  ASSERT_TRUE(exec_->WaitHeld());
  EXPECT_THAT(mgr_->CurrentConfigs(), UnorderedElementsAre("a_1", "k_1"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "disabling");
  exec_->Release();
  Settle();
  // "k" was neither scheduled nor triggered, so keeping it in the second bundle causes no call.
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a", "U:a"));
  EXPECT_THAT(mgr_->CurrentConfigs(), ElementsAre("k_1"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "notfound");
  auto log = Log();
  EXPECT_NE(log.find("[name:a ver:1] no need run, uninstall now"), std::string::npos);
  EXPECT_NE(log.find("[name:a ver:1] uninstall err:<nil>"), std::string::npos);
  EXPECT_NE(log.find("[name:a ver:1] removed"), std::string::npos);
  auto r = mgr_->Trigger("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "config a not found");
}

// The first false answer uninstalls, and the state becomes disabled. At 10 minutes run-if is asked
// again, but a disabled configuration is not uninstalled twice. Once the answer is true, at 20
// minutes, the same turn goes on to reconcile, and 30 minutes brings the second run.
TEST_F(ManagerTest, RunIfFalseUninstallsThenAsksEachInterval) {
  exec_->SetRunIF("a", false);
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot", "10m"}, "runif,uninstall")}));
  Settle();
  EXPECT_THAT(exec_->Calls(), ElementsAre("IF:a", "U:a"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "disabled");

  Advance(10min);
  EXPECT_THAT(exec_->Calls(), ElementsAre("IF:a", "U:a", "IF:a"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "disabled");

  exec_->SetRunIF("a", true);
  Advance(10min);
  EXPECT_THAT(exec_->Calls(), ElementsAre("IF:a", "U:a", "IF:a", "IF:a", "R:a"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "enabled");
  Advance(10min);
  EXPECT_EQ(exec_->Count("R:a"), 2u);
}

// A run-if step that cannot ask is logged and answers "run": the configuration is never
// uninstalled for a broken runtime.
TEST_F(ManagerTest, RunIfFailureIsLoggedAndStillRuns) {
  exec_->FailRunIF("a", "no runtime");
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "runif,uninstall")}));
  Settle();
  EXPECT_THAT(exec_->Calls(), ElementsAre("IF:a", "R:a"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "enabled");
  EXPECT_NE(Log().find("[name:a ver:1] runif err: no runtime"), std::string::npos);
}

TEST_F(ManagerTest, FailedUninstallRetriedAfterFiveMinutes) {
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "uninstall")}));
  Settle();
  // One queued error: the first attempt fails and the retry goes through.
  exec_->FailUninstall("a", "boom");
  // An empty bundle removes every configuration.
  ASSERT_TRUE(mgr_->Update({}));
  Settle();
  EXPECT_EQ(exec_->Count("U:a"), 1u);
  // After the failure the configuration stays in disabling; it is dropped when the retry succeeds.
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "disabling");
  EXPECT_NE(Log().find("[name:a ver:1] failed to uninstall: boom, retry in after 5 minutes"),
            std::string::npos);
  Advance(4min);
  EXPECT_EQ(exec_->Count("U:a"), 1u);
  Advance(1min);
  EXPECT_EQ(exec_->Count("U:a"), 2u);
  EXPECT_TRUE(mgr_->CurrentConfigs().empty());
}

// With the worker busy on "blocker", two triggers for "c" wait as one item and give one run. In
// the second part "c" itself is held: the triggers arriving meanwhile cannot join the run in
// progress, so they merge into one more. That makes 1 + 1 + 1 = 3.
TEST_F(ManagerTest, TriggersMergeWhileQueuedAndRunOnceMoreWhileRunning) {
  exec_->Hold("R:blocker");
  ASSERT_TRUE(mgr_->Update({Entry("blocker", {"@boot"}), Entry("c", {})}));
  ASSERT_TRUE(exec_->WaitHeld());
  ASSERT_TRUE(mgr_->Trigger("c"));
  ASSERT_TRUE(mgr_->Trigger("c"));
  exec_->Release();
  Settle();
  EXPECT_EQ(exec_->Count("R:c"), 1u);

  exec_->Hold("R:c");
  ASSERT_TRUE(mgr_->Trigger("c"));
  // The wait makes sure the first trigger has left the queue; before that, the next two would
  // simply merge with it and the total would be 2.
  ASSERT_TRUE(exec_->WaitHeld());
  ASSERT_TRUE(mgr_->Trigger("c"));
  ASSERT_TRUE(mgr_->Trigger("c"));
  exec_->Release();
  Settle();
  EXPECT_EQ(exec_->Count("R:c"), 3u);
}

TEST_F(ManagerTest, UninstallDrainsWorkerThenJoinsErrors) {
  exec_->Hold("R:blocker");
  ASSERT_TRUE(mgr_->Update({Entry("blocker", {"@boot"}), Entry("a", {}, "uninstall"),
                            Entry("b", {}, "uninstall"), Entry("c", {})}));
  ASSERT_TRUE(exec_->WaitHeld());
  // Queued behind the held reconcile, so its run shows that work already waiting is carried out
  // before the uninstalls start.
  ASSERT_TRUE(mgr_->Trigger("c"));
  exec_->FailUninstall("a", "e1");
  exec_->FailUninstall("b", "e2");
  // Needs its own thread: Uninstall blocks until the worker is done, and the worker is waiting for
  // the Release made below.
  auto fut = std::async(std::launch::async, [&] { return mgr_->Uninstall(); });
  EXPECT_EQ(fut.wait_for(100ms), std::future_status::timeout);  // waits for the worker
  exec_->Release();
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  // The joined messages follow an order the manager does not promise, so both are accepted.
  EXPECT_TRUE(r.error().msg == "e1,e2" || r.error().msg == "e2,e1") << r.error().msg;
  auto calls = exec_->Calls();
  // Two reconciles and four uninstalls. The executor is asked to uninstall "a" and "b", which have
  // not run, and also "blocker" and "c", which declare no uninstall entry point.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 2), ElementsAre("R:blocker", "R:c"));
  EXPECT_THAT(std::vector<std::string>(calls.begin() + 2, calls.end()),
              UnorderedElementsAre("U:a", "U:b", "U:blocker", "U:c"));
  auto u = mgr_->Update({});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().msg, "shutting down");
}

// Stop returns only once the worker has ended: nothing of the manager runs after it.
TEST_F(ManagerTest, StopWaitsForTheRunningReconcile) {
  exec_->Hold("R:a");
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"})}));
  ASSERT_TRUE(exec_->WaitHeld());
  auto stopped = std::async(std::launch::async, [&] { return mgr_->Stop(); });
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);  // waits for the worker
  exec_->Release();
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_TRUE(mgr_->Idle());
  EXPECT_EQ(mgr_->Update({}).error().msg, "shutting down");
}

// A reporter that ends the manager from inside its call would have the worker join itself:
// that is a fault of the owner, and it ends the process with a message that names it.
TEST(ManagerLifetime, EndingTheManagerFromItsReporterCallIsNamed) {
  // This style starts the test binary anew for the child process instead of just forking, which
  // suits a statement that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Dropper : Reporter {
    // Points at the owner's unique_ptr, not at the manager, so that Notify can destroy the manager
    // through it. The variable outlives the call because the test statement sleeps in the same
    // scope.
    std::unique_ptr<Manager>* owner = nullptr;
    Result<> Notify(const config::ConfigResult&) override {
      owner->reset();
      return {};
    }
  };
  // The block runs in the child process; the second argument is matched against what that child
  // prints to stderr.
  EXPECT_DEATH(
      {
        auto dropper = std::make_shared<Dropper>();
        auto mgr = std::make_unique<Manager>(std::make_shared<FakeExec>(), std::make_shared<FakeClock>());
        dropper->owner = &mgr;
        mgr->SetReporter(dropper);
        (void)mgr->Update({Entry("a", {"@boot"})});
        std::this_thread::sleep_for(30s);  // the worker ends the process long before
      },
      "joins itself");
}

// The two entries collapse into one before anything is scheduled: a single boot run with version 2
// and its extras, and a single line in the list.
TEST_F(ManagerTest, DuplicateNamesLaterEntryWins) {
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "", {{"x", "1"}}, "1"),
                            Entry("a", {"@boot"}, "", {{"x", "2"}}, "2")}));
  Settle();
  EXPECT_THAT(mgr_->CurrentConfigs(), ElementsAre("a_2"));
  EXPECT_EQ(exec_->Count("R:a"), 1u);
  EXPECT_EQ(exec_->Last("a").Version, "2");
  EXPECT_EQ(exec_->Last("a").Extras.at("x"), "2");
}

TEST_F(ManagerTest, ReturningWhileRemovalPendingIsStillRemovedThenAddedAnew) {
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "uninstall")}));
  Settle();
  exec_->Hold("U:a");
  ASSERT_TRUE(mgr_->Update({}));
  ASSERT_TRUE(exec_->WaitHeld());
  // "a" comes back while its uninstall is in progress. The removal still completes and this entry
  // is dropped, so the list ends up empty; the next bundle that names "a" adds it as new, and its
  // boot run happens again.
  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "uninstall")}));
  exec_->Release();
  Settle();
  EXPECT_TRUE(mgr_->CurrentConfigs().empty());
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a", "U:a"));

  ASSERT_TRUE(mgr_->Update({Entry("a", {"@boot"}, "uninstall")}));
  Settle();
  EXPECT_THAT(exec_->Calls(), ElementsAre("R:a", "U:a", "R:a"));
  EXPECT_EQ(StateText(mgr_->stateManager().State("a")), "enabled");
}

}  // namespace

// The manager over the real executor and embedded bash: a removed configuration runs its
// uninstall entry point when it declares one, and runs nothing when it does not.
#include <filesystem>

#include "embed/embed.h"
#include "psh/psh.h"

namespace {

TEST(ManagerWithExecutor, RemovalWithAndWithoutUninstallEntryPoint) {
  zvtest::TempDir tmp;
  const std::string ws = tmp.path() + "/ws";
  std::filesystem::create_directories(ws);
  // Both variables are process-wide, so they are unset at the end, after the manager is gone.
  setenv("ZORVANE_WORKSPACE", ws.c_str(), 1);
  setenv("_ZORVANE_DAEMON_CHILD", "1", 1);
  embed::SetLegacyEmbedBinPath(tmp.path() + "/sys");
  embed::SetNewEmbedBinPath(ws);
  auto em = psh::NewExtensionManager();
  auto exec = agent::executor::New(psh::NewPshFactory(em, ws), ws);

  // Each script leaves "<name>.<mode>" behind for every mode it is run in.
  auto entry = [&](const std::string& name, const std::string& apis) {
    auto e = Entry(name, {"@boot"}, apis);
    // Replaces the script from Entry. The shell expands $1 to the mode, so running "with" in
    // reconcile mode creates with.reconcile in the temporary directory.
    e.InlineConfig.Scripts = (apis.empty() ? "" : "#  apis: " + apis + "\n") + kFence +
                             "touch " + tmp.path() + "/" + name + ".$1\necho 'S|ok'\n";
    return e;
  };
  {
    // The inner scope ends the manager, and with it the worker, before the files are checked.
    Manager m(exec);
    ASSERT_TRUE(m.Update({entry("with", "uninstall"), entry("without", "")}));
    // The files appear while a script is still running, so Idle is asked too; otherwise the
    // removal could start in the middle of a reconcile.
    ASSERT_TRUE(zvtest::WaitFor([&] {
      return std::filesystem::exists(tmp.path() + "/with.reconcile") &&
             std::filesystem::exists(tmp.path() + "/without.reconcile") && m.Idle();
    }, 60));
    ASSERT_TRUE(m.Update({}));
    // A removed configuration stays listed until its uninstall has ended, so an empty list means
    // the uninstall script has had its chance to leave its file.
    ASSERT_TRUE(zvtest::WaitFor([&] { return m.CurrentConfigs().empty(); }, 60));
  }
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/with.uninstall"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/without.uninstall"));
  unsetenv("ZORVANE_WORKSPACE");
  unsetenv("_ZORVANE_DAEMON_CHILD");
}

}  // namespace
