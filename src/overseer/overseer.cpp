#include "overseer/overseer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/device.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/workspace.h"
#include "overseer/master.h"

namespace zorvane::overseer {

namespace {

const logging::Module kLog{"overseer"};

constexpr auto kDefaultTerminateTimeout = std::chrono::seconds(30);
constexpr auto kDefaultMinFetchInterval = std::chrono::seconds(30);
constexpr auto kParentWatch = std::chrono::seconds(2);

const char* BinCheckValue() {
  const char* v = std::getenv(kBinCheckEnv);
  if (v && *v) return v;
  v = std::getenv(kBinCheckEnvOld);
  return v && *v ? v : nullptr;
}

Result<> ApplyDefaults(Config& c) {
  if (!c.Program) return Err("overseer.Config.Program required");
  if (c.TerminateTimeout <= std::chrono::nanoseconds::zero()) c.TerminateTimeout = kDefaultTerminateTimeout;
  if (c.MinFetchInterval <= std::chrono::nanoseconds::zero()) c.MinFetchInterval = kDefaultMinFetchInterval;
  return {};
}

// Both watches live as long as the slave's process and end it themselves.
void WatchParent(pid_t master) {
  std::thread([master] {
    for (;;) {
      std::this_thread::sleep_for(kParentWatch);
      // A master that is gone leaves us to another parent, or its pid to nobody.
      if (::getppid() != master || ::kill(master, 0) != 0) {
        logging::Flush();
        ::_exit(1);
      }
    }
  }).detach();
}

// The master asks for an end with its restart signal: pass it on as the agent's own stop,
// and end by force when that takes too long.
void WatchRestart(const Config& c) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, c.RestartSignal);
  // Only this watch takes the signal: block it in every thread started from here on.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, exit_signal = c.SlaveExitSignal, timeout = c.TerminateTimeout, debug = c.Debug] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (exit_signal > 0) ::kill(::getpid(), exit_signal);
    std::this_thread::sleep_for(timeout);
    if (debug) ZLOG_INFO(kLog, "[slave#] terminate timeout,force to shutdown");
    logging::Flush();
    ::_exit(1);
  }).detach();
}

std::atomic<int> g_slaveRestartSignal{0};

Result<> RunSlave(Config& c) {
  g_slaveRestartSignal = c.RestartSignal;
  WatchParent(::getppid());
  WatchRestart(c);
  // The slave ends with status 0 whatever the program's result; the program logs its own.
  (void)c.Program();
  return {};
}

}  // namespace

bool IsSlave() {
  const char* v = std::getenv(kIsSlaveEnv);
  return v && std::string(v) == "1";
}

bool IsBinCheck() { return BinCheckValue() != nullptr; }

void ExcludeSlaveSignals(sigset_t& set) {
  if (int s = g_slaveRestartSignal.load(); s > 0) sigdelset(&set, s);
}

int SessionUpSignal() { return SIGRTMIN + 1; }

void SanityCheck() {
  if (const char* v = BinCheckValue()) {
    std::fputs(v, stdout);
    std::fflush(stdout);
    ::_exit(0);
  }
}

std::string TmpBinPath() { return JoinPath(GetTmpDir(WorkspaceFromEnv()), "overseer.tmp.bin"); }

Result<> Run(Config c) {
  if (auto r = ApplyDefaults(c); !r) {
    if (c.Required) ZLOG_FATAL(kLog, "[overseer] {}", r.error().msg);
    return r;  // nothing to fall back to
  }
  SanityCheck();
  Result<> r = IsSlave() ? RunSlave(c) : Master(c).Run();
  if (r) {
    if (c.BeforeExit) c.BeforeExit();
    logging::Flush();
    logging::JoinFileTask();
    ::_exit(0);
  }
  if (c.Required) ZLOG_FATAL(kLog, "[overseer] {}", r.error().msg);
  if (c.Debug || !c.NoWarn) ZLOG_WARN(kLog, "[overseer] disabled. run failed: {}", r.error().msg);
  return c.Program();
}

}  // namespace zorvane::overseer
