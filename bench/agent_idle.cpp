// Resident memory and threads of an idle `zorvane-agent serve` (no supervisor, no process
// manager) connected to a management server that serves the examples/ folder, measured once
// every example configuration has been applied and reported and the agent has sat idle.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_run.h"
#include "devserver/folder.h"

using namespace zvbench;
using clk = std::chrono::steady_clock;

namespace {

constexpr double kAimRssMiB = 8;
constexpr int kAimThreads = 8;
// Past the time-point reporter's first scan (10 s after start), so that what it loads counts.
constexpr auto kSettle = 12s;

struct Snapshot {
  std::map<std::string, long> status_kib;  // VmRSS, VmHWM, RssAnon, RssFile, RssShmem
  std::vector<std::string> threads;        // comm of every task
  std::vector<std::pair<long, std::string>> mappings;  // resident kB per mapped file, largest first
  std::map<std::string, ConfigResult> results;
};
std::vector<std::pair<std::string, Snapshot>> g_snaps;  // per benchmark, in order of running

std::map<std::string, long> StatusKiB(pid_t pid) {
  std::map<std::string, long> out;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos || line.find(" kB") == std::string::npos) continue;
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

std::vector<std::string> Threads(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = ReadText(t.path().string() + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back(comm);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Resident size summed per mapped file and access ("[anon]" for anonymous memory), largest
// first: an executable's code and its read-only data (embedded assets among them) apart.
std::vector<std::pair<long, std::string>> Mappings(pid_t pid) {
  std::map<std::string, long> by_name;
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/smaps"));
  std::string name;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [path]": the path is the sixth field.
      std::istringstream f(line);
      std::string range, perms, skip, path;
      f >> range >> perms;
      for (int i = 0; i < 3; i++) f >> skip;
      std::getline(f, path);
      path.erase(0, path.find_first_not_of(' '));
      name = (path.empty() ? "[anon]" : path) + " " + perms;
    } else if (line.rfind("Rss:", 0) == 0) {
      by_name[name] += std::atol(line.c_str() + 4);
    }
  }
  std::vector<std::pair<long, std::string>> out;
  for (const auto& [n, kb] : by_name) out.emplace_back(kb, n);
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Starts the agent and waits until every configuration of names was reported; empty when so.
std::string StartAndWait(AgentRun& run, const std::vector<std::string>& names) {
  run.reports().Clear();
  if (auto err = run.Start(); !err.empty()) return err;
  return run.WaitReports(
      [&](const std::map<std::string, ConfigResult>& m) {
        return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return m.count(n) > 0; });
      },
      120s);
}

// range(0) = 1: the agent is measured after a restart on the workspace of a first start
// (identity, registration and cache kept, embedded tools already restored), as a box runs
// after its first boot; 0: the first start on a fresh workspace.
void BM_IdleAgentWithExamples(benchmark::State& state) {
  const bool restarted = state.range(0) == 1;
  auto folder = zorvane::devserver::LoadFolder(ZV_EXAMPLES_DIR);
  if (!folder || folder->device.ConfigBundle.empty()) {
    state.SkipWithError("examples folder did not load");
    return;
  }
  std::vector<std::string> names;
  for (const auto& e : folder->device.ConfigBundle) names.push_back(e.InlineConfig.Name);

  AgentRun run;
  run.server().SetDefaultConfig(folder->device);
  if (restarted) {
    if (auto err = StartAndWait(run, names); !err.empty()) {
      state.SkipWithError(("first start: " + err).c_str());
      return;
    }
    run.StopAgent();
  }
  Snapshot snap;
  for (auto _ : state) {
    const auto t0 = clk::now();
    if (auto err = StartAndWait(run, names); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(clk::now() - t0).count());
    std::this_thread::sleep_for(kSettle);
    if (!run.Running()) {
      state.SkipWithError(("the agent ended while idle; log tail:\n" + run.LogTail()).c_str());
      return;
    }
    snap.status_kib = StatusKiB(run.Pid());
    snap.threads = Threads(run.Pid());
    snap.mappings = Mappings(run.Pid());
    snap.results = run.reports().Last();
  }
  run.Stop();

  auto& s = snap.status_kib;
  const double rss_mib = static_cast<double>(s["VmRSS"]) / 1024.0;
  const int threads = static_cast<int>(snap.threads.size());
  state.counters["rss_MiB"] = rss_mib;
  state.counters["rss_anon_MiB"] = static_cast<double>(s["RssAnon"]) / 1024.0;
  state.counters["rss_file_MiB"] = static_cast<double>(s["RssFile"]) / 1024.0;
  state.counters["peak_rss_MiB"] = static_cast<double>(s["VmHWM"]) / 1024.0;
  state.counters["threads"] = threads;
  state.counters["rss_aim_met"] = rss_mib < kAimRssMiB ? 1 : 0;
  state.counters["threads_aim_met"] = threads <= kAimThreads ? 1 : 0;
  g_snaps.emplace_back(restarted ? "restarted agent" : "first start", std::move(snap));
}
// The iteration time is the start of `serve` until every example's result was reported.
BENCHMARK(BM_IdleAgentWithExamples)
    ->ArgName("restarted")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

void PrintSnapshot(const std::string& title, Snapshot& snap) {
  auto& s = snap.status_kib;
  if (s.empty()) return;
  std::printf("idle agent, %s: VmRSS %ld kB (anon %ld, file %ld, shmem %ld), peak %ld kB; aim < %.0f MiB: %s\n",
              title.c_str(), s["VmRSS"], s["RssAnon"], s["RssFile"], s["RssShmem"], s["VmHWM"], kAimRssMiB,
              static_cast<double>(s["VmRSS"]) / 1024.0 < kAimRssMiB ? "met" : "NOT met");
  std::printf("threads: %zu; aim <= %d: %s\n", snap.threads.size(), kAimThreads,
              static_cast<int>(snap.threads.size()) <= kAimThreads ? "met" : "NOT met");
  std::map<std::string, int> by_comm;
  for (const auto& t : snap.threads) by_comm[t]++;
  for (const auto& [comm, n] : by_comm) std::printf("  %2d x %s\n", n, comm.c_str());
  std::printf("largest resident mappings (kB):\n");
  for (size_t i = 0; i < snap.mappings.size() && i < 10; i++) {
    std::printf("  %7ld %s\n", snap.mappings[i].first, snap.mappings[i].second.c_str());
  }
  std::printf("reported results:\n");
  for (const auto& [name, r] : snap.results) {
    std::printf("  %s v%s %s: %s\n", name.c_str(), r.Version.c_str(), r.Type.c_str(), r.Reason.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [title, snap] : g_snaps) PrintSnapshot(title, snap);
  return 0;
}
