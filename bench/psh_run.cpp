// A trivial script through the runtime (env file, bash start with the utility script,
// output capture) against `bash -c` of the same script, side by side in one run.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/device.h"
#include "common/process.h"
#include "embed/embed.h"
#include "psh/psh.h"

using namespace zorvane;

namespace {

constexpr const char* kScript = "echo hello";

struct Fixture {
  std::string dir;
  std::optional<psh::Psh> psh;
  Fixture() {
    char tmpl[] = "/tmp/zvbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ZORVANE_WORKSPACE", dir.c_str(), 1);
    embed::SetLegacyEmbedBinPath(dir + "/sys");
    embed::SetNewEmbedBinPath(dir);
    auto em = psh::NewExtensionManager();
    em->SetFuncs({{"fetch", [](const std::vector<std::string>&) -> Result<> { return {}; }}});
    psh::PshFactory f(em, dir);
    auto p = f.CreateInstance();
    if (p) psh = std::move(*p);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_RunVsBashC(benchmark::State& state) {
  Fixture fx;
  if (!fx.psh) {
    state.SkipWithError("no runtime instance");
    return;
  }
  const std::string bash = fx.psh->context()->BashPath;
  using clock = std::chrono::steady_clock;
  clock::duration build_total{}, run_total{}, bashc_total{};
  for (auto _ : state) {
    auto tb = clock::now();
    // BuildRun checks bash by running it once ("-c date"): shown apart from the run.
    auto b = fx.psh->BuildRun();
    auto t0 = clock::now();
    auto r = b->Scripts(kScript).Run();
    auto t1 = clock::now();
    auto c = RunCapture({bash, "-c", kScript});
    auto t2 = clock::now();
    if (!r.ok() || r.lines.size() != 1 || !c || c->out != "hello\n") {
      state.SkipWithError("unexpected output");
      return;
    }
    build_total += t0 - tb;
    run_total += t1 - t0;
    bashc_total += t2 - t1;
  }
  auto ms = [&](clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["build_run_ms"] = ms(build_total);
  state.counters["run_ms"] = ms(run_total);
  state.counters["bash_c_ms"] = ms(bashc_total);
  state.counters["ratio"] = ms(run_total) / ms(bashc_total);
}
BENCHMARK(BM_RunVsBashC)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
