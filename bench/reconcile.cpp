// 200 trivial configurations reconciled through the manager and the executor (runtime
// instance, tool check, env file, embedded bash, status line) against running the same
// scripts with the same bash directly, as a ratio; and the manager's own cost per item
// with an executor that does nothing.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "agent/executor/executor.h"
#include "agent/manager/manager.h"
#include "common/log.h"
#include "common/process.h"
#include "embed/embed.h"
#include "psh/psh.h"

using namespace zorvane;
using clk = std::chrono::steady_clock;

namespace {

constexpr int kConfigs = 200;
// Both sides run this body. It prints its status line when the first argument is "reconcile"; with
// ZORVANE_IDX=7 the line is "S|ok 7".
constexpr const char* kBody = "[ \"$1\" = reconcile ] && echo \"S|ok $ZORVANE_IDX\"\n";

struct Workspace {
  std::string dir;
  Workspace() {
    char tmpl[] = "/tmp/zvbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ZORVANE_WORKSPACE", dir.c_str(), 1);
    embed::SetLegacyEmbedBinPath(dir + "/sys");
    embed::SetNewEmbedBinPath(dir);
    // The agent logs every reconcile into its log file; so does the bench.
    (void)logging::LogToFile(dir + "/zorvane.log");
  }
  ~Workspace() {
    // The log must leave the file before the directory that holds it is removed.
    logging::LogToStderr();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

config::ConfigBundle Bundle() {
  config::ConfigBundle b;
  for (int i = 0; i < kConfigs; i++) {
    config::NodeLevelConfig e;
    e.InlineConfig.Name = "cfg" + std::to_string(i);
    e.InlineConfig.Version = "1";
    e.InlineConfig.RunAt = {"@boot"};
    e.InlineConfig.Extras = {{"idx", std::to_string(i)}};
    // The managed script has one comment line more than the body bash runs directly; it prints
    // nothing, so the output is the same.
    e.InlineConfig.Scripts = std::string("# ----------------\n") + kBody;
    b.push_back(std::move(e));
  }
  return b;
}

// Lets the measuring thread sleep until the manager has reported a given number of results. The
// mutex guards both counters, since Notify may come from other threads.
class CountingReporter : public agent::manager::Reporter {
 public:
  Result<> Notify(const config::ConfigResult& r) override {
    std::lock_guard g(mu_);
    // Failed results count here too, so WaitFor still ends when some reconciles fail; bad_ tells
    // them apart afterwards.
    n_++;
    if (r.Type != "success") bad_++;
    cv_.notify_all();
    return {};
  }
  // Number of results that were not "success".
  int WaitFor(int n) {
    std::unique_lock g(mu_);
    // The predicate is checked under the lock before the first sleep, so results that arrived
    // before this call are not missed.
    cv_.wait(g, [&] { return n_ >= n; });
    return bad_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  int bad_ = 0;
};

// Reports success without running anything, which leaves the manager's own work as the measured
// time.
class NoopExec : public agent::executor::Interface {
 public:
  config::ConfigResult Reconcile(const config::Config& c) override {
    config::ConfigResult r;
    r.Name = c.Name;
    r.Version = c.Version;
    r.Type = "success";
    return r;
  }
  Result<bool> RunIF(const config::Config&) override { return true; }
  Result<> Uninstall(const config::Config&) override { return {}; }
};

// Wall time for one bundle through a fresh manager until every result is reported.
Result<clk::duration> ThroughManager(std::shared_ptr<agent::executor::Interface> exec,
                                     const config::ConfigBundle& b) {
  // Declared before the manager, so it is destroyed after it. It is set before Update so that the
  // first result already has a receiver.
  auto rep = std::make_shared<CountingReporter>();
  agent::manager::Manager m(std::move(exec));
  m.SetReporter(rep);
  auto t0 = clk::now();
  ZTRY(m.Update(b));
  int bad = rep->WaitFor(kConfigs);
  // Taken before the manager is destroyed, so its teardown stays out of the figure.
  auto d = clk::now() - t0;
  if (bad != 0) return Errf("{} reconciles did not succeed", bad);
  return d;
}

double Ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_Reconcile200VsBash(benchmark::State& state) {
  Workspace ws;
  auto em = psh::NewExtensionManager();
  auto factory = psh::NewPshFactory(em, ws.dir);
  // This instance serves to learn the path of the bash in use, so that the direct runs below start
  // the same one.
  auto inst = factory->CreateInstance();
  if (!inst) {
    state.SkipWithError("no runtime instance");
    return;
  }
  const std::string bash = inst->context()->BashPath;
  const auto bundle = Bundle();
  double mgr_ms = 0, bash_ms = 0;
  for (auto _ : state) {
    // A new executor and a new manager for each round, so that no round starts from the manager
    // state of the one before.
    auto d = ThroughManager(agent::executor::New(factory, ws.dir), bundle);
    if (!d) {
      state.SkipWithError(d.error().msg.c_str());
      return;
    }
    mgr_ms += Ms(*d);

    auto t0 = clk::now();
    for (int i = 0; i < kConfigs; i++) {
      CaptureOptions o;
      o.env = std::vector<std::string>{"ZORVANE_IDX=" + std::to_string(i)};
      // After the body, bash takes "bash" as $0 and "reconcile" as $1, the argument the body tests
      // for.
      auto c = RunCapture({bash, "-c", kBody, "bash", "reconcile"}, o);
      if (!c || c->out != "S|ok " + std::to_string(i) + "\n") {
        state.SkipWithError("unexpected bash output");
        return;
      }
    }
    bash_ms += Ms(clk::now() - t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["manager_ms"] = mgr_ms / n;
  state.counters["bash_ms"] = bash_ms / n;
  state.counters["ms_per_config"] = mgr_ms / n / kConfigs;
  // Both sums cover the same rounds, so they divide directly. With 3000 ms over 2 rounds,
  // manager_ms is 1500 and ms_per_config is 1500 / 200 = 7.5.
  state.counters["ratio"] = mgr_ms / bash_ms;
}
BENCHMARK(BM_Reconcile200VsBash)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ManagerOverheadPerItem(benchmark::State& state) {
  Workspace ws;
  const auto bundle = Bundle();
  double total_ms = 0;
  for (auto _ : state) {
    auto d = ThroughManager(std::make_shared<NoopExec>(), bundle);
    if (!d) {
      state.SkipWithError(d.error().msg.c_str());
      return;
    }
    total_ms += Ms(*d);
  }
  // Milliseconds to microseconds, then per round and per item: 20 ms in one round gives 20 x 1000
  // / 1 / 200 = 100.
  state.counters["us_per_item"] =
      total_ms * 1000.0 / static_cast<double>(state.iterations()) / kConfigs;
}
BENCHMARK(BM_ManagerOverheadPerItem)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
