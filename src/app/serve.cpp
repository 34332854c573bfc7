#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// The background copy holds this lock on the pid file for its whole life. Its descriptor is
// deliberately not close-on-exec: a supervisor that replaces its own executable keeps both
// the process id and the lock. Never destroyed: a forked child that exits must not release it.
PidFileLock& PidLock() {
  static auto* lock = new PidFileLock();
  return *lock;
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
  if (auto r = TestDirWrite(ws); !r) return Errf("failed to write test in {}", ws);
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
  if (auto r = embed::RestoreTools(); !r) return Errf("restore failed, {}", r.error().msg);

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
        if (!st->pid || *st->pid != ::getpid()) {
          ZLOG_WARN(kLog, "agent already running, pid: {}", st->pid ? std::to_string(*st->pid) : "<nil>");
          return {};
        }
        ZLOG_INFO(kLog, "overseer upgraded");
        upgraded = true;
      }
      if (!upgraded) {
        if (!child_copy) {
          // Same arguments, a new session, standard input from /dev/null.
          ZTRY(StartDetachedCopy(ctx, argv, kDaemonMarkEnv, Stdio::Null()));
          return {};
        }
        ::umask(027);
        auto lock = PidFileLock::Acquire(pid_path, 0644, PidFileLock::kExactMode | PidFileLock::kKeepOnExec);
        ZTRY(lock);
        PidLock() = std::move(*lock);
      }
    }
  } else {
    std::string pid = std::to_string(::getpid());
    // Written whole or not at all; the mode is 0777 less the umask, as a plain create gives.
    mode_t um = ::umask(0);
    ::umask(um);
    ZTRY(WriteFileAtomic(pid_path, pid, 0777 & ~um));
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
