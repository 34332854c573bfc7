/*
 * Uses a lock on the pid file as the sign of a live daemon and starts background copies of this
 * program. IsDaemonRunning probes that lock from outside, while PidFileLock is the holder's side
 * of it. For a hand-over the starter calls Lock, starts the copy with the descriptor as its
 * standard input, then calls Record with the copy's id and HandOver; the copy calls TakeOver. The
 * lock belongs to the open file that both processes share, so it outlives the starter's
 * descriptor.
 */
#include "common/daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <utility>

#include "common/fd.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/number.h"
#include "common/strutil.h"

namespace zorvane {

namespace {

logging::Module dlog("daemon");

// fmt.Fscan of one int: leading blanks, optional sign, digits.
Result<pid_t> ParsePid(std::string_view s) {
  // Text after the digits is ignored, so "1234\n" gives 1234 and "12ab" gives 12. "-5" parses too;
  // the caller must check the sign.
  s = TrimLeft(s, kSpaceChars);
  if (s.empty()) return Err("unexpected EOF");
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') ++i;
  size_t digits_start = i;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  if (i == digits_start) return Err("expected integer");
  auto v = ParseGoInt<int32_t>(s.substr(0, i));
  if (!v) return Err("value out of range");
  return static_cast<pid_t>(*v);
}

}  // namespace

Result<DaemonStatus> IsDaemonRunning(const DaemonContext& ctx) {
  const int self = ::getpid(), parent = ::getppid();
  // Set only when signal 0 reaches the process. Zero and negative ids are not probed, because kill
  // would take them as process groups.
  std::optional<pid_t> found;
  auto content = ReadFile(ctx.pid_file);
  // An unreadable or unparsable file ends the check with an error below, before the lock is tried.
  Result<pid_t> pid = content ? ParsePid(*content) : tl::unexpected(content.error());
  if (!pid) {
    ZLOG_DEBUG(dlog, "search error, {}", pid.error().msg);
    ZLOG_DEBUG(dlog, "search daemon is nil");
    return tl::unexpected(pid.error());
  }
  // A process that cannot be probed counts as not found.
  if (*pid > 0 && ::kill(*pid, 0) == 0) found = *pid;
  if (found) ZLOG_DEBUG(dlog, "d is {}", *found);
  else ZLOG_DEBUG(dlog, "[{} - {}] d not found", self, parent);

  ZLOG_DEBUG(dlog, "[{} - {}] check pid file {}", self, parent, ctx.pid_file);
  auto lf = LockFile::Open(ctx.pid_file, LockFile::Mode::Exclusive, ctx.pid_perm);
  if (!lf) {
    ZLOG_DEBUG(dlog, "[{} - {}] OpenLockFile {} error, {}", self, parent, ctx.pid_file, lf.error().msg);
    if (lf.error().code == ENOENT) return DaemonStatus{false, std::nullopt};
    return tl::unexpected(lf.error());
  }
  ZLOG_DEBUG(dlog, "[{} - {}] openlock {} succeed", self, parent, ctx.pid_file);
  bool unlocked = false;
  // Any failure to lock, not just a lock held elsewhere, leaves unlocked false and so counts as
  // running.
  if (auto r = lf->TryLock(LockFile::Mode::Exclusive); !r) {
    ZLOG_DEBUG(dlog, "failed to aquire lock: {}", r.error().msg);
  } else {
    unlocked = true;
    ZLOG_DEBUG(dlog, "[{} - {}] lock pid file succeed", self, parent);
  }
  lf->Unlock();
  ZLOG_DEBUG(dlog, "daemon {}, PidUnlocked: {}", found ? std::to_string(*found) : "<nil>", unlocked);
  // The two answers are independent: a held lock with a dead recorded pid gives {true, nullopt},
  // and a free lock whose old pid now belongs to another process gives {false, pid}. Callers must
  // decide by running.
  if (!unlocked) {
    ZLOG_DEBUG(dlog, "[{} - {}] pid file is locked, so daemon is running", self, parent);
    if (!found) ZLOG_DEBUG(dlog, "[{} - {}], but d nil", self, parent);
    return DaemonStatus{true, found};
  }
  ZLOG_DEBUG(dlog, "[{} - {}] daemon not found and pid not locked, means daemon not running", self, parent);
  ZLOG_DEBUG(dlog, "[{} - {}] delete pid file {}", self, parent, ctx.pid_file);
  ::unlink(ctx.pid_file.c_str());
  return DaemonStatus{false, found};
}

Result<Child> StartDetachedCopy(const DaemonContext& ctx, std::vector<std::string> argv,
                                std::string_view marker, Stdio in) {
  // Opened before the umask changes, so log_perm is cut by the caller's umask and not by
  // ctx.umask.
  auto log_fd = OpenFd(ctx.log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ctx.log_perm);
  ZTRY(log_fd);
  auto self = SelfPath();
  ZTRY(self);
  if (argv.empty()) argv.emplace_back();
  argv[0] = *self;
  SpawnOptions so;
  so.argv = std::move(argv);
  so.env = Environ();
  EnvSet(*so.env, marker, "1");
  so.group = SpawnOptions::Group::NewSession;
  so.dir = ctx.work_dir;
  so.in = in;
  so.out = Stdio::FromFd(log_fd->get());
  so.err = Stdio::FromFd(log_fd->get());
  // The umask is process-wide: callers start copies before other threads create files.
  mode_t old = ::umask(ctx.umask);
  // The child inherits the umask set above: with 027, a file it creates with mode 0666 ends up
  // 0640. The result is returned unchecked, so the old mask comes back after a failed start too.
  auto child = Spawn(so);
  ::umask(old);
  return child;
}

PidFileLock::~PidFileLock() { Release(); }

// The source's destructor still runs Release, so a moved-from lock must report held() false, or
// the new owner's file would be removed.
PidFileLock::PidFileLock(PidFileLock&& o) noexcept : lock_(std::move(o.lock_)) {}

PidFileLock& PidFileLock::operator=(PidFileLock&& o) noexcept {
  if (this != &o) {
    Release();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

void PidFileLock::Release() {
  if (!lock_.held()) return;
  // Removed while still locked, so no other holder's file is removed.
  ::unlink(lock_.path().c_str());
  lock_.Unlock();
}

// Closing, not unlocking: an unlock would act on the open file shared with the copy and take the
// lock from it as well.
void PidFileLock::HandOver() { lock_.Close(); }

Result<PidFileLock> PidFileLock::Lock(const std::string& path, mode_t perm) {
  auto lf = LockFile::Open(path, LockFile::Mode::Exclusive, perm);
  ZTRY(lf);
  if (auto r = lf->TryLock(LockFile::Mode::Exclusive); !r) return SysErr("flock", path, r.error().code);
  return PidFileLock(std::move(*lf));
}

Result<PidFileLock> PidFileLock::Acquire(const std::string& path, mode_t perm, unsigned flags) {
  auto p = Lock(path, perm);
  ZTRY(p);
  // From here on p owns the file, so a failure in this or a later step removes it and drops the
  // lock through the destructor.
  ZTRY(p->Record(::getpid()));
  if (::fsync(p->fd()) != 0) return SysErr("sync", path, errno);
  // The mode given at creation is reduced by the umask and has no effect on a file that already
  // exists; fchmod sets it in both cases.
  if ((flags & kExactMode) && ::fchmod(p->fd(), perm) != 0) return SysErr("chmod", path, errno);
  return p;
}

Result<PidFileLock> PidFileLock::TakeOver(int fd, const std::string& path) {
  PidFileLock p(LockFile::Adopt(fd, path));
  // Locking again what this open file already holds succeeds at once; anything else means
  // the lock was not handed over.
  if (auto r = p.lock_.TryLock(LockFile::Mode::Exclusive); !r) {
    p.lock_.Close();  // nothing of ours to remove
    return SysErr("flock", path, r.error().code);
  }
  ZTRY(p.Record(::getpid()));
  return p;
}

Result<> PidFileLock::Record(pid_t pid) {
  const std::string text = std::to_string(pid);
  // Without the truncation a shorter id would keep the old tail: 432 written over 98765 would read
  // as 43265.
  if (::ftruncate(fd(), 0) != 0) return SysErr("truncate", path(), errno);
  if (::pwrite(fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return SysErr("write", path(), errno);
  return {};
}

}  // namespace zorvane
