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
#include "common/settings.h"
#include "common/process.h"
#include "common/strutil.h"
#include "common/workspace.h"
#include "embed/embed.h"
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

bool IsSlave() {
  const char* v = std::getenv("OVERSEER_IS_SLAVE");
  return v && std::string(v) == "1";
}

bool IsBinCheck() {
  const char* v = std::getenv("OVERSEER_BIN_CHECK");
  return v && *v;
}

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

// The pid file is locked: true when by this very process (a supervisor that replaced its own
// executable keeps its id), else the running agent is logged.
bool LockedByUs(const DaemonContext& ctx) {
  auto st = IsDaemonRunning(ctx);
  const std::optional<pid_t> pid = st ? st->pid : std::nullopt;
  if (pid && *pid == ::getpid()) {
    ZLOG_INFO(kLog, "overseer upgraded");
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

Result<> Serve(const ServeOptions& opts, const std::vector<std::string>& argv) {
  // Before any thread starts, so that every thread inherits it: signals reach the
  // bring-up only, which reads them once it runs.
  sigset_t sigs = AgentSignals();
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  const bool overseer = opts.overseer_enabled;
  const bool daemon = opts.daemon;
  if (auto api = TrimSpace(opts.api_server); !api.empty()) SetPlatformApiServer(std::string(api));

  const std::string ws = opts.workspace;
  // The text names only the workspace; its code and kind stay the cause's.
  if (auto r = TestDirWrite(ws); !r) {
    return tl::unexpected(r.error().Rewrite(fmt::format("failed to write test in {}", ws)));
  }
  setenv(kWorkspaceEnv, ws.c_str(), 1);
  // The settings were read from the workspace known at start; another one has its own.
  if (ws != ResolvedWorkspace()) (void)LoadSettings(ws);

  const std::string log_path = ws + "/zorvane.log";
  ZTRY(logging::LogToFile(log_path, logging::RotateOptions{5 * 1024 * 1024, 2, 28, true}));
  if (auto lvl = logging::ParseLevel(opts.log_level); lvl) {
    logging::SetLevel(*lvl);
  } else {
    // A bad level name must not keep the agent from starting.
    ZLOG_DEBUG(kLog, "failed to parse log-level: {}", lvl.error().msg);
  }

  ZLOG_DEBUG(kLog, "workspace {}, log level {}", ws, logging::LevelName(logging::GetLevel()));

  embed::SetLegacyEmbedBinPath();
  embed::SetNewEmbedBinPath(ws);
  if (auto r = embed::RestoreTools(); !r) return WrapErr(r.error(), "restore failed, {}");

  const std::string pid_path = ws + "/zorvane.pid";
  const bool child_copy = [] {
    const char* m = std::getenv(kDaemonMarkEnv);
    return m && std::string(m) == "1";
  }();
  DaemonContext ctx;
  ctx.pid_file = pid_path;
  ctx.pid_perm = 0644;
  ctx.log_file = log_path;
  ctx.log_perm = 0644;
  ctx.work_dir = "./";
  ctx.umask = 027;
  if (daemon) {
    const bool first = !(overseer && (IsSlave() || IsBinCheck()));
    if (first) {
      if (!EnsureSingleton()) AlreadyRunning();
      ZLOG_INFO(kLog, "check singleton success");
      auto st = IsDaemonRunning(ctx);
      bool upgraded = false;
      if (st && st->running) {
        if (!LockedByUs(ctx)) return {};
        upgraded = true;
      }
      if (!upgraded) {
        if (!child_copy) {
          // Same arguments, a new session, standard input from /dev/null.
          ZTRY(StartDetachedCopy(ctx, argv, kDaemonMarkEnv, Stdio::Null()));
          return {};
        }
        ::umask(027);
        auto claimed = ClaimPidFile(pid_path, 0644, PidFileLock::kExactMode);
        ZTRY(claimed);
        // Another agent got the lock since the check.
        if (!*claimed && !LockedByUs(ctx)) return {};
      }
    }
  } else {
    // 0777 less the umask, as a plain create gives. Written in place under the lock: a file
    // renamed over it would leave a running agent's lock on a file nobody finds.
    auto claimed = ClaimPidFile(pid_path, 0777, 0);
    ZTRY(claimed);
    if (!*claimed && !LockedByUs(ctx)) return {};
  }

  if (overseer) {
    if (!IsSlave() && !IsBinCheck()) {
      if (!EnsureSingleton()) AlreadyRunning();
    }
    const std::string sock = ws + "/overseer.sock";
    setenv("ZORVANE_OVERSEER_ADDRESS", sock.c_str(), 1);
    setenv("ZORVANE_OVERSEER_ADDRESS_TYPE", "unix", 1);
    setenv("ZORVANE_OVERSEER_API_PATH", "/upgrade", 1);
    // The supervisor that would run the bring-up in a child process is not part of this
    // build yet: run it here.
    ZLOG_INFO(kLog, "upgrade supervisor not available in this build, running the agent directly");
  }
  auto r = startAgent(opts, [] { PidLock().Release(); });
  PidLock().Release();
  logging::Flush();
  return r;
}

}  // namespace zorvane::app
