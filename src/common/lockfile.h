#pragma once
// The one advisory whole-file lock (flock) of the program: blocking, without waiting, or
// waiting up to a limit. A lock belongs to the open file, so a copy of the descriptor handed
// to a child process holds the same lock.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/fd.h"

namespace zorvane {

class LockFile {
 public:
  enum class Mode { Shared, Exclusive };

  // How long a lock is waited for, and how often it is tried meanwhile (flock has no timed
  // wait). A limit <= 0 still tries once.
  struct Wait {
    template <class Rep, class Period>
    Wait(std::chrono::duration<Rep, Period> limit,
         std::chrono::milliseconds poll = std::chrono::milliseconds(50))
        : limit(std::chrono::duration_cast<std::chrono::milliseconds>(limit)), poll(poll) {}
    std::chrono::milliseconds limit;
    std::chrono::milliseconds poll;
  };

  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens path for locking, creating it with `perm` (less the umask) when missing. A
  // directory, and for a shared lock a file this process may only read, are opened read-only.
  static Result<LockFile> Open(const std::string& path, Mode mode, mode_t perm = 0644);
  // Takes ownership of fd, an open descriptor of path (one handed over by another process).
  static LockFile Adopt(int fd, std::string path) { return LockFile(fd, std::move(path)); }
  // Open and lock in one step. Errors: "open <path>: ..." when the file cannot be opened;
  // the bare system text (code EWOULDBLOCK when held elsewhere) from TryLock; after the wait
  // of a limited Lock, "timeout waiting for lock <path>" with code EWOULDBLOCK.
  static Result<LockFile> TryLock(const std::string& path, Mode mode, mode_t perm = 0644);
  static Result<LockFile> Lock(const std::string& path, Mode mode, mode_t perm = 0644);
  static Result<LockFile> Lock(const std::string& path, Mode mode, Wait wait, mode_t perm = 0644);

  // The same on a file already open (see Open).
  Result<> TryLock(Mode mode);
  Result<> Lock(Mode mode);
  Result<> Lock(Mode mode, Wait wait);

  // Unlocks and closes. Destruction does the same.
  void Unlock();
  // Closes this descriptor without unlocking: copies of it (in a child process) keep the lock.
  void Close();

  bool held() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  LockFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

}  // namespace zorvane
