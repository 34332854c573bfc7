// Start-up cost of a short command of the agent against spawning /bin/true, in one run.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "spawn_wait.h"

extern char** environ;

namespace {

// Nanoseconds per run, left here by the two benchmarks for main to divide. The library may call a
// benchmark several times with different iteration counts; each call overwrites the figure, so the
// last one stands.
double g_true_ns = 0, g_agent_ns = 0;

void BM_BinTrue(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) SpawnWait({"/bin/true"});
  g_true_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
              static_cast<double>(state.iterations());
}
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond);

void BM_AgentOsarch(benchmark::State& state) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) SpawnWait({ZV_AGENT_EXE, "osarch"});
  g_agent_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(state.iterations());
}
BENCHMARK(BM_AgentOsarch)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A command-line filter can leave out the /bin/true benchmark. Its figure is then still 0, and
  // there is nothing to divide by.
  if (g_true_ns > 0) {
    std::printf("startup ratio (zorvane-agent osarch / /bin/true): %.2f (target <= 3)\n",
                g_agent_ns / g_true_ns);
  }
  return 0;
}
