/*
 * Supervises the program from the parent side: Run records the program file's path, mode and hash,
 * then loops in Fork, which starts a slave, waits for its end and lets the next round start
 * another. Signals arrive on a thread of their own and become background tasks or are forwarded to
 * the slave. These paths meet in slave_, guarded by mu_, and in atomic flags: restarting_ tells a
 * requested end from a crash, needUpdate_ makes the next Fork replace this image, and stopping_
 * turns the slave's end into the end of the process.
 */
#include "overseer/master.h"

#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/device.h"
#include "common/log.h"
#include "common/sleep.h"

namespace zorvane::overseer {

namespace {

const logging::Module kLog{"overseer"};

std::vector<std::string> SlaveEnv(const std::string& bin_path) {
  std::vector<std::string> env = Environ();
  // The trial of a new version belongs to this master; a slave must not take it over.
  EnvUnset(env, kTrialEnv);
  EnvUnset(env, kRefusedEnv);
  EnvSet(env, kBinPathEnv, bin_path);
  EnvSet(env, kIsSlaveEnv, "1");
  return env;
}

}  // namespace

void Master::DebugLine(const std::string& msg) { ZLOG_INFO(kLog, "[master] {}", msg); }

Result<> Master::Run() {
  ZTRY(CheckBinary());
  // Before any thread starts, so that only the signal thread takes them.
  sigset_t set = CatchableSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (c_.fetcher) InitFetcher();
  // Sets trial_ before the signal thread and the fork loop run, so they can read it without a
  // lock.
  StartTrial();
  signals_ = std::jthread([this] { SignalLoop(); });
  if (fetcher_) {
    // Runs on the calling thread, so no slave starts until this check returns.
    Check(false);
    if (!c_.CallOnly) StartPeriodicChecks();
  }
  // Fork returns success each time a slave has ended; only a failed start leaves the loop.
  for (;;) {
    if (auto r = Fork(); !r) return r;
  }
}

Result<> Master::CheckBinary() {
  auto path = SelfPath();
  if (!path) return Errf("failed to find binary path ({})", path.error().msg);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Errf("failed to stat binary ({})", ErrnoText(errno));
  if (st.st_size == 0) return Err("binary file is empty");
  auto hash = FileMD5(*path);
  if (!hash) return Errf("calc file hash failed, {}", hash.error().msg);
  binPath_ = *path;
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes 0755.
  binPerms_ = st.st_mode & 07777;
  binHash_ = *hash;
  return {};
}

void Master::InitFetcher() {
  if (auto r = c_.fetcher->Init(); !r) {
    // Calls DebugLine directly because Debugf would stay silent without Debug, and this warning is
    // also due when NoWarn is off.
    if (c_.Debug || !c_.NoWarn) DebugLine(fmt::format("fetcher init failed ({}). fetcher disabled.", r.error().msg));
    return;
  }
  fetcher_ = c_.fetcher;
}

void Master::StartPeriodicChecks() {
  checks_ = std::jthread([this](std::stop_token st) { PeriodicChecks(st); });
}

void Master::PeriodicChecks(std::stop_token stop) {
  const auto interval = std::chrono::duration_cast<Clock::duration>(c_.MinFetchInterval);
  if (!SleepFor(interval, stop)) return;
  for (;;) {
    // A check's own duration counts toward the interval: at 30 s, a check of 12 s is followed by
    // an 18 s wait, and one of 40 s by the next check at once.
    const auto t0 = std::chrono::steady_clock::now();
    Check(false);
    const auto took = std::chrono::steady_clock::now() - t0;
    if (took < interval && !SleepFor(interval - took, stop)) return;
  }
}

void Master::SignalLoop() {
  sigset_t set = CatchableSignals();
  for (;;) {
    siginfo_t si{};
    const int sig = ::sigwaitinfo(&set, &si);
    if (sig < 0) continue;  // EINTR
    HandleSignal(sig, si.si_pid);
  }
}

// The supervisor's own signals are matched before forwarding, so the slave never gets them from
// here unchanged. Restart, upgrade and stop run as tasks because they can wait as long as
// TerminateTimeout or a whole check, which would hold up later signals.
void Master::HandleSignal(int sig, pid_t from) {
  if (sig == c_.RestartSignal) {
    tasks_.Go([this] { TriggerRestart(); });
  } else if (sig == c_.UpgradeSignal) {
    ZLOG_INFO(kLog, "signal UpgradeSignal");
    tasks_.Go([this] { TriggerUpgrade(); });
  } else if (sig == c_.StopSignal) {
    tasks_.Go([this] { Stop(); });
  } else if (sig == SIGCHLD) {
    // The fork loop reaps its slave.
  } else if (sig == SessionUpSignal() && IsCurrentSlave(from)) {
    // The same signal from any other pid does not get here and is treated like an ordinary one
    // below.
    OnSessionUp(from);
  } else if (SlaveRunning()) {
    SendSignal(sig);
  } else if (sig == SIGINT) {
    Debugf("interupt with no slave");
    Exit(1);
  } else {
    Debugf("signal discarded ({}), no slave process", SignalName(sig));
  }
}

bool Master::IsCurrentSlave(pid_t pid) {
  std::lock_guard<std::mutex> lk(mu_);
  return pid > 0 && slave_ && slave_->pid() == pid;
}

bool Master::SlaveRunning() {
  std::lock_guard<std::mutex> lk(mu_);
  return slave_ && !slave_->Exited();
}

void Master::SendSignal(int sig) {
  std::shared_ptr<Child> s;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The shared copy keeps the Child alive while it is signalled without mu_, even if Fork puts a
    // new slave in place meanwhile.
    s = slave_;
  }
  if (!s) return;
  if (auto r = s->Signal(sig); !r) {
    Debugf("signal ({}) failed ({}), assuming slave process died unexpectedly", SignalName(sig), r.error().msg);
  }
}

Result<> Master::Fork() {
  // The image is replaced only between slaves, after the previous one was waited for. ExecSelf
  // does not return, so nothing below runs in that case.
  if (needUpdate_ && !c_.NoMasterUpgrade) ExecSelf();
  SpawnOptions so;
  so.argv = SelfArgs();
  so.argv[0] = binPath_;
  so.env = SlaveEnv(binPath_);
  auto started = Spawn(so);
  if (!started) return Errf("failed to start slave process {}", started.error().msg);
  auto slave = std::make_shared<Child>(std::move(*started));
  {
    std::lock_guard<std::mutex> lk(mu_);
    slave_ = slave;
    // Never blocks: a restart trigger that gave up waiting simply finds the count moved.
    if (restarting_.exchange(false)) {
      ++restartedGen_;
      restartedCv_.notify_all();
    }
  }
  Debugf("starting {}", binPath_);
  auto st = slave->Wait();
  int code = 1;
  // Death by signal gives -1 and a failed wait leaves 1, so OnSlaveEnded counts both as failures;
  // a normal exit keeps its own status.
  if (st) code = st->signal != 0 ? -1 : st->code;
  if (stopping_) Exit(0);
  Debugf("prog exited with {}", code);
  // restarting_ is still set after a requested restart, since it is cleared only once the next
  // slave is in place. That keeps such an end out of the crash count.
  OnSlaveEnded(code, restarting_.load());
  return {};
}

void Master::ExecSelf() {
  if (fetcher_) fetcher_->Destroy();
  std::vector<std::string> args = SelfArgs();
  // A bare command name was found on PATH: run the file itself, not whatever PATH holds now.
  const std::string prog = args[0].find('/') == std::string::npos ? binPath_ : args[0];
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = Environ();
  if (c_.BeforeExec) {
    for (const auto& kv : c_.BeforeExec()) env.push_back(kv);
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Values inherited from the previous image go first, so the next one sees only the trial and
    // refused hash held now.
    EnvUnset(env, kTrialEnv);
    EnvUnset(env, kRefusedEnv);
    if (nextTrial_) EnvSet(env, kTrialEnv, nextTrial_->Encode());
    if (!refused_.empty()) EnvSet(env, kRefusedEnv, refused_);
  }
  // Pointers are taken after the last change to env, because adding an entry could move the
  // strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  logging::Flush();
  logging::JoinFileTask();
  ::execve(prog.c_str(), argv.data(), envp.data());
  ZLOG_ERROR(kLog, "Exec to restart failed {}", ErrnoText(errno));
  logging::Flush();
  ::_exit(1);
}

void Master::TriggerRestart() {
  if (restarting_) return;
  std::unique_lock<std::mutex> lk(mu_);
  if (!slave_ || slave_->Exited()) {
    lk.unlock();
    Debugf("no slave running");
    return;
  }
  // Of several simultaneous requests, only the one that flips the flag goes on.
  if (restarting_.exchange(true)) return;
  // Read before the signal is sent, so a fast replacement is not missed: with 4 saved here, Fork
  // raising the count to 5 satisfies the wait even if that happens before it begins.
  const uint64_t gen = restartedGen_;
  lk.unlock();
  SendSignal(c_.RestartSignal);
  lk.lock();
  const bool restarted = restartedCv_.wait_for(lk, c_.TerminateTimeout, [&] { return restartedGen_ != gen; });
  lk.unlock();
  if (!restarted) {
    Debugf("graceful timeout, forcing exit");
    SendSignal(SIGKILL);
  }
}

void Master::TriggerUpgrade() {
  if (restarting_) return;
  if (!SlaveRunning()) {
    Debugf("no slave proc");
    return;
  }
  Check(true);
}

void Master::Stop() {
  if (!SlaveRunning()) {
    Debugf("no slave running");
    Exit(0);
  }
  // Must precede the signal: Fork tests it when the slave ends and would otherwise start another.
  stopping_ = true;
  SendSignal(c_.RestartSignal);
  // The fork loop ends the process as soon as the slave is gone; this is the upper bound.
  std::this_thread::sleep_for(c_.TerminateTimeout);
  SendSignal(SIGKILL);
  Exit(0);
}

void Master::Exit(int code) {
  // One way out, taken once: a second caller waits here while the process ends.
  exitMu_.lock();
  // Runs with exitMu_ held, so the callback must not lead back into Exit, which would block on the
  // same mutex.
  if (c_.BeforeExit) c_.BeforeExit();
  logging::Flush();
  logging::JoinFileTask();
  ::_exit(code);
}

}  // namespace zorvane::overseer
