// 200 changes of one configuration pushed to a running `zorvane-agent serve` through the
// management server (new script and version, "sync" trigger, wait for that version's
// reported result) against running the same 200 scripts with the agent's embedded bash in a
// loop, as a ratio.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_run.h"
#include "common/fileutil.h"

using namespace zvbench;
using clk = std::chrono::steady_clock;

namespace {

constexpr int kChanges = 200;
constexpr double kAimRatio = 1.5;
constexpr const char* kName = "bench";

// Text of change i. Without "reconcile" as its first argument the script exits 0 and prints
// nothing. With it, change 7 prints "S|change 7", and WaitVersion expects the reason "change 7"
// for it, so the number shows which script really ran.
std::string Script(int i) {
  return "#  runAt: @boot\n"
         "# ----------------\n"
         "[ \"$1\" = reconcile ] || exit 0\n"
         "echo \"S|change " + std::to_string(i) + "\"\n";
}

// The version string and the script text both follow i while the name stays "bench", so each call
// describes a new version of one and the same configuration. The ID has to be kBox, the identity
// that Platform hands to the agent.
zorvane::config::DeviceConfig Device(int i) {
  zorvane::config::NodeLevelConfig n;
  n.InlineConfig.Name = kName;
  n.InlineConfig.Version = std::to_string(i);
  n.InlineConfig.RunAt = {"@boot"};
  n.InlineConfig.Scripts = Script(i);
  zorvane::config::DeviceConfig d;
  d.ID = kBox;
  d.ConfigBundle.push_back(std::move(n));
  return d;
}

// Waits for the reported result of version i; empty when it came and succeeded.
std::string WaitVersion(AgentRun& run, int i) {
  const std::string v = std::to_string(i);
  // Reports keeps just the last result per name, so the result of the previous version is still
  // there when the wait begins. Comparing versions keeps the wait going: with "5" stored, a wait
  // for 6 does not end until "6" arrives.
  auto err = run.WaitReports(
      [&](const std::map<std::string, ConfigResult>& m) {
        auto it = m.find(kName);
        return it != m.end() && it->second.Version == v;
      },
      60s);
  if (!err.empty()) return "version " + v + ": " + err;
  // at() finds the key because the predicate has just seen it and nothing in this benchmark clears
  // the reports.
  auto r = run.reports().Last().at(kName);
  if (r.Type != "success" || r.Reason != "change " + v) return "version " + v + " reported " + r.Type + ": " + r.Reason;
  return "";
}

double Ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double g_agent_ms = 0, g_bash_ms = 0;

void BM_AgentReconcile200VsBash(benchmark::State& state) {
  AgentRun run;
  // Version 0 is in place before the agent starts, so its first fetch already finds a
  // configuration to apply.
  run.server().SetConfig(Device(0));
  if (auto err = run.Start(); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  // Registered, fetched, and the first version applied: from here on only changes count.
  if (auto err = WaitVersion(run, 0); !err.empty()) {
    state.SkipWithError(err.c_str());
    return;
  }
  const std::string scripts = run.Dir() + "/scripts";
  (void)zorvane::MkdirAll(scripts, 0755);
  // Written ahead of the timed loops, so that creating the files adds nothing to bash_ms.
  for (int i = 1; i <= kChanges; i++) {
    (void)zorvane::WriteFile(scripts + "/" + std::to_string(i) + ".sh", Script(i), 0644);
  }

  // Base of the version numbers: the first iteration pushes 1 to 200, the second 201 to 400, so
  // none is used twice. The bash loop reuses files 1 to 200 both times.
  int version = 0;
  double agent_ms = 0, bash_ms = 0, sync_ms = 0;
  for (auto _ : state) {
    auto t0 = clk::now();
    for (int i = 1; i <= kChanges; i++) {
      run.server().SetConfig(Device(version + i));
      // Taken after SetConfig, so sync_ms holds the trigger call alone, while agent_ms also
      // includes setting the configuration and waiting for its report.
      const auto ts = clk::now();
      auto t = run.server().Trigger("sync", false, kBox, 30s);
      sync_ms += Ms(clk::now() - ts);
      if (!t) {
        state.SkipWithError(("sync trigger: " + t.error().msg).c_str());
        return;
      }
      if (auto err = WaitVersion(run, version + i); !err.empty()) {
        state.SkipWithError(err.c_str());
        return;
      }
    }
    agent_ms += Ms(clk::now() - t0);
    version += kChanges;

    t0 = clk::now();
    for (int i = 1; i <= kChanges; i++) {
      auto c = zorvane::RunCapture({run.Bash(), scripts + "/" + std::to_string(i) + ".sh", "reconcile"});
      if (!c || c->out != "S|change " + std::to_string(i) + "\n") {
        state.SkipWithError("unexpected output of the embedded bash");
        return;
      }
    }
    bash_ms += Ms(clk::now() - t0);
  }
  run.Stop();
  // The sums run over all iterations. With 2 iterations, 6000 ms for the agent and 4000 ms for
  // bash become 3000 and 2000 per iteration, 15 and 10 per change, and a ratio of 1.5, which still
  // meets the aim.
  const double n = static_cast<double>(state.iterations());
  g_agent_ms = agent_ms / n;
  g_bash_ms = bash_ms / n;
  state.counters["agent_ms"] = g_agent_ms;
  state.counters["bash_ms"] = g_bash_ms;
  state.counters["agent_ms_per_change"] = g_agent_ms / kChanges;
  state.counters["bash_ms_per_script"] = g_bash_ms / kChanges;
  // How long the "sync" trigger itself took (its answer; the reconcile follows it).
  state.counters["sync_ms_per_change"] = sync_ms / n / kChanges;
  state.counters["ratio"] = agent_ms / bash_ms;
  state.counters["ratio_aim_met"] = agent_ms / bash_ms <= kAimRatio ? 1 : 0;
}
// The count is fixed because one iteration is already 200 changes and 200 bash runs. The library's
// own time spans both halves, so the comparison is in the counters.
BENCHMARK(BM_AgentReconcile200VsBash)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stays 0 when the benchmark was filtered out or skipped with an error; then there is nothing to
  // divide by and no summary is printed.
  if (g_bash_ms > 0) {
    const double ratio = g_agent_ms / g_bash_ms;
    std::printf("%d changes through the agent: %.0f ms; the same scripts with the embedded bash: %.0f ms; "
                "ratio %.2f (aim <= %.1f: %s)\n",
                kChanges, g_agent_ms, g_bash_ms, ratio, kAimRatio, ratio <= kAimRatio ? "met" : "NOT met");
  }
  return 0;
}
