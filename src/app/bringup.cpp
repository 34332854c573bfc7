#include "app/bringup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/agent.h"
#include "agent/upgrade_client.h"
#include "app/builtins.h"
#include "app/identity.h"
#include "buildinfo.h"
#include "common/device.h"
#include "common/dns.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/number.h"
#include "common/process.h"
#include "common/sdnotify.h"
#include "common/settings.h"
#include "common/sleep.h"
#include "common/strutil.h"
#include "localapi/localapi.h"
#include "overseer/overseer.h"
#include "pm/daemon.h"
#include "psh/context.h"

namespace zorvane::app {

namespace {

const logging::Module kLog{"main"};

Result<> ServeLocalApi(std::stop_token stop, const std::string& workspace) {
  localapi::LocalHttpServer api;
  api.Workspace = workspace;
  api.ReadIdentity = [](const std::string& path) -> Result<localapi::Identity> {
    auto ids = BoxIDS::ReadFields(path);
    ZTRY(ids);
    return localapi::Identity{ids->BoxID, ids->SupplierID, ids->SupplierDeviceID};
  };
  return api.Start(stop);
}

LocalApiTask& ApiTask() {
  static LocalApiTask t = ServeLocalApi;
  return t;
}

struct Entry {
  std::string text, host;
  int64_t port = kDefaultServerPort;
};

Entry ParseEntry(const std::string& text) {
  auto parts = Split(text, ":");
  Entry e{text, parts[0]};
  if (parts.size() > 1) {
    if (auto v = ParseInt<int64_t>(parts[1])) e.port = *v;
  }
  return e;
}

std::string ListText(const std::vector<config::Server>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i].String();
  return s + "]";
}

// Held while one of the bring-up's own commands runs. A stop during start-up waits for it:
// cut short, `service kill` leaves the daemon it started for itself behind.
std::mutex& SelfCommand() {
  static std::mutex m;
  return m;
}

// Runs this executable with args and waits; the combined output, or the failure with it.
Result<std::string> RunSelf(const std::vector<std::string>& args, std::string* output) {
  std::lock_guard<std::mutex> lk(SelfCommand());
  auto self = SelfPath();
  ZTRY(self);
  std::vector<std::string> argv{*self};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunCapture(argv);
  ZTRY(r);
  *output = r->out;
  if (!r->status.Success()) return tl::unexpected(r->status.AsError());
  return r->out;
}

}  // namespace

void WatchIdentity(std::stop_token stop, const std::string& cls, const BoxIDS& running,
                   const std::string& workspace, std::chrono::milliseconds interval) {
  IdentityDeps deps;
  deps.stop = stop;
  for (;;) {
    if (!SleepFor(interval, stop)) return;
    auto p = fetchBoxIdsFromPlatform(cls, "", running.SupplierDeviceID, workspace, deps);
    if (stop.stop_requested()) return;
    if (!p) continue;
    bool changed = false;
    if (p->BoxID != running.BoxID) {
      ZLOG_ERROR(kLog, "platform boxid changed to: {}", p->BoxID);
      changed = true;
    }
    if (p->SupplierID != running.SupplierID) {
      ZLOG_ERROR(kLog, "platform supplierID changed to {}", p->SupplierID);
      changed = true;
    }
    if (!changed) continue;
    ZLOG_ERROR(kLog, "platform boxid changed, reset all services and configs");
    removeAllServices(workspace);
    ::sync();
    logging::Flush();
    // The supervisor too, so that nothing restarts this process with the old identity.
    const char* slave = std::getenv("OVERSEER_IS_SLAVE");
    if (slave && std::string(slave) == "1" && ::getppid() > 1) ::kill(::getppid(), SIGKILL);
    ::kill(::getpid(), SIGKILL);
  }
}

Result<std::vector<std::string>> SystemResolve(const std::string& host) {
  return ResolveHost(host, IpVersion::Any, std::chrono::seconds(5));
}

std::vector<config::Server> ResolveServerList(const std::string& remote_servers, const Resolver& resolve) {
  const Settings& s = GetSettings();
  std::string text = remote_servers;
  if (text.empty() || text == s.legacy_server_list) text = s.builtin_server_list;
  std::vector<Entry> entries;
  for (const auto& t : Split(text, ",")) entries.push_back(ParseEntry(t));

  std::vector<config::Server> list;
  if (entries.size() == 1) {
    const Entry& e = entries[0];
    if (IsIPLiteral(e.host)) {
      list.push_back({0, e.host, e.port});
    } else if (auto addrs = resolve(e.host); addrs) {
      for (const auto& a : *addrs) list.push_back({0, a, e.port});
    } else {
      ZLOG_INFO(kLog, "resolv {} failed: {}", e.text, addrs.error().msg);
    }
  } else {
    for (const auto& e : entries) {
      if (IsIPLiteral(e.host)) {
        list.push_back({0, e.host, e.port});
      } else {
        ZLOG_INFO(kLog, "skip invalid ip address: {}", e.text);
      }
    }
  }
  if (!list.empty()) {
    ZLOG_INFO(kLog, "remote server list: {}", ListText(list));
    return list;
  }
  config::Server builtin{0, s.builtin_server, kDefaultServerPort};
  ZLOG_WARN(kLog, "remote server list is empty, fallback to built-in server: {}", builtin.String());
  return {builtin};
}

std::string ApplyVendorRule(const std::string& supplierID, bool android, const std::string& marker) {
  if (!android) return supplierID;
  auto text = ReadFile(marker);
  if (!text || TrimSpace(*text) != "qzbox") return supplierID;
  ZLOG_WARN(kLog, "found /vendor/qzbox/qzbox, force set supplierID to empty");
  return "";
}

void removeAllServices(const std::string& workspace) {
  std::string out;
  if (auto r = RunSelf({"service", "kill"}, &out); !r) {
    ZLOG_ERROR(kLog, "Failed to kill all services: {}", r.error().msg);
  }
  ZLOG_INFO(kLog, "{}", out);
  // `service kill` does not wait for the daemon to end; a `service daemon` that still found
  // it would take it for the fresh one and leave the box without a daemon once it is gone.
  if (!pm::WaitForDaemonEnd(pm::PmPaths(workspace), std::chrono::seconds(10))) {
    ZLOG_WARN(kLog, "qzservice daemon still running after kill");
  }
  const std::string table = JoinPath(JoinPath(workspace, ".pmgo"), "config.toml");
  ZLOG_INFO(kLog, "remove qzservice config file: {}", table);
  (void)RemoveFile(table);  // a table that will not go is replaced by the daemon anyway
  out.clear();
  if (auto r = RunSelf({"service", "daemon"}, &out); !r) {
    ZLOG_ERROR(kLog, "Failed to start qzservice daemon: {}", r.error().msg);
  }
  ZLOG_INFO(kLog, "{}", out);
}

void SetLocalApiTask(LocalApiTask task) { ApiTask() = std::move(task); }

sigset_t AgentSignals() { return CatchableSignals(); }

[[noreturn]] void AlreadyRunning() {
  // Start-up, before any task runs: nothing can stop this pause.
  (void)SleepFor(std::chrono::seconds(5), {});
  ZLOG_FATAL(kLog, "already running");
}

namespace {

void ToggleDebug(logging::Level remembered) {
  if (logging::GetLevel() == logging::Level::Debug) {
    ZLOG_INFO(kLog, "Set log level to {} by SIGUSR1", logging::LevelName(remembered));
    logging::SetLevel(remembered);
  } else {
    ZLOG_INFO(kLog, "Set log level to debug by SIGUSR1");
    logging::SetLevel(logging::Level::Debug);
  }
}

// Signals while the bring-up settles the identity and builds the agent. Against an
// unreachable platform that takes minutes, and a stop request must not wait for it; nothing
// that needs stopping runs yet, so a stop ends the process at once.
class StartupSignals {
 public:
  StartupSignals(logging::Level remembered, std::function<void()> release)
      : remembered_(remembered), release_(std::move(release)) {
    sigset_t set = AgentSignals();
    overseer::ExcludeSlaveSignals(set);
    sfd_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    done_.reset(::eventfd(0, EFD_CLOEXEC));
    if (!sfd_ || !done_) {
      // Signals then wait for the loop, as they would without this watch.
      ZLOG_WARN(kLog, "signals during start-up wait for the agent: {}", ErrnoText(errno));
      return;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~StartupSignals() { Handover(); }

  // Ends the watch; signals from now on stay pending for the signal loop.
  void Handover() {
    if (thread_.joinable()) {
      uint64_t one = 1;
      (void)!::write(done_.get(), &one, sizeof one);
      thread_.join();
    }
    sfd_.reset();
    done_.reset();
  }

 private:
  void Run() {
    for (;;) {
      pollfd fds[2] = {{sfd_.get(), POLLIN, 0}, {done_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (!(fds[0].revents & POLLIN)) return;  // handed over
      signalfd_siginfo si{};
      if (::read(sfd_.get(), &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
      const int sig = static_cast<int>(si.ssi_signo);
      if (sig == SIGUSR1) ToggleDebug(remembered_);
      if (sig != SIGTERM && sig != SIGINT) continue;
      ZLOG_INFO(kLog, "received signal {} before the agent started, stopping", strsignal(sig));
      SelfCommand().lock();  // held until the process ends
      if (release_) release_();
      logging::Flush();
      logging::JoinFileTask();
      ::_exit(0);
    }
  }

  logging::Level remembered_;
  std::function<void()> release_;
  UniqueFd sfd_, done_;
  std::thread thread_;
};

// Waits for the agent task's failure or a stop signal; SIGUSR1 toggles debug logging.
// Empty when the task failed (its own result says why), else the stop's result.
// With a service watchdog, the loop tells it that it still turns: a wedged agent is restarted.
std::optional<Result<>> SignalLoop(agent::DeviceAgent& a, int failed_fd, logging::Level remembered,
                                   const ServiceNotifier& notifier) {
  sigset_t set = AgentSignals();
  overseer::ExcludeSlaveSignals(set);
  UniqueFd sfd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!sfd) return Result<>(SysErr("signalfd", "", errno));
  const int wait_ms =
      notifier.watchdog_every
          ? static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*notifier.watchdog_every).count()))
          : -1;
  Result<> result;
  for (;;) {
    pollfd fds[2] = {{sfd.get(), POLLIN, 0}, {failed_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = SysErr("poll", "", errno);
      break;
    }
    if (n == 0) {
      (void)notifier.Notify("WATCHDOG=1");  // a lost one only costs a restart later
      continue;
    }
    if (fds[1].revents) return std::nullopt;
    signalfd_siginfo si{};
    if (::read(sfd.get(), &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
    const int sig = static_cast<int>(si.ssi_signo);
    if (sig == SIGTERM || sig == SIGINT) {
      ZLOG_INFO(kLog, "received signal {}, stopping", strsignal(sig));
      result = a.Stop();
      break;
    }
    if (sig == SIGUSR1) ToggleDebug(remembered);
  }
  return result;
}

}  // namespace

Result<> startAgent(const ServeOptions& opts, std::function<void()> release) {
  // Taken before any child starts: only this process speaks to the service manager.
  const char* slave = std::getenv("OVERSEER_IS_SLAVE");
  const ServiceNotifier notifier = ServiceNotifier::FromEnv(slave && std::string(slave) == "1" ? ::getppid() : 0);
  if (!EnsureSingleton()) AlreadyRunning();
  ZLOG_INFO(kLog, "check singleton success");
  // The level to return to; only the signal handling changes it from here on.
  const logging::Level remembered = logging::GetLevel();
  StartupSignals startup(remembered, std::move(release));
  ZLOG_INFO(kLog, "======== agent {}-{} {} (runtime: {}-{}) start ========", build::OsBuild, build::ArchBuild,
            build::Version, build::OsBuild, build::ArchBuild);
  (void)SetStatusLed("red");  // always succeeds
  const std::string& ws = opts.workspace;
  ZLOG_INFO(kLog, "Workspace: {}", ws);
  const std::string supplierID = ApplyVendorRule(opts.supplier_id, IsAndroid());

  std::jthread api;
  if (ApiTask()) {
    api = std::jthread([task = ApiTask(), ws](std::stop_token stop) {
      if (auto r = task(stop, ws); !r) ZLOG_FATAL(kLog, "local server error, {}", r.error().msg);
    });
  }

  IdentityDeps deps;
  deps.removeAllServices = removeAllServices;
  const BoxIDS ids = ResolveIdentity(opts.class_name, supplierID, opts.supplier_device_id, ws, deps);
  std::jthread watcher;
  if (supplierID.empty() && opts.class_name == "box") {
    watcher = std::jthread([cls = opts.class_name, ids, ws](std::stop_token st) { WatchIdentity(st, cls, ids, ws); });
  }

  if (opts.pm_enabled) {
    std::string out;
    if (auto r = RunSelf({"service", "daemon"}, &out); !r) {
      ZLOG_ERROR(kLog, "Failed to start pm daemon: {}, {}", r.error().msg, out);
    }
  }

  auto servers = ResolveServerList(opts.remote_servers);
  agent::AgentOptions aopts;
  aopts.funcs = BuiltinFuncs(ws);
  // The agent's one owner: its Stop below joins everything it runs, so it goes on this thread.
  std::unique_ptr<agent::DeviceAgent> a = agent::DeviceAgent::New(ids.BoxID, ids.SupplierID, opts.class_name, ws,
                                                       std::move(servers), build::Version, std::move(aopts));
  const char* addr = std::getenv("ZORVANE_OVERSEER_ADDRESS");
  const char* type = std::getenv("ZORVANE_OVERSEER_ADDRESS_TYPE");
  const char* path = std::getenv("ZORVANE_OVERSEER_API_PATH");
  if (addr && *addr && type && *type && path && *path) {
    a->SetOverseerClient(std::make_shared<agent::OverseerHttpClient>(type, addr, path));
  }

  auto failed = EventFd(0, EFD_CLOEXEC);
  ZTRY(failed);
  const int failed_fd = failed->get();
  startup.Handover();
  Result<> started;  // the task's result: read once the task is joined
  std::thread task([&] {
    if (started = a->Start(); !started) {
      ZLOG_ERROR(kLog, "Failed to start agent: {}", started.error().msg);
      uint64_t one = 1;
      (void)!::write(failed_fd, &one, sizeof one);
    }
  });
  if (auto r = notifier.Notify("READY=1"); !r) ZLOG_WARN(kLog, "service manager not told: {}", r.error().msg);
  std::optional<Result<>> stopped = SignalLoop(*a, failed_fd, remembered, notifier);
  (void)a->Stop();  // idempotent; also ends a session that a failed start left running
  task.join();
  return stopped ? *stopped : started;
}

}  // namespace zorvane::app
