#pragma once
// A real `zorvane-agent serve` for the benchmarks: a temporary workspace, the platform's
// identity path on loopback, the management server in this process, and the agent executable
// as a child that only this harness signals (by its pid, while it is still unreaped). What
// the agent starts for its workspace is ended with the tests' own helper.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/identity.h"
#include "common/process.h"
#include "common/codec.h"
#include "devserver/server.h"
#include "rpc/state/state.h"
#include "support/testutil.h"
#include "timepoint/timepoint.h"

namespace zvbench {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zorvane::config::ConfigResult;

inline constexpr const char* kBox = "boxB";
inline constexpr const char* kSupplier = "s1";

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The agent refuses to start while anything holds its singleton port.
inline bool SingletonPortFree() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3456);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zvbench-agent.XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The platform: every identity request gets the same box, and time points are accepted.
class Platform {
 public:
  Platform() {
    srv_.Post(zorvane::app::kGenIDPath, [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(R"({"id":")") + kBox + R"(","supplierId":")" + kSupplier + "\"}",
                      "application/json");
    });
    srv_.Post(zorvane::timepoint::kReportPath,
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Platform() {
    srv_.stop();
    thread_.join();
  }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Every "SetState" report, kept per configuration as it arrives (before the server stores
// it), so that a waiter wakes on the report itself instead of polling.
class Reports {
 public:
  void Attach(zorvane::devserver::MgmtServer& s) {
    s.on_request = [this](const zorvane::devserver::Request& r) {
      if (r.service != "state" || r.method != "SetState") return;
      auto q = r.Decode<zorvane::rpc::state::setStateReq>();
      auto res = zorvane::DecodeJSON<ConfigResult>(q.Value);
      if (!res) return;
      std::lock_guard<std::mutex> lk(mu_);
      last_[q.Key] = *res;
      cv_.notify_all();
    };
  }
  using Pred = std::function<bool(const std::map<std::string, ConfigResult>&)>;
  bool Wait(const Pred& pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return pred(last_); });
  }
  std::map<std::string, ConfigResult> Last() {
    std::lock_guard<std::mutex> lk(mu_);
    return last_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(mu_);
    last_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, ConfigResult> last_;
};

// How the agent is started: which executable, and whether under its upgrade supervisor.
struct AgentRunOptions {
  std::string exe = ZV_AGENT_EXE;
  bool overseer = false;
};

// Management server, platform and workspace, then the agent connected to them.
class AgentRun {
 public:
  AgentRun() {
    reports_.Attach(server_);
    if (auto r = server_.Listen("127.0.0.1", 0); !r) error_ = "listen: " + r.error().msg;
  }
  ~AgentRun() { Stop(); }

  zorvane::devserver::MgmtServer& server() { return server_; }
  Reports& reports() { return reports_; }
  std::string Workspace() const { return tmp_.path() + "/ws"; }
  // The embedded bash the agent restored into its workspace.
  std::string Bash() const { return Workspace() + "/.psh/bin/bash"; }
  std::string Dir() const { return tmp_.path(); }
  pid_t Pid() const { return agent_ ? agent_->pid() : -1; }
  bool Running() const { return agent_ && !agent_->Exited(); }

  // Empty when the agent started; else why not.
  std::string Start(const AgentRunOptions& opts = {}) {
    if (!error_.empty()) return error_;
    if (tmp_.path().empty()) return "no temporary directory";
    if (!SingletonPortFree()) return "port 3456 is held by another process";
    const std::string out = tmp_.path() + "/agent.out";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "open " + out;
    zorvane::SpawnOptions o;
    o.argv = {opts.exe, "serve", "--daemon=false", opts.overseer ? "--overseer.enabled=true" : "--overseer.enabled=false",
              "--pm.enabled=false",
              "-w", Workspace(), "--remote-servers", "127.0.0.1:" + std::to_string(server_.Port()),
              "--api-server", platform_.Address(), "--supplier-id", kSupplier};
    o.group = zorvane::SpawnOptions::Group::NewGroup;
    o.pdeathsig = SIGTERM;  // a crashed bench leaves no agent behind
    o.in = zorvane::Stdio::Null();
    o.out = o.err = zorvane::Stdio::FromFd(fd);
    auto c = zorvane::Spawn(o);
    ::close(fd);
    if (!c) return c.error().msg;
    agent_ = std::make_unique<zorvane::Child>(std::move(*c));
    return "";
  }

  // Waits for reports until pred holds; on failure the reason, with the end of the log.
  std::string WaitReports(const Reports::Pred& pred, std::chrono::milliseconds timeout) {
    if (reports_.Wait(pred, timeout)) return "";
    return std::string(Running() ? "no such report in time" : "the agent ended") + "; log tail:\n" + LogTail();
  }

  std::string LogTail(size_t bytes = 3000) const {
    std::string log = ReadText(Workspace() + "/zorvane.log") + ReadText(tmp_.path() + "/agent.out");
    return log.size() > bytes ? log.substr(log.size() - bytes) : log;
  }

  // Ends the agent; the workspace stays for a restart.
  void StopAgent() {
    if (!agent_) return;
    (void)agent_->Signal(SIGTERM);
    if (!agent_->WaitFor(20s)) {
      (void)agent_->Signal(SIGKILL);
      (void)agent_->Wait();
    }
    agent_.reset();
  }
  // Ends the agent and the process-manager daemon that its first start left running (it
  // outlives the agent by design), before the workspace goes.
  void Stop() {
    StopAgent();
    server_.Close();
    if (!tmp_.path().empty()) zvtest::EndPmDaemon(Workspace());
  }

 private:
  TempDir tmp_;
  Platform platform_;
  zorvane::devserver::MgmtServer server_;
  Reports reports_;
  std::string error_;
  std::unique_ptr<zorvane::Child> agent_;
};

}  // namespace zvbench
