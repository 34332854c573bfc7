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

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/fileutil.h"
#include "common/strutil.h"

extern char** environ;

namespace zorvane {

namespace {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

enum Stage : int { kStageExec = 1, kStageChdir, kStageNotFound, kStageSetup };

struct ChildReport {
  int stage;
  int err;
};

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// The parent-death signal fires when the *thread* that forked ends, not the process.
// Children that ask for it are therefore forked from one thread that lives as long as
// the process (never joined, on purpose).
class Spawner {
 public:
  static Spawner& Get() {
    static auto* s = new Spawner();
    return *s;
  }
  pid_t Run(const std::function<pid_t()>& fn) {
    Job job{&fn};
    std::unique_lock l(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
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
      l.unlock();
      j->pid = (*j->fn)();
      j->err = errno;
      l.lock();
      j->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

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
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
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
        for (; *c >= '0' && *c <= '9' && fd < (INT_MAX - 9) / 10; ++c) fd = fd * 10 + (*c - '0');
        if (*c == '\0' && c != d->name && fd >= 3) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
    }
    if (n == 0) return;
  }
  rlimit rl{};
  rlim_t limit = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
    limit = rl.rlim_cur;
  for (rlim_t fd = 3; fd < limit; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

std::vector<std::string> PathCandidates(const std::string& file, const std::string& path_env) {
  std::vector<std::string> out;
  for (auto& dir : Split(path_env, ":")) out.push_back((dir.empty() ? "." : dir) + "/" + file);
  return out;
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  const char* s = ::strsignal(signal);
  std::string name = s ? s : "signal " + std::to_string(signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return "signal: " + name;
}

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

Child::~Child() = default;

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
    std::scoped_lock l(mu_, o.mu_);
    status_ = o.status_;
  }
  return *this;
}

int Child::TakeStdin() { return in_.release(); }
int Child::TakeStdout() { return out_.release(); }
int Child::TakeStderr() { return err_.release(); }
void Child::CloseStdin() { in_.reset(); }

static ExitStatus FromWaitStatus(int st) {
  ExitStatus es;
  if (WIFEXITED(st)) {
    es.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    es.signal = WTERMSIG(st);
  }
  return es;
}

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
    if (pidfd_) {
      // Readable once the child has ended.
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, left.count())));
    } else {
      // Kernels without pidfd: poll the child with a growing pause.
      std::this_thread::sleep_for(std::min(pause, left));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
}

bool Child::Exited() const {
  std::lock_guard l(mu_);
  return status_.has_value();
}

Result<> Child::Signal(int sig) {
  std::lock_guard l(mu_);
  if (pid_ <= 0) return Err("os: process not initialized");
  if (status_) return Err("os: process already finished");
#ifdef SYS_pidfd_send_signal
  if (pidfd_) {
    // Race-free even if the child was reaped by someone else meanwhile.
    if (::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0) return {};
    if (errno != ENOSYS) return tl::unexpected(Error{ErrnoText(errno), errno});
  }
#endif
  if (::kill(pid_, sig) != 0) return tl::unexpected(Error{ErrnoText(errno), errno});
  return {};
}

Result<> Child::SignalGroup(int sig) {
  if (pid_ <= 0) return Err("os: process not initialized");
  if (::kill(-pid_, sig) != 0) return tl::unexpected(Error{ErrnoText(errno), errno});
  return {};
}

Result<Child> Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Err("exec: no command");
  const std::string& name = opts.argv[0];
  std::string path_env;
  if (opts.path_env) {
    path_env = *opts.path_env;
  } else if (const char* p = ::getenv("PATH")) {
    path_env = p;
  }

  // Program candidates: resolved here, or inside the new root by the child.
  std::vector<std::string> candidates;
  bool bare = name.find('/') == std::string::npos;
  if (opts.chroot.empty()) {
    if (bare) {
      auto lp = LookPath(name, path_env);
      ZTRY(lp);
      candidates.push_back(*lp);
    } else {
      candidates.push_back(name);
    }
  } else {
    if (bare) candidates = PathCandidates(name, path_env);
    else candidates.push_back(name);
  }
  if (!opts.dir.empty() && opts.chroot.empty()) {
    struct stat st;
    if (::stat(opts.dir.c_str(), &st) != 0) return SysErr("chdir", opts.dir, errno);
  }

  // Everything the child needs is prepared before fork: it may only make system calls.
  std::vector<char*> argv, envp, cands;
  for (auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = opts.env ? *opts.env : Environ();
  for (auto& e : env_copy) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (auto& c : candidates) cands.push_back(const_cast<char*>(c.c_str()));
  std::vector<gid_t> groups(opts.cred ? opts.cred->groups.begin() : std::vector<uint32_t>::const_iterator{},
                            opts.cred ? opts.cred->groups.end() : std::vector<uint32_t>::const_iterator{});
  std::string child_dir = opts.dir.empty() && !opts.chroot.empty() ? "/" : opts.dir;

  // Parent ends and child ends of the standard streams.
  UniqueFd parent_end[3];
  int child_src[3] = {-1, -1, -1};  // -1: inherit
  UniqueFd owned[3];                // child-side fds the parent closes after fork
  const Stdio* specs[3] = {&opts.in, &opts.out, &opts.err};
  for (int i = 0; i < 3; ++i) {
    switch (specs[i]->kind) {
      case Stdio::Kind::Inherit: break;
      case Stdio::Kind::Null: {
        auto fd = OpenFd("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        ZTRY(fd);
        child_src[i] = fd->get();
        owned[i] = std::move(*fd);
        break;
      }
      case Stdio::Kind::Pipe: {
        auto p = PipeFds(O_CLOEXEC);
        ZTRY(p);
        owned[i] = std::move(i == 0 ? p->read : p->write);
        parent_end[i] = std::move(i == 0 ? p->write : p->read);
        child_src[i] = owned[i].get();
        break;
      }
      case Stdio::Kind::Fd: child_src[i] = specs[i]->fd; break;
    }
  }
  auto errpipe = PipeFds(O_CLOEXEC);
  ZTRY(errpipe);
  const int report_fd = errpipe->write.get();

  const pid_t parent_pid = ::getpid();
  auto do_fork = [&]() -> pid_t {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    // ---- child: async-signal-safe calls only ----
    auto fail = [&](int stage, int err) {
      ChildReport rep{stage, err};
      (void)!::write(report_fd, &rep, sizeof rep);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    if (opts.group == SpawnOptions::Group::NewSession) {
      if (::setsid() < 0) fail(kStageSetup, errno);
    } else if (opts.group == SpawnOptions::Group::NewGroup) {
      if (::setpgid(0, 0) != 0) fail(kStageSetup, errno);
    }
    if (opts.ctty_fd >= 0 && ::ioctl(opts.ctty_fd, TIOCSCTTY, 0) != 0) fail(kStageSetup, errno);
    if (opts.pdeathsig > 0) {
      if (::prctl(PR_SET_PDEATHSIG, opts.pdeathsig) != 0) fail(kStageSetup, errno);
      if (::getppid() != parent_pid) ::_exit(1);  // parent already gone
    }
    // Move sources out of 0..2 first so that one dup2 cannot clobber another's source.
    int src[3];
    for (int i = 0; i < 3; ++i) {
      src[i] = -1;
      if (child_src[i] >= 0) {
        src[i] = ::fcntl(child_src[i], F_DUPFD_CLOEXEC, 3);
        if (src[i] < 0) fail(kStageSetup, errno);
      }
    }
    for (int i = 0; i < 3; ++i) {
      if (src[i] >= 0 && ::dup2(src[i], i) < 0) fail(kStageSetup, errno);
    }
    CloseOnExecFrom3();
    if (!opts.chroot.empty() && ::chroot(opts.chroot.c_str()) != 0) fail(kStageSetup, errno);
    if (opts.cred) {
      if (!opts.cred->no_set_groups && ::setgroups(groups.size(), groups.data()) != 0)
        fail(kStageSetup, errno);
      if (::setgid(opts.cred->gid) != 0) fail(kStageSetup, errno);
      if (::setuid(opts.cred->uid) != 0) fail(kStageSetup, errno);
    }
    if (!child_dir.empty() && ::chdir(child_dir.c_str()) != 0) fail(kStageChdir, errno);
    int first_err = 0;
    for (char* c : cands) {
      ::execve(c, argv.data(), envp.data());
      int e = errno;
      if (!bare || opts.chroot.empty()) fail(kStageExec, e);
      // Same choice as execvp: remember the first error other than "not there".
      if (e != ENOENT && e != ENOTDIR && first_err == 0) first_err = e;
    }
    if (first_err) fail(kStageExec, first_err);
    fail(kStageNotFound, ENOENT);
    ::_exit(127);
  };

  pid_t pid = opts.pdeathsig > 0 ? Spawner::Get().Run(do_fork) : do_fork();
  int fork_err = errno;
  errpipe->write.reset();
  for (auto& fd : owned) fd.reset();
  if (pid < 0) return SysErr("fork/exec", name, fork_err);
  ChildReport rep{};
  ssize_t n;
  do {
    n = ::read(errpipe->read.get(), &rep, sizeof rep);
  } while (n < 0 && errno == EINTR);
  errpipe->read.reset();
  if (n > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    switch (rep.stage) {
      case kStageChdir: return SysErr("chdir", child_dir, rep.err);
      case kStageNotFound:
        return Err("exec: " + Quote(name) + ": executable file not found in $PATH", ENOENT);
      default: return SysErr("fork/exec", candidates.size() == 1 ? candidates[0] : name, rep.err);
    }
  }
  Child c;
  c.pid_ = pid;
  c.in_ = std::move(parent_end[0]);
  c.out_ = std::move(parent_end[1]);
  c.err_ = std::move(parent_end[2]);
  c.pidfd_.reset(OpenPidfd(pid));
  return c;
}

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
  so.group = SpawnOptions::Group::NewGroup;
  so.in = Stdio::Null();
  so.out = Stdio::FromFd(outp->write.get());
  so.err = Stdio::FromFd(opts.combined ? outp->write.get() : errp.write.get());
  auto child = Spawn(so);
  outp->write.reset();
  errp.write.reset();
  ZTRY(child);
  UniqueFd* readers[2] = {&outp->read, &errp.read};
  Captured res;
  bool has_deadline = opts.timeout.count() > 0;
  auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{readers[0]->get(), POLLIN, 0}, {readers[1]->get(), POLLIN, 0}};
  std::string* bufs[2] = {&res.out, &res.err};
  char buf[16384];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        res.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readers[i]->reset();
        fds[i].fd = -1;
      }
    }
  }
  if (res.timed_out) {
    (void)child->SignalGroup(SIGKILL);
    (void)child->Signal(SIGKILL);
  }
  for (auto* r : readers) r->reset();
  auto st = child->Wait();
  ZTRY(st);
  res.status = *st;
  return res;
}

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

void EnvSet(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  EnvUnset(env, name);
  env.push_back(std::string(name) + "=" + std::string(value));
}

void EnvUnset(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return EntryIs(e, name); });
}

}  // namespace zorvane
