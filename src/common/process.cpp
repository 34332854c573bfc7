/*
 * Starts programs by fork and exec, tracks them until they are reaped, and offers helpers for
 * program lookup, environment lists and the process's own path. Spawn resolves the program,
 * prepares strings and descriptors, forks, then blocks on a pipe until the child has executed the
 * program or reported which step failed. The resulting Child holds the pid, the parent's pipe ends
 * and a pidfd where there is one; its exit status is stored once and shared by the waiting and
 * signalling methods under a mutex. RunCapture builds on both: it spawns, drains the output, kills
 * on deadline or stop, and waits.
 */
#include "common/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fileutil.h"
#include "common/pump.h"
#include "common/strutil.h"

extern char** environ;

namespace zorvane {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

enum Stage : int { kStageExec = 1, kStageChdir, kStageNotFound, kStageSetup };

// Sent over the report pipe as raw bytes. It is far smaller than PIPE_BUF, so the parent reads it
// whole or not at all.
struct ChildReport {
  int stage;
  int err;
};

// The parent-death signal fires when the *thread* that forked ends, not the process.
// Children that ask for it are therefore forked from one thread that lives as long as
// the process (never joined, on purpose).
class Spawner {
 public:
  static Spawner& Get() {
    // Never deleted, so the detached thread cannot find the mutex and queue destroyed while the
    // process exits.
    static auto* s = new Spawner();
    return *s;
  }
  // Runs fn on the spawner thread and blocks until it has returned. The queue holds a bare pointer
  // to the job on this stack, so leaving before done is set would leave Loop with a dangling
  // pointer.
  pid_t Run(const std::function<pid_t()>& fn) {
    Job job{&fn};
    std::unique_lock l(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    // errno is per thread; the value fork left on the spawner thread is carried over for Spawn to
    // read.
    errno = job.err;
    return job.pid;
  }

 private:
  struct Job {
    const std::function<pid_t()>* fn;
    pid_t pid = -1;
    int err = 0;
    bool done = false;
  };
  Spawner() {
    std::thread([this] { Loop(); }).detach();  // process-lifetime, on purpose (see above)
  }
  void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return !queue_.empty(); });
      Job* j = queue_.front();
      queue_.pop_front();
      // Unlocked during the fork so that other callers can queue their jobs meanwhile.
      l.unlock();
      j->pid = (*j->fn)();
      j->err = errno;
      l.lock();
      j->done = true;
      // Callers and Loop wait on the same condition variable, so waking just one thread could pick
      // one whose condition is still false.
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// Accepts a non-directory with an execute bit for owner, group or others; it does not test whether
// this process holds that right. *err is written only when the result is false.
bool IsExecutable(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    *err = EACCES;
    return false;
  }
  return true;
}

// Marks every descriptor from 3 up close-on-exec, so that none opened without O_CLOEXEC
// (a lock, a library's socket) reaches the program. Runs in the forked child: system calls
// only, nothing allocated. Kernels before 5.11 refuse close_range's flag (EINVAL) or lack
// the call (ENOSYS); then the open descriptors are read from /proc, and without /proc every
// number below the descriptor limit is marked.
void CloseOnExecFrom3() {
  // Marking instead of closing keeps the report pipe usable until exec succeeds.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Laid out as the kernel's getdents64 record; name runs on past its declared length, and
    // reclen gives the distance to the next record.
    struct Dirent64 {
      uint64_t ino;
      int64_t off;
      unsigned short reclen;
      unsigned char type;
      char name[1];
    };
    alignas(Dirent64) char buf[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const Dirent64*>(buf + at);
        at += d->reclen;
        int fd = 0;
        const char* c = d->name;
        // Entry names are descriptor numbers: "12" gives 1, then 12. The bound stops before fd *
        // 10 + 9 could overflow an int; names such as "." and ".." stop at once and fail the test
        // below.
        for (; *c >= '0' && *c <= '9' && fd < (INT_MAX - 9) / 10; ++c) fd = fd * 10 + (*c - '0');
        if (*c == '\0' && c != d->name && fd >= 3) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    // Zero means the listing was read to its end; a read error falls through to the numeric sweep.
    if (n == 0) return;
  }
  rlimit rl{};
  // The sweep is capped at 1048576 numbers, so an unlimited or huge descriptor limit cannot make
  // it run nearly forever.
  rlim_t limit = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
    limit = rl.rlim_cur;
  for (rlim_t fd = 3; fd < limit; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// An empty PATH entry means the current directory, so for "ls" it yields "./ls". The order of the
// entries is kept, since the first match wins.
std::vector<std::string> PathCandidates(const std::string& file, const std::string& path_env) {
  std::vector<std::string> out;
  for (auto& dir : Split(path_env, ":")) out.push_back((dir.empty() ? "." : dir) + "/" + file);
  return out;
}

}  // namespace

// Lowers just the first letter, so SIGKILL's "Killed" becomes "killed".
std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

// The full set without the signals a thread raises by its own fault or abort, and without SIGKILL
// and SIGSTOP, which no process can catch or block.
sigset_t CatchableSignals() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS, SIGKILL, SIGSTOP}) sigdelset(&set, s);
  return set;
}

// Code 2 gives "exit status 2"; signal 9 gives "signal: killed". A signal of 0 means the child
// exited by itself.
std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  return "signal: " + SignalName(signal);
}

// A name with a slash is checked as it stands and keeps its precise error. In a PATH search the
// errors of single candidates are dropped, and a miss is reported as ENOENT.
Result<std::string> LookPath(const std::string& file, const std::string& path_env) {
  int err = 0;
  if (file.find('/') != std::string::npos) {
    if (IsExecutable(file, &err)) return file;
    return Err("exec: " + Quote(file) + ": " + ErrnoText(err), err);
  }
  for (auto& cand : PathCandidates(file, path_env)) {
    if (IsExecutable(cand, &err)) return cand;
  }
  return Err("exec: " + Quote(file) + ": executable file not found in $PATH", ENOENT);
}

Result<std::string> LookPath(const std::string& file) {
  const char* p = ::getenv("PATH");
  return LookPath(file, p ? p : "");
}

// Relative and empty entries go because their meaning changes with the working directory; the rest
// must pass CheckPrivateDir. Order is kept, and the result is empty if nothing qualifies.
std::string PrivatePath(const std::string& path_env) {
  std::vector<std::string> kept;
  for (const auto& dir : Split(path_env, ":")) {
    if (!dir.empty() && dir[0] == '/' && CheckPrivateDir(dir)) kept.push_back(dir);
  }
  return Join(kept, ":");
}

Child::~Child() = default;

Child::Child(Child&& o) noexcept { *this = std::move(o); }

// No other thread may use either object during the move, since the pid and descriptors change
// before the locks are taken. A child this object held earlier is neither signalled nor waited
// for.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
    // Both mutexes are taken together, so two opposite moves cannot deadlock; the mutexes
    // themselves stay with their objects.
    std::scoped_lock l(mu_, o.mu_);
    status_ = o.status_;
  }
  return *this;
}

// The three Take methods hand over ownership: the caller must close the descriptor, and this
// object no longer refers to it.
int Child::TakeStdin() { return in_.release(); }
int Child::TakeStdout() { return out_.release(); }
int Child::TakeStderr() { return err_.release(); }
void Child::CloseStdin() { in_.reset(); }

// Exactly one field is set: an exit with 3 sets code, a death by SIGKILL sets signal to 9.
static ExitStatus FromWaitStatus(int st) {
  ExitStatus es;
  if (WIFEXITED(st)) {
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
  }
  return es;
}

// Can be called repeatedly and from several threads: wait_mu_ lets one thread reap while the
// others queue and then find the stored status. mu_ is not held during waitpid, so Signal and
// Exited stay usable while a wait is in progress.
Result<ExitStatus> Child::Wait() {
  std::lock_guard wl(wait_mu_);
  {
    std::lock_guard l(mu_);
    if (status_) return *status_;
  }
  if (pid_ <= 0) return Err("exec: not started");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return SysErr("wait", "", errno);
  std::lock_guard l(mu_);
  status_ = FromWaitStatus(st);
  return *status_;
}

// Returns nothing if the child is still running at the deadline, was not started, or waitpid
// fails. The timeout counts from when wait_mu_ is held, and a zero timeout still checks the child
// once.
std::optional<ExitStatus> Child::WaitFor(std::chrono::milliseconds timeout) {
  std::lock_guard wl(wait_mu_);
  {
    std::lock_guard l(mu_);
    if (status_) return status_;
  }
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      std::lock_guard l(mu_);
      status_ = FromWaitStatus(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The result of poll is not needed, as the loop asks waitpid again either way. At least 1 ms
    // is passed because a remainder below that rounds down to 0, which would spin.
    if (pidfd_) {
      // Readable once the child has ended.
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    } else {
      // Kernels without pidfd: poll the child with a growing pause.
      std::this_thread::sleep_for(std::min(pause, left));
      // The pauses run 1, 2, 4, 8, 16, 32 and then 50 ms.
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

bool Child::Exited() const {
  std::lock_guard l(mu_);
  return status_.has_value();
}

// mu_ is held throughout, so no status can be stored between the check and the send; a child known
// to be reaped is refused because its pid may already belong to another process.
Result<> Child::Signal(int sig) {
  std::lock_guard l(mu_);
  if (pid_ <= 0) return Err("os: process not initialized");
  if (status_) return Err("os: process already finished");
#ifdef SYS_pidfd_send_signal
  if (pidfd_) {
    // Race-free even if the child was reaped by someone else meanwhile.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return {};
    // ENOSYS alone falls through to kill; other errors, such as ESRCH, are the real answer.
    if (errno != ENOSYS) return tl::unexpected(Error{ErrnoText(errno), errno});
  }
#endif
  if (::kill(pid_, sig) != 0) return tl::unexpected(Error{ErrnoText(errno), errno});
  return {};
}

// The negative pid addresses the process group, so this needs a child started with NewGroup or
// NewSession, where group id and pid are equal. The stored status is not consulted.
Result<> Child::SignalGroup(int sig) {
  if (pid_ <= 0) return Err("os: process not initialized");
  if (::kill(-pid_, sig) != 0) return tl::unexpected(Error{ErrnoText(errno), errno});
  return {};
}

namespace {

// Where the program may be: resolved here, or inside the new root by the child.
Result<std::vector<std::string>> ProgramCandidates(const SpawnOptions& opts) {
  const std::string& name = opts.argv[0];
  std::string path_env;
  if (opts.path_env) {
    path_env = *opts.path_env;
  } else if (const char* p = ::getenv("PATH")) {
    path_env = p;
  }
  const bool bare = name.find('/') == std::string::npos;
  if (!bare) return std::vector<std::string>{name};
  if (!opts.chroot.empty()) return PathCandidates(name, path_env);
  auto lp = LookPath(name, path_env);
  ZTRY(lp);
  return std::vector<std::string>{*lp};
}

// Everything the child needs, prepared before fork: it may only make system calls.
struct ExecImage {
  std::vector<std::string> env;
  std::vector<std::string> candidates;
  std::vector<char*> argv, envp, cands;
  std::vector<gid_t> groups;
  std::string dir;
  bool search = false;  // candidates are a PATH search inside the new root
};

// The char pointers refer into opts.argv and into the image's own vectors, so opts must outlive
// the image and env and candidates must not change afterwards. Moving the image is fine: a moved
// vector keeps its elements where they are.
ExecImage MakeExecImage(const SpawnOptions& opts, std::vector<std::string> candidates) {
  ExecImage im;
  im.env = opts.env ? *opts.env : Environ();
  im.candidates = std::move(candidates);
  for (auto& a : opts.argv) im.argv.push_back(const_cast<char*>(a.c_str()));
  im.argv.push_back(nullptr);
  for (auto& e : im.env) im.envp.push_back(const_cast<char*>(e.c_str()));
  im.envp.push_back(nullptr);
  for (auto& c : im.candidates) im.cands.push_back(const_cast<char*>(c.c_str()));
  if (opts.cred) im.groups.assign(opts.cred->groups.begin(), opts.cred->groups.end());
  // chroot leaves the working directory outside the new root, so without a given directory the
  // child must change to "/".
  im.dir = opts.dir.empty() && !opts.chroot.empty() ? "/" : opts.dir;
  im.search = !opts.chroot.empty() && opts.argv[0].find('/') == std::string::npos;
  return im;
}

// The parent's ends and the child's sources of the standard streams.
struct StdioEnds {
  UniqueFd parent[3];
  int child_src[3] = {-1, -1, -1};  // -1: inherit
  UniqueFd owned[3];                // child-side descriptors the parent closes after fork
};

// Stream 0 is read by the child and the other two are written, which decides the open mode and
// which pipe end goes to whom. Descriptors given by the caller are borrowed and never enter owned.
Result<StdioEnds> OpenStdio(const SpawnOptions& opts) {
  StdioEnds ends;
  const Stdio* specs[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case Stdio::Kind::Inherit: break;
      case Stdio::Kind::Null: {
        auto fd = OpenFd("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        ZTRY(fd);
        ends.owned[i] = std::move(*fd);
        break;
      }
      case Stdio::Kind::Pipe: {
        // Close-on-exec keeps the parent's end out of the program; a child holding the write end
        // of its own stdin would never see end of file.
        auto p = PipeFds(O_CLOEXEC);
        ZTRY(p);
        ends.owned[i] = std::move(i == 0 ? p->read : p->write);
        ends.parent[i] = std::move(i == 0 ? p->write : p->read);
        break;
      }
      case Stdio::Kind::Fd: ends.child_src[i] = specs[i]->fd; break;
    }
    if (ends.owned[i]) ends.child_src[i] = ends.owned[i].get();
  }
  return ends;
}

// _exit skips atexit handlers and stdio flushing, which belong to the parent's copied state.
[[noreturn]] void ChildFail(int report_fd, int stage, int err) {
  ChildReport rep{stage, err};
  (void)!::write(report_fd, &rep, sizeof rep);
  ::_exit(127);
}

// In the forked child, async-signal-safe calls only: signals, group, terminal, parent-death
// signal, standard streams, descriptors, root, credentials, directory.
void SetUpChild(const SpawnOptions& opts, const ExecImage& im, const int child_src[3],
                int report_fd, pid_t parent_pid) {
  // The signal mask and ignored signals survive exec, so both are reset here; otherwise the
  // program would start with the parent's settings.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  }
  if (opts.group == SpawnOptions::Group::NewSession) {
    if (::setsid() < 0) ChildFail(report_fd, kStageSetup, errno);
  } else if (opts.group == SpawnOptions::Group::NewGroup) {
    if (::setpgid(0, 0) != 0) ChildFail(report_fd, kStageSetup, errno);
  }
  // Only a session leader can acquire a controlling terminal, so this has to follow setsid.
  if (opts.ctty_fd >= 0 && ::ioctl(opts.ctty_fd, TIOCSCTTY, 0) != 0) ChildFail(report_fd, kStageSetup, errno);
  // If the parent died before prctl took effect, no signal would ever come; comparing the parent
  // pid afterwards closes that gap.
  if (opts.pdeathsig > 0) {
    if (::prctl(PR_SET_PDEATHSIG, opts.pdeathsig) != 0) ChildFail(report_fd, kStageSetup, errno);
    if (::getppid() != parent_pid) ::_exit(1);  // parent already gone
  }
  // Move sources out of 0..2 first so that one dup2 cannot clobber another's source.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = -1;
    if (child_src[i] >= 0) {
      // The copy also covers a source that already has its target number: dup2 of a descriptor
      // onto itself would leave its close-on-exec flag set, and the program would lose the stream.
      src[i] = ::fcntl(child_src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) ChildFail(report_fd, kStageSetup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (src[i] >= 0 && ::dup2(src[i], i) < 0) ChildFail(report_fd, kStageSetup, errno);
  }
  CloseOnExecFrom3();
  // chroot needs privilege, so it comes before the credentials are dropped.
  if (!opts.chroot.empty() && ::chroot(opts.chroot.c_str()) != 0) ChildFail(report_fd, kStageSetup, errno);
  // Groups and gid must be set before the uid, because giving up root also gives up the right to
  // change them.
  if (opts.cred) {
    if (!opts.cred->no_set_groups && ::setgroups(im.groups.size(), im.groups.data()) != 0)
      ChildFail(report_fd, kStageSetup, errno);
    if (::setgid(opts.cred->gid) != 0) ChildFail(report_fd, kStageSetup, errno);
    if (::setuid(opts.cred->uid) != 0) ChildFail(report_fd, kStageSetup, errno);
  }
  // Last, so that the path is resolved inside the new root and with the new user's permissions.
  if (!im.dir.empty() && ::chdir(im.dir.c_str()) != 0) ChildFail(report_fd, kStageChdir, errno);
}

// execve returns only on failure. In a search, EACCES in one directory and ENOENT in the rest
// reports EACCES; if no candidate was there at all, the not-found stage is sent.
[[noreturn]] void ExecChild(const ExecImage& im, int report_fd) {
  int first_err = 0;
  for (char* c : im.cands) {
    ::execve(c, im.argv.data(), im.envp.data());
    int e = errno;
    if (!im.search) ChildFail(report_fd, kStageExec, e);
    // Same choice as execvp: remember the first error other than "not there".
    if (e != ENOENT && e != ENOTDIR && first_err == 0) first_err = e;
  }
  if (first_err) ChildFail(report_fd, kStageExec, first_err);
  ChildFail(report_fd, kStageNotFound, ENOENT);
}

// Waits for the child's exec (the report pipe closes) or its report of what failed; a
// child that failed is reaped.
Result<> AwaitExec(UniqueFd report, pid_t pid, const SpawnOptions& opts, const ExecImage& im) {
  ChildReport rep{};
  ssize_t n;
  do {
    n = ::read(report.get(), &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  // End of file without data means exec closed the child's write end.
  if (n <= 0) return {};
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  const std::string& name = opts.argv[0];
  switch (rep.stage) {
    case kStageChdir: return SysErr("chdir", im.dir, rep.err);
    case kStageNotFound:
      return Err("exec: " + Quote(name) + ": executable file not found in $PATH", ENOENT);
    default: return SysErr("fork/exec", im.candidates.size() == 1 ? im.candidates[0] : name, rep.err);
  }
}

}  // namespace

// Where the call is unavailable, Child falls back to waitpid polling and kill.
UniqueFd OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // The kernel sets close-on-exec on every pidfd.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

Result<Child> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Err("exec: no command");
  auto candidates = ProgramCandidates(opts);
  ZTRY(candidates);
  // Checked early to fail without forking. With a new root the path means something else from
  // here, so just the child can judge it.
  if (!opts.dir.empty() && opts.chroot.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return SysErr("chdir", opts.dir, errno);
  }
  const ExecImage im = MakeExecImage(opts, std::move(*candidates));
  auto ends = OpenStdio(opts);
  ZTRY(ends);
  auto errpipe = PipeFds(O_CLOEXEC);
  ZTRY(errpipe);
  const int report_fd = errpipe->write.get();
  const pid_t parent_pid = ::getpid();
  // Past fork the child never returns from this lambda, since ExecChild ends in exec or _exit.
  auto do_fork = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    SetUpChild(opts, im, ends->child_src, report_fd, parent_pid);
    ExecChild(im, report_fd);
  };

  pid_t pid = opts.pdeathsig > 0 ? Spawner::Get().Run(do_fork) : do_fork();
  // Saved before the closes below can overwrite errno.
  int fork_err = errno;
  // The parent's own write end must be closed before AwaitExec, whose read would otherwise never
  // reach end of file.
  errpipe->write.reset();
  for (auto& fd : ends->owned) fd.reset();
  if (pid < 0) return SysErr("fork/exec", opts.argv[0], fork_err);
  ZTRY(AwaitExec(std::move(errpipe->read), pid, opts, im));
  Child c;
  c.pid_ = pid;
  c.in_ = std::move(ends->parent[0]);
  c.out_ = std::move(ends->parent[1]);
  c.err_ = std::move(ends->parent[2]);
  // The child has not been reaped yet, so the pid cannot have been reused.
  c.pidfd_ = OpenPidfd(pid);
  return c;
}

// Captures up to max_output bytes per stream, where 0 means no limit, and a timeout of 0 means no
// deadline. A program that exits with an error is still a successful capture; the code is in
// status.
Result<Captured> RunCapture(const std::vector<std::string>& argv, const CaptureOptions& opts) {
  auto outp = PipeFds(O_CLOEXEC);
  ZTRY(outp);
  FdPair errp;
  if (!opts.combined) {
    auto p = PipeFds(O_CLOEXEC);
    ZTRY(p);
    errp = std::move(*p);
  }
  SpawnOptions so;
  so.argv = argv;
  so.env = opts.env;
  so.dir = opts.dir;
  // An own group lets the kill below reach the program's descendants too, which may hold the pipes
  // open.
  so.group = SpawnOptions::Group::NewGroup;
  so.in = Stdio::Null();
  so.out = Stdio::FromFd(outp->write.get());
  so.err = Stdio::FromFd(opts.combined ? outp->write.get() : errp.write.get());
  auto child = Spawn(so);
  // While the parent keeps a write end open the pump cannot see end of file, so both go before
  // reading starts.
  outp->write.reset();
  errp.write.reset();
  ZTRY(child);
  Captured res;
  Pump pump;
  const size_t cap = opts.max_output ? opts.max_output : std::string::npos;
  auto keep = [cap](std::string& to) {
    // With a cap of 10 and 8 bytes kept, a chunk of 5 adds 2. Once full, chunks are dropped but
    // still read, so the program does not block on a full pipe.
    return [&to, cap](std::string_view d) { to.append(d.substr(0, cap - std::min(cap, to.size()))); };
  };
  pump.Chunks(std::move(outp->read), keep(res.out));
  if (errp.read) pump.Chunks(std::move(errp.read), keep(res.err));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;
  const Pump::End end = pump.Run(deadline, opts.stop);
  if (end != Pump::End::kDone) {
    res.timed_out = end == Pump::End::kDeadline;
    res.stopped = end == Pump::End::kStopped;
    (void)child->SignalGroup(SIGKILL);
    (void)child->Signal(SIGKILL);
  }
  auto st = child->Wait();
  ZTRY(st);
  res.status = *st;
  return res;
}

// Computed on the first call and kept for the process's lifetime, a failure included.
Result<std::string> SelfPath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::filesystem::path p(std::string(buf, static_cast<size_t>(n)));
    if (!p.is_absolute()) return std::nullopt;
    return p.lexically_normal().string();
  }();
  if (!path) return Err("cannot determine the agent's own executable path");
  return *path;
}

// Each argument ends in a NUL, so "a\0\0b\0" gives "a", "" and "b", with no extra entry for the
// last NUL. An unreadable file gives an empty list.
std::vector<std::string> SelfArgs() {
  std::vector<std::string> out;
  auto s = ReadFile("/proc/self/cmdline");
  if (!s) return out;
  size_t i = 0;
  while (i < s->size()) {
    size_t j = s->find('\0', i);
    if (j == std::string::npos) j = s->size();
    out.push_back(s->substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** p = environ; p && *p; ++p) out.emplace_back(*p);
  return out;
}

// For "PATH" this matches "PATH=/bin" but neither "PATHX=1" nor a bare "PATH" without '='.
static bool EntryIs(const std::string& e, std::string_view name) {
  return e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).substr(0, name.size()) == name;
}

std::optional<std::string> EnvGet(const std::vector<std::string>& env, std::string_view name) {
  // The last entry wins, as it does for the child's getenv of a duplicated name in Go.
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (EntryIs(*it, name)) return it->substr(name.size() + 1);
  }
  return std::nullopt;
}

// Leaves exactly one entry for the name, at the end of the list. name and value must not view
// strings inside env, as the removal can move or destroy them.
void EnvSet(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  EnvUnset(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

void EnvUnset(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return EntryIs(e, name); });
}

}  // namespace zorvane
