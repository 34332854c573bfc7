#include "pm/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "common/device.h"
#include "common/fd.h"
#include "common/fileutil.h"
#include "common/lockfile.h"
#include "common/log.h"
#include "common/process.h"
#include "common/sleep.h"
#include "pm/cli.h"
#include "pm/master.h"
#include "pm/rpc.h"

namespace zorvane::pm {

using namespace std::chrono_literals;

namespace {

const logging::Module kLog{"pm"};

}  // namespace

Paths PmPaths(const std::string& workspace) {
  Paths p;
  p.workspace = workspace;
  p.dir = workspace.empty() ? ".pmgo" : JoinPath(workspace, ".pmgo");
  p.table = JoinPath(p.dir, "config.toml");
  p.pid = JoinPath(p.dir, "main.pid");
  p.log = JoinPath(p.dir, "main.log");
  p.socket = JoinPath(p.dir, "pm.socket");
  p.lock = JoinPath(p.dir, "pmgo.lock");
  return p;
}

DaemonContext Context(const Paths& p) {
  DaemonContext c;
  c.pid_file = p.pid;
  c.pid_perm = 0644;
  c.log_file = p.log;
  c.log_perm = 0640;
  c.work_dir = "./";
  c.umask = 027;
  return c;
}

namespace {

bool DaemonRuns(const Paths& p) {
  auto st = IsDaemonRunning(Context(p));
  return st && st->running;
}

// A daemon in its last step has removed its pid file but holds the start lock until it ends;
// `service kill` does not wait for that, so the identity reset's `service daemon` right after
// it met the lock and left the box without a daemon. A starter waits (5 s at most) for such
// a daemon to end; a start lock held by a live daemon means another starter won.
Result<std::optional<LockFile>> TakeStartLock(const Paths& p, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    auto l = LockFile::TryLock(p.lock, LockFile::Mode::Exclusive, 0777);
    if (l) return std::optional<LockFile>(std::move(*l));
    if (l.error().code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      return tl::unexpected(l.error());
    }
    if (DaemonRuns(p)) return std::optional<LockFile>();
    if (!SleepFor(50ms, stop)) return tl::unexpected(l.error());
  }
}

// Starts the daemon copy: the same program with the same arguments in a new session. The
// starter creates and locks main.pid and hands that very descriptor to the copy (as its
// standard input, which the copy replaces by the null device), so the lock that marks a
// live daemon is never released between starter and daemon.
Result<> StartDaemon(const Paths& p, std::stop_token stop) {
  auto start_lock = TakeStartLock(p, stop);
  ZTRY(start_lock);
  if (!*start_lock || DaemonRuns(p)) {
    ZLOG_DEBUG(kLog, "pmgo daemon is already running.");
    return {};
  }
  auto pid_lock = PidFileLock::Lock(p.pid, 0644);
  if (!pid_lock) {
    if (pid_lock.error().code == EWOULDBLOCK) return SysErr("lock", p.pid, EWOULDBLOCK);
    return tl::unexpected(pid_lock.error());
  }
  auto child = StartDetachedCopy(Context(p), SelfArgs(), kDaemonEnv, Stdio::FromFd(pid_lock->fd()));
  if (!child) return WrapErr(child.error(), "failed to reborn daemon due to {}");
  // Recorded at once so that a check made before the copy writes it finds a number.
  (void)pid_lock->Record(child->pid());
  pid_lock->HandOver();
  ZLOG_DEBUG(kLog, "daemon started");
  return {};
}

Result<> EnsureDaemon(const Paths& p, std::stop_token stop) {
  if (DaemonRuns(p)) return {};
  auto r = StartDaemon(p, stop);
  (void)SleepFor(1s, stop);
  return r;
}

Result<RpcClient> Connect(const Paths& p, std::stop_token stop) {
  for (int i = 0; i < 5; i++) {
    if (!FileExists(p.socket)) {
      if (!SleepFor(200ms, stop)) return Err(kCanceledText, ECANCELED);
      continue;
    }
    return RpcClient::Dial(p.socket, 2s);
  }
  return Err("reach max attempts");
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

bool WaitForDaemonEnd(const Paths& p, std::chrono::milliseconds limit, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (DaemonRuns(p)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!SleepFor(50ms, stop)) return false;
  }
  return true;
}

Result<RpcClient> Client(const Paths& p, std::stop_token stop) {
  auto wrap = [](const Error& e) { return WrapErr(e, "Failed to start remote client due to: {}\n"); };
  if (auto r = EnsureDaemon(p, stop); !r) return wrap(r.error());
  auto c = Connect(p, stop);
  if (!c) return wrap(c.error());
  return c;
}

Result<> RunDaemon(const Paths& p) {
  ::unsetenv(kDaemonEnv);  // services must not take themselves for the daemon
  // A long-lived daemon of small threads: one heap instead of an arena per thread, and
  // freed memory handed back early, keep it at a few MiB resident.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024);
  // Stop signals are taken by sigwait below; blocked before any thread exists.
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  // The locked pid file arrives as standard input.
  int pidfd = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (pidfd < 0) {
    ZLOG_DEBUG(kLog, "failed to set O_CLOEXEC flag for pid file: errno={}", ErrnoText(errno));
    pidfd = ::dup(0);
  }
  if (UniqueFd devnull(::open("/dev/null", O_RDONLY)); devnull) ::dup2(devnull.get(), 0);
  auto pid_lock = pidfd < 0 ? Result<PidFileLock>(Err("no pid file")) : PidFileLock::TakeOver(pidfd, p.pid);
  if (!pid_lock) return Err("the pid file was not handed over locked");
  // Held for the daemon's life; the starter lets go of it right after the start.
  auto start_lock = LockFile::Lock(p.lock, LockFile::Mode::Exclusive, 30s, 0600);

  ZLOG_DEBUG(kLog, "Starting remote master server...");
  auto cleanup = [&] { pid_lock->Release(); };
  std::unique_ptr<Master> master;
  // The socket listens before the table is revived: calls that arrive meanwhile wait for
  // the master instead of finding none.
  std::promise<Master*> ready_p;
  std::shared_future<Master*> ready = ready_p.get_future().share();
  RpcServer server([ready](const std::string& m, const Packed& a) -> Result<Packed> {
    Master* mp = ready.get();
    if (!mp) return Err("master is not running");
    return MasterHandler(*mp)(m, a);
  });
  if (auto r = server.Listen(p.socket); !r) {
    cleanup();
    if (r.error().IsNotExist() || r.error().Is(ErrKind::kLeftOver)) return r;
    return WrapErr(r.error(), "failed to listen {}");
  }
  MasterOptions mo;
  mo.workspace = p.workspace;
  auto m = Master::InitMaster(p.table, mo);
  if (!m) {
    ready_p.set_value(nullptr);
    server.Close();
    cleanup();
    return WrapErr(m.error(), "failed to start remote master server: {}");
  }
  master = std::move(*m);
  ready_p.set_value(master.get());
  logging::RotateOptions ro;
  ro.max_size_bytes = 5 * 1000 * 1000;
  ro.max_backups = 2;
  ro.max_age_days = 28;
  ro.compress = true;
  (void)logging::LogToFile(p.log, ro);

  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  ZLOG_INFO(kLog, "Received signal to stop...");
  (void)master->Stop();
  server.Close();
  master.reset();
  cleanup();
  return {};
}

}  // namespace zorvane::pm
