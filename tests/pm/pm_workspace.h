#pragma once
// A temporary workspace whose process-manager daemon is the built executable, driven
// through its `service` commands and its socket; the daemon is stopped at the end.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pm/master.h"
#include "pm/rpc.h"
#include "support/testutil.h"

namespace zorvane::pm::pmtest {

using namespace std::chrono_literals;

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline std::string ExeOf(pid_t pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Exists and is not a zombie.
inline bool Alive(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
  auto rp = s.rfind(')');
  return rp != std::string::npos && s.size() > rp + 2 && s[rp + 2] != 'Z';
}

// Live processes whose command line is exactly argv, with their process group ids.
inline std::vector<std::pair<pid_t, pid_t>> LiveWithCmdline(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  std::vector<std::pair<pid_t, pid_t>> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(n);
    if (Slurp("/proc/" + n + "/cmdline") == want && Alive(pid)) out.emplace_back(pid, getpgid(pid));
  }
  return out;
}

class PmWorkspace {
 public:
  // env: added to every command, and so to the daemon the first command starts.
  explicit PmWorkspace(std::map<std::string, std::string> env = {})
      : pm_(ws_.path() + "/.pmgo"), env_(std::move(env)) {
    env_["ZORVANE_WORKSPACE"] = ws_.path();
    env_["NO_COLOR"] = "1";
  }
  ~PmWorkspace() { StopDaemon(); }

  zvtest::RunResult Svc(std::vector<std::string> args) {
    std::vector<std::string> argv{zvtest::AgentExe(), "service", "--workspace=" + ws_.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::Run(argv, env_, 120);
  }

  // The same command set as a script calls it.
  zvtest::RunResult Qz(std::vector<std::string> args) {
    std::vector<std::string> argv{zvtest::AgentExe(), ":::", "qzservice"};
    argv.insert(argv.end(), args.begin(), args.end());
    return zvtest::Run(argv, env_, 120);
  }

  // The daemon's pid, when the pid file names a live copy of the agent.
  std::optional<pid_t> DaemonPid() {
    std::string s = Slurp(pm_ + "/main.pid");
    if (s.empty()) return std::nullopt;
    pid_t pid = std::stoi(s);
    if (!Alive(pid) || ExeOf(pid) != std::filesystem::canonical(zvtest::AgentExe()).string())
      return std::nullopt;
    return pid;
  }

  void StopDaemon() {
    auto pid = DaemonPid();
    if (!pid) return;
    Svc({"kill"});
    zvtest::WaitFor([&] { return !Alive(*pid); }, 60);
  }

  std::vector<ProcDataResponse> Status() {
    auto c = RpcClient::Dial(pm_ + "/pm.socket", 2s);
    if (!c) return {};
    auto r = c->Call(kOpMonitStatus, Pack(""));
    if (!r) return {};
    auto pr = Unpack<ProcResponse>(*r);
    return pr ? pr->Procs : std::vector<ProcDataResponse>{};
  }

  std::optional<ProcDataResponse> Row(const std::string& name) {
    for (auto& r : Status())
      if (r.Name == name) return r;
    return std::nullopt;
  }

  DecodableMaster Table() {
    auto t = DecodeTable(Slurp(pm_ + "/config.toml"));
    return t ? std::move(*t) : DecodableMaster{};
  }

  const std::string& ws() const { return ws_.path(); }
  const std::string& pm() const { return pm_; }

 private:
  zvtest::TempDir ws_;
  std::string pm_;
  std::map<std::string, std::string> env_;
};

}  // namespace zorvane::pm::pmtest
