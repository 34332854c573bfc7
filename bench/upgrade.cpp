// Self-upgrade of a real `zorvane-agent serve` under its supervisor: the time from the
// master's check of a posted desired version to the new version's session being up, with a
// 50 MiB program file served from loopback, next to curl fetching the same file in the same
// run; and the resident memory of the master while it only supervises, next to supervisord
// supervising one program.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "agent_run.h"
#include "buildinfo.h"

using namespace zvbench;
using clk = std::chrono::steady_clock;

using zvtest::Count;

namespace {

constexpr off_t kFileBytes = 50 << 20;
constexpr double kAimOverDownloadS = 3.0;
constexpr double kAimMasterMiB = 4.0;
constexpr const char* kNewVersion = "9.9.9-20991231000000";

// Filled in by the benchmark and printed by main after the library has shut down. upgrade_s stays
// 0 when the run was skipped before the upgrade finished.
struct Figures {
  double upgrade_s = 0, curl_s = 0, master_mib = 0, master_after_mib = 0, supervisord_mib = 0;
  double master_anon_mib = 0;  // what is the master's own: the rest are pages of the program file
} g;

// A field of /proc/<pid>/status in MiB ("VmRSS", "RssAnon").
double StatusMiB(pid_t pid, const std::string& field) {
  std::istringstream in(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 is a prefix test. std::atof skips the blanks after the colon and stops
    // at the unit, so a value of 5120 kB gives 5.0.
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) / 1024.0;
  }
  return 0;
}
double RssMiB(pid_t pid) { return StatusMiB(pid, "VmRSS"); }

// Runs without a shell and gives 0 for success, 1 for a failed run and -1 when the program could
// not be started.
int RunQuiet(const std::vector<std::string>& argv) {
  zorvane::SpawnOptions o;
  o.argv = argv;
  o.in = o.out = o.err = zorvane::Stdio::Null();
  auto c = zorvane::Spawn(o);
  if (!c) return -1;
  auto st = c->Wait();
  return st && st->Success() ? 0 : 1;
}

// A stripped copy of the agent that reports kNewVersion, grown to 50 MiB (the loader ignores
// what follows the program's segments).
std::string MakeNewFile(const std::string& dir) {
  const std::string f = dir + "/zorvane-agent-v2";
  if (!zvtest::StampVersion(ZV_AGENT_EXE, f, kNewVersion)) return "";
  if (RunQuiet({"/usr/bin/objcopy", "--strip-debug", f}) != 0) return "";
  struct stat st {};
  // truncate is here to grow the file. A program already above the limit would be cut short
  // instead, so it is refused; an empty name tells the caller of any failure.
  if (::stat(f.c_str(), &st) != 0 || st.st_size > kFileBytes || ::truncate(f.c_str(), kFileBytes) != 0) return "";
  return f;
}

class FileServer {
 public:
  explicit FileServer(std::string body) : body_(std::move(body)) {
    srv_.Get("/agent", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    // Binding happens before the thread starts, so Url() has the real port as soon as the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FileServer() {
    // stop() makes the listening call return; the join must follow before srv_ and body_ are
    // destroyed, because the thread uses them.
    srv_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/agent"; }

 private:
  std::string body_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Counts in the whole log, not just in new lines. To wait for a second connection the caller
// therefore passes 2, with the first one already in the file.
bool WaitLog(AgentRun& run, const std::string& what, size_t times, std::chrono::seconds limit) {
  const auto end = clk::now() + limit;
  while (clk::now() < end) {
    if (Count(ReadText(run.Workspace() + "/zorvane.log"), what) >= times) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

double CurlSeconds(const std::string& url) {
  const auto t0 = clk::now();
  // With -f curl also fails on an HTTP error status, so an error page is not timed as a download.
  if (RunQuiet({"/usr/bin/curl", "-sf", "-o", "/dev/null", url}) != 0) return -1;
  return std::chrono::duration<double>(clk::now() - t0).count();
}

double SupervisordMiB(const std::string& dir) {
  const std::string conf = dir + "/supervisord.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // supervisord reads it.
  std::ofstream(conf) << "[supervisord]\nnodaemon=true\nlogfile=" << dir << "/sup.log\npidfile=" << dir
                      << "/sup.pid\n[program:sleep]\ncommand=/bin/sleep 1000\n";
  zorvane::SpawnOptions o;
  o.argv = {"/usr/bin/supervisord", "-n", "-c", conf};
  // A group of its own keeps the signals sent below away from the bench itself.
  o.group = zorvane::SpawnOptions::Group::NewGroup;
  o.in = o.out = o.err = zorvane::Stdio::Null();
  auto c = zorvane::Spawn(o);
  if (!c) return -1;
  std::this_thread::sleep_for(3s);
  const double mib = RssMiB(c->pid());
  (void)c->SignalGroup(SIGTERM);
  if (!c->WaitFor(20s)) (void)c->SignalGroup(SIGKILL);
  (void)c->Wait();
  return mib;
}

// Starts the agent with the new version already posted, waits for its first session, makes the
// master check at once and times the wait for the second session. The comparison figures are taken
// after the agent has stopped, so they do not compete with it.
void BM_UpgradeUnderTheSupervisor(benchmark::State& state) {
  AgentRun run;
  const std::string file = MakeNewFile(run.Dir());
  if (file.empty()) {
    state.SkipWithError("could not make the 50 MiB program file");
    return;
  }
  FileServer files(ReadText(file));
  const std::string exe = run.Dir() + "/zorvane-agent";
  if (!zvtest::StampVersion(ZV_AGENT_EXE, exe, zorvane::build::Version)) {
    state.SkipWithError("could not copy the agent");
    return;
  }
  zorvane::config::DeviceConfig dc;
  dc.DesiredVersion = {kNewVersion, files.Url()};
  run.server().SetDefaultConfig(dc);
  for (auto _ : state) {
    if (auto err = run.Start({exe, true}); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
    // Both lines are needed before the clock starts: the desired version has to be known when the
    // signal arrives, and the first session has to be in the log for the count of 2 below to mean
    // a new one.
    if (!WaitLog(run, std::string("desired version ") + kNewVersion + " from ", 1, 60s) || !WaitLog(run, "connected to server", 1, 60s)) {
      state.SkipWithError(("the agent did not come up; log tail:\n" + run.LogTail()).c_str());
      return;
    }
    std::this_thread::sleep_for(2s);
    g.master_mib = RssMiB(run.Pid());
    const auto t0 = clk::now();
    ::kill(run.Pid(), SIGUSR1);  // the master checks now instead of at its next interval
    if (!WaitLog(run, "connected to server", 2, 120s)) {
      state.SkipWithError(("the new version did not come up; log tail:\n" + run.LogTail()).c_str());
      return;
    }
    g.upgrade_s = std::chrono::duration<double>(clk::now() - t0).count();
    const std::string log = ReadText(run.Workspace() + "/zorvane.log");
    // A plain reconnect would also log a second connection. The upgrade line and the new version's
    // start line, once each, show that the new program is the one that came up.
    if (Count(log, "upgraded binary") != 1 || Count(log, std::string(kNewVersion) + " (runtime") != 1) {
      state.SkipWithError(("the session came back without the upgrade; log tail:\n" + run.LogTail()).c_str());
      return;
    }
    // Reports just the upgrade as the benchmark's time, without the start-up and the settling
    // pauses.
    state.SetIterationTime(g.upgrade_s);
    std::this_thread::sleep_for(2s);
    g.master_after_mib = RssMiB(run.Pid());
    g.master_anon_mib = StatusMiB(run.Pid(), "RssAnon");
  }
  run.Stop();
  g.curl_s = CurlSeconds(files.Url());
  g.supervisord_mib = SupervisordMiB(run.Dir());
  state.counters["upgrade_s"] = g.upgrade_s;
  state.counters["curl_s"] = g.curl_s;
  state.counters["master_MiB"] = g.master_mib;
}
// A single iteration, because the counts of log lines assume one start and one upgrade in this
// workspace.
BENCHMARK(BM_UpgradeUnderTheSupervisor)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g.upgrade_s <= 0) return 0;
  // Takes the bare transfer off the upgrade time: 2.5 s with a 0.1 s download leaves 2.4 s, which
  // meets the 3.0 s aim.
  const double over = g.upgrade_s - g.curl_s;
  std::printf("upgrade with a 50 MiB file: %.2f s from the check to the new session; curl fetches the file in %.2f s;"
              " the rest %.2f s, aim < %.1f s: %s\n",
              g.upgrade_s, g.curl_s, over, kAimOverDownloadS, over < kAimOverDownloadS ? "met" : "NOT met");
  // The aim is judged on the larger of the two resident figures; the anonymous part is printed for
  // information.
  std::printf("master RSS while supervising: %.2f MiB at start, %.2f MiB after the upgrade, of it %.2f MiB"
              " anonymous (aim < %.1f MiB: %s); supervisord with one program: %.2f MiB\n",
              g.master_mib, g.master_after_mib, g.master_anon_mib, kAimMasterMiB,
              std::max(g.master_mib, g.master_after_mib) < kAimMasterMiB ? "met" : "NOT met", g.supervisord_mib);
  return 0;
}
