#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/bringup.h"
#include "common/daemon.h"
#include "common/device.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/duration.h"
#include "common/number.h"
#include "common/settings.h"
#include "common/process.h"
#include "common/strutil.h"
#include "common/workspace.h"
#include "embed/embed.h"
#include "overseer/http.h"
#include "overseer/overseer.h"
#include "buildinfo.h"
#include "psh/context.h"

namespace zorvane::app {

namespace {

const logging::Module kLog{"main"};


constexpr int kSingletonPort = 3456;

// The workspace must be a directory we can write to; everything else depends on it.
Result<> TestDirWrite(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return SysErr("stat", dir, errno);
    ZTRY(MkdirAll(dir, 0777));
  } else if (!S_ISDIR(st.st_mode)) {
    return Errf("{} is not dir", dir);
  }
  const std::string f = dir + "/.rwtest";
  auto fd = OpenFd(f, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  ZTRY(fd);
  if (::write(fd->get(), "1", 1) != 1) return SysErr("write", f, errno);
  return {};
}

// What this serve process is, read once from the environment its starter gave it.
enum class Role {
  kDirect,           // started by a user or the system
  kBackgroundCopy,   // the detached copy that a daemon-mode start launched
  kSupervisorChild,  // the upgrade supervisor's child (OVERSEER_IS_SLAVE=1)
  kBinCheck,         // an executable under check (OVERSEER_BIN_CHECK set)
};

bool EnvIs(const char* name, const char* value) {
  const char* v = std::getenv(name);
  return v && std::string(v) == value;
}

Role ProcessRole(const ServeOptions& opts) {
  // The supervisor's marks count only where a supervisor is in use.
  if (opts.overseer_enabled && overseer::IsSlave()) return Role::kSupervisorChild;
  if (opts.overseer_enabled && overseer::IsBinCheck()) return Role::kBinCheck;
  if (EnvIs(kDaemonMarkEnv, "1")) return Role::kBackgroundCopy;
  return Role::kDirect;
}

// The supervisor already made sure that its child is the only agent.
bool UnderSupervisor(Role r) { return r == Role::kSupervisorChild || r == Role::kBinCheck; }

// The serving agent holds this lock on the pid file for its whole life, in either mode. Its
// descriptor is close-on-exec: a child that outlived a crashed agent (the process manager's
// daemon) must not keep the workspace looking served. Never destroyed: a forked child that
// exits must not release it.
PidFileLock& PidLock() {
  static auto* lock = new PidFileLock();
  return *lock;
}

// Takes the pid-file lock and records this process in the file, in place. False when
// another process holds the lock; its file is then left as it is.
Result<bool> ClaimPidFile(const std::string& path, mode_t perm, unsigned flags) {
  auto lock = PidFileLock::Acquire(path, perm, flags);
  if (!lock) {
    if (lock.error().code == EWOULDBLOCK) return false;
    return tl::unexpected(lock.error());
  }
  PidLock() = std::move(*lock);
  return true;
}

// A supervisor that replaces its own executable keeps its pid-file lock across the exec and
// names the descriptor here, so that no other agent can start in between.
constexpr const char* kPidLockFdEnv = "ZORVANE_PIDLOCK_FD";

std::vector<std::string> HandOverPidLock() {
  const int fd = PidLock().fd();
  if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) return {};
  return {fmt::format("{}={}", kPidLockFdEnv, fd)};
}

// The new image takes the lock it was handed, close-on-exec again.
void AdoptPidLock(const std::string& path) {
  const char* v = std::getenv(kPidLockFdEnv);
  if (!v || !*v) return;
  auto fd = ParseInt<int>(v);
  unsetenv(kPidLockFdEnv);
  if (!fd || *fd < 3 || PidLock().held()) return;
  (void)::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  if (auto lock = PidFileLock::TakeOver(*fd, path); lock) PidLock() = std::move(*lock);
}

// The pid file is locked: true when by this very process (a supervisor that replaced its own
// executable keeps its id), else the running agent is logged.
bool LockedByUs(const DaemonContext& ctx) {
  auto st = IsDaemonRunning(ctx);
  const std::optional<pid_t> pid = st ? st->pid : std::nullopt;
  if (pid && *pid == ::getpid()) {
    ZLOG_INFO(kLog, "overseer upgraded");
    AdoptPidLock(ctx.pid_file);
    return true;
  }
  ZLOG_WARN(kLog, "agent already running, pid: {}", pid ? std::to_string(*pid) : "<nil>");
  return false;
}

}  // namespace

bool EnsureSingleton() {
  auto sock = SocketFd(AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
  if (!sock) {
    ZLOG_INFO(kLog, "listen failed, {}", sock.error().msg);
    return false;
  }
  const int fd = sock->get();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kSingletonPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ZLOG_INFO(kLog, "listen failed, listen tcp 0.0.0.0:{}: bind: {}", kSingletonPort, ErrnoText(errno));
    return false;
  }
  return true;
}

namespace {

// Whether this process goes on to run the agent once the pid file is settled.
enum class Next { kRunAgent, kDone };

// The workspace is tested, exported for scripts and children, and its settings read.
Result<> PrepareWorkspace(const std::string& ws) {
  if (auto r = TestDirWrite(ws); !r) {
    // The user sees the workspace; the cause's code and kind stay for callers.
    return tl::unexpected(r.error().Rewrite(fmt::format("failed to write test in {}", ws)));
  }
  setenv(kWorkspaceEnv, ws.c_str(), 1);
  // The settings were read from the workspace known at start; another one has its own.
  if (ws != ResolvedWorkspace()) (void)LoadSettings(ws);
  return {};
}

Result<> OpenLog(const std::string& log_path, const std::string& level) {
  ZTRY(logging::LogToFile(log_path, logging::RotateOptions{5 * 1024 * 1024, 2, 28, true}));
  if (auto lvl = logging::ParseLevel(level); lvl) {
    logging::SetLevel(*lvl);
  } else {
    // A bad level name must not keep the agent from starting.
    ZLOG_DEBUG(kLog, "failed to parse log-level: {}", lvl.error().msg);
  }
  return {};
}

Result<> RestoreEmbeddedTools(const std::string& ws) {
  embed::SetLegacyEmbedBinPath();
  embed::SetNewEmbedBinPath(ws);
  if (auto r = embed::RestoreTools(); !r) return WrapErr(r.error(), "restore failed, {}");
  return {};
}

DaemonContext ServeDaemonContext(const std::string& pid_path, const std::string& log_path) {
  DaemonContext ctx;
  ctx.pid_file = pid_path;
  ctx.pid_perm = 0644;
  ctx.log_file = log_path;
  ctx.log_perm = 0644;
  ctx.work_dir = "./";
  ctx.umask = 027;
  return ctx;
}

// A probe that finds the local API port taken ends the process.
void CheckSingleton() {
  if (!EnsureSingleton()) AlreadyRunning();
}

// Background mode: the first process of its kind starts the background copy and ends; the
// copy takes the pid file. A supervisor's child finds it settled by its parent.
Result<Next> SettleDaemonPidFile(Role role, const DaemonContext& ctx, const std::vector<std::string>& argv) {
  if (UnderSupervisor(role)) return Next::kRunAgent;
  CheckSingleton();
  ZLOG_INFO(kLog, "check singleton success");
  if (auto st = IsDaemonRunning(ctx); st && st->running) {
    return LockedByUs(ctx) ? Next::kRunAgent : Next::kDone;
  }
  if (role != Role::kBackgroundCopy) {
    // Same arguments, a new session, standard input from /dev/null.
    ZTRY(StartDetachedCopy(ctx, argv, kDaemonMarkEnv, Stdio::Null()));
    return Next::kDone;
  }
  ::umask(027);
  auto claimed = ClaimPidFile(ctx.pid_file, 0644, PidFileLock::kExactMode);
  ZTRY(claimed);
  // Another agent got the lock since the check.
  if (!*claimed && !LockedByUs(ctx)) return Next::kDone;
  return Next::kRunAgent;
}

// Foreground mode: 0777 less the umask, as a plain create gives. Written in place under the
// lock: a file renamed over it would leave a running agent's lock on a file nobody finds.
Result<Next> SettleForegroundPidFile(Role role, const DaemonContext& ctx) {
  if (UnderSupervisor(role)) return Next::kRunAgent;  // the supervisor holds it
  auto claimed = ClaimPidFile(ctx.pid_file, 0777, 0);
  ZTRY(claimed);
  if (!*claimed && !LockedByUs(ctx)) return Next::kDone;
  return Next::kRunAgent;
}

// Tests shorten the supervisor's waits (a slave's 30 s to end, the 5 minutes of a new
// version's trial) through the environment; a malformed value is ignored.
void ApplySupervisorTestSettings(overseer::Config& c) {
  auto read = [](const char* name, std::chrono::nanoseconds& out) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    if (auto d = ParseDuration(v); d && *d > 0) out = std::chrono::nanoseconds(*d);
  };
  read("ZORVANE_TEST_OVERSEER_TERMINATE_TIMEOUT", c.TerminateTimeout);
  read("ZORVANE_TEST_OVERSEER_ROLLBACK_WINDOW", c.RollbackWindow);
}

// The bring-up under the upgrade supervisor: this process becomes its master, a child of
// the same program runs the agent. Returns only when the supervisor could not run.
Result<> RunSupervised(Role role, const ServeOptions& opts) {
  if (!UnderSupervisor(role)) CheckSingleton();
  const std::string sock = opts.workspace + "/overseer.sock";
  setenv("ZORVANE_OVERSEER_ADDRESS", sock.c_str(), 1);
  setenv("ZORVANE_OVERSEER_ADDRESS_TYPE", "unix", 1);
  setenv("ZORVANE_OVERSEER_API_PATH", "/upgrade", 1);
  auto fetcher = std::make_shared<overseer::HTTP>();
  fetcher->AddressType = "unix";
  fetcher->Address = sock;
  fetcher->Api = "/upgrade";
  fetcher->Version = build::Version;
  fetcher->Interval = std::chrono::nanoseconds(opts.overseer_fetch_interval_ns);
  overseer::Config c;
  c.Program = [&opts] { return startAgent(opts, [] { PidLock().Release(); }); };
  c.SlaveExitSignal = SIGTERM;
  c.Debug = true;
  c.fetcher = std::move(fetcher);
  c.Version = build::Version;
  c.BeforeExit = [] { PidLock().Release(); };
  c.BeforeExec = HandOverPidLock;
  ApplySupervisorTestSettings(c);
  return overseer::Run(std::move(c));
}

}  // namespace

Result<> Serve(const ServeOptions& opts, const std::vector<std::string>& argv) {
  // Before any thread starts, so that every thread inherits it: signals reach the
  // bring-up only, which reads them once it runs.
  sigset_t sigs = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  const Role role = ProcessRole(opts);
  if (auto api = TrimSpace(opts.api_server); !api.empty()) SetPlatformApiServer(std::string(api));

  const std::string& ws = opts.workspace;
  ZTRY(PrepareWorkspace(ws));
  const std::string log_path = ws + "/zorvane.log";
  ZTRY(OpenLog(log_path, opts.log_level));
  ZLOG_DEBUG(kLog, "workspace {}, log level {}", ws, logging::LevelName(logging::GetLevel()));
  ZTRY(RestoreEmbeddedTools(ws));

  const DaemonContext ctx = ServeDaemonContext(ws + "/zorvane.pid", log_path);
  auto next = opts.daemon ? SettleDaemonPidFile(role, ctx, argv) : SettleForegroundPidFile(role, ctx);
  ZTRY(next);
  if (*next == Next::kDone) return {};

  auto r = opts.overseer_enabled ? RunSupervised(role, opts) : startAgent(opts, [] { PidLock().Release(); });
  PidLock().Release();
  logging::Flush();
  return r;
}

}  // namespace zorvane::app
