// Cost of the nodeinfo built-in function, side by side with its peers in one run:
// "::: nodeinfo meta q" against spawning /bin/true, and "::: nodeinfo jq ." against the jq
// program on the same document of 1000 network lines.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "spawn_wait.h"

#include "nodeinfo/store.h"

extern char** environ;

namespace {

std::string g_ws;

// Nanoseconds per run, by the Slot of Measure: 0 /bin/true, 1 the meta query, 2 the jq program, 3
// the built-in jq. 0 means not measured.
double g_ns[4];

// Times the whole loop itself so that main can form ratios: 0.5 s over 250 iterations stores
// 2,000,000 ns. The library may call a benchmark repeatedly while it looks for a fitting iteration
// count; each call overwrites the slot, so the last one stands.
template <int Slot>
void Measure(benchmark::State& state, const std::vector<std::string>& argv) {
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) SpawnWait(argv);
  g_ns[Slot] = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
               static_cast<double>(state.iterations());
}

void BM_BinTrue(benchmark::State& s) { Measure<0>(s, {"/bin/true"}); }
void BM_NodeinfoMetaQuery(benchmark::State& s) { Measure<1>(s, {ZV_AGENT_EXE, ":::", "nodeinfo", "meta", "q"}); }
void BM_JqProgram(benchmark::State& s) { Measure<2>(s, {"jq", ".", g_ws + "/nodeinfo/.nodeinfo.db"}); }
void BM_NodeinfoJq(benchmark::State& s) { Measure<3>(s, {ZV_AGENT_EXE, ":::", "nodeinfo", "jq", "."}); }
BENCHMARK(BM_BinTrue)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeinfoMetaQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JqProgram)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeinfoJq)->Unit(benchmark::kMicrosecond);

// Writes the document both jq variants read. On false, main gives up before anything is measured.
bool Populate() {
  using namespace zorvane::nodeinfo;
  auto ctx = Begin(g_ws, false);
  if (!ctx) return false;
  (*ctx)->Nodeinfo.GetMetaInfo().ID = "100003";
  auto net = (*ctx)->Nodeinfo.GetNetworkInfo(kManualTable, true);
  for (int i = 0; i < 1000; i++) {
    LineInfo l;
    l.Name = "eth" + std::to_string(i);
    l.V4Address = "192.168.1." + std::to_string(i % 256);
    l.V6Address = "2001:db8::1";
    l.TcpNatType = 1;
    l.UdpNatType = 2;
    l.UpnpReady = 1;
    l.Bandwidth = 100 + i;
    l.AvailablePorts = std::vector<int64_t>{22, 80, 443};
    net->Lines.push_back(l);
  }
  return Commit(**ctx).has_value();
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/zvbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_ws = tmpl;
  // Has to precede the benchmarks: the nodeinfo commands get no workspace argument, whereas the jq
  // program is given the file's path.
  setenv("ZORVANE_WORKSPACE", tmpl, 1);
  if (!Populate()) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // A filter on the command line can leave out either side of a pair; its ratio is then not
  // printed.
  if (g_ns[0] > 0 && g_ns[1] > 0)
    std::printf("nodeinfo meta q / /bin/true: %.2f (target <= 4)\n", g_ns[1] / g_ns[0]);
  if (g_ns[2] > 0 && g_ns[3] > 0)
    std::printf("nodeinfo jq . / jq . (1000 lines): %.2f (target <= 1.5)\n", g_ns[3] / g_ns[2]);
  std::error_code ec;
  std::filesystem::remove_all(g_ws, ec);
  return 0;
}
