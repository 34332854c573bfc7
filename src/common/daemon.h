#pragma once
// The one daemon helper of `serve` and of the process manager: the pid file whose lock marks
// a live daemon, the check whether one runs, and the start of the background copy.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/lockfile.h"
#include "common/process.h"

namespace zorvane {

// How a daemon is described: its pid file and, for starting one, its log file, working
// directory and umask.
struct DaemonContext {
  std::string pid_file;
  mode_t pid_perm = 0644;
  std::string log_file;
  mode_t log_perm = 0640;
  std::string work_dir;
  mode_t umask = 027;
};

struct DaemonStatus {
  bool running = false;
  std::optional<pid_t> pid;  // the recorded process, when it is alive
};

// Whether the daemon of ctx runs. The lock on the pid file decides, not the recorded pid.
Result<DaemonStatus> IsDaemonRunning(const DaemonContext& ctx);

// Starts the background copy of this program: SelfPath() in place of argv[0], a new session
// in ctx.work_dir, this process's environment with marker=1, standard input `in`, both
// output streams appended to ctx.log_file (created with ctx.log_perm), and files it creates
// limited by ctx.umask.
Result<Child> StartDetachedCopy(const DaemonContext& ctx, std::vector<std::string> argv,
                                std::string_view marker, Stdio in);

// An exclusive lock on a pid file, held for as long as the object lives; the file holds the
// id of the daemon. A starter may hand the lock over to the copy it starts: it passes the
// descriptor (StartDetachedCopy's `in`), records the copy's id and lets go with HandOver;
// the copy takes the descriptor with TakeOver. The lock is never free in between.
class PidFileLock {
 public:
  // The descriptor is close-on-exec: a process that replaces its own executable and must
  // keep the lock clears that flag right before its exec.
  enum Flags : unsigned {
    kExactMode = 1,  // the file gets exactly perm, whatever the umask
  };

  PidFileLock() = default;
  ~PidFileLock();
  PidFileLock(PidFileLock&&) noexcept;
  PidFileLock& operator=(PidFileLock&&) noexcept;
  PidFileLock(const PidFileLock&) = delete;
  PidFileLock& operator=(const PidFileLock&) = delete;

  // Locks path (created with perm) and records this process in it. Fails with "flock
  // <path>: ..." (code EWOULDBLOCK) when another process holds the lock; the file is then
  // left untouched.
  static Result<PidFileLock> Acquire(const std::string& path, mode_t perm = 0644, unsigned flags = 0);
  // Locks path as Acquire does, recording nothing yet: the starter's side of a hand-over.
  static Result<PidFileLock> Lock(const std::string& path, mode_t perm = 0644);
  // Takes the open descriptor fd of path, which must hold the lock already (handed over
  // by the starter), and records this process.
  static Result<PidFileLock> TakeOver(int fd, const std::string& path);

  // Replaces the recorded process id.
  Result<> Record(pid_t pid);
  // Closes this descriptor and keeps the lock, which the copy that got the descriptor holds.
  void HandOver();
  // Removes the file, then drops the lock. Destruction does the same.
  void Release();

  bool held() const { return lock_.held(); }
  int fd() const { return lock_.fd(); }
  const std::string& path() const { return lock_.path(); }

 private:
  explicit PidFileLock(LockFile l) : lock_(std::move(l)) {}
  LockFile lock_;
};

}  // namespace zorvane
