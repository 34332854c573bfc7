#pragma once
// UniqueFd, the one owner of a file descriptor, and the system calls that hand one out as a
// Result. Descriptors given away on purpose (to a child, to a library that closes them) leave
// their owner through release().
#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace zorvane {

// Holds one descriptor (or none, -1) and closes it exactly once: when destroyed, reset or
// moved over. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Closes now and returns close's result (0, or -1 with errno set; 0 when nothing is held):
  // after writing, a failed close may mean the data is lost.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// open(2); the error reads "open <path>: <errno text>".
Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode = 0);
// socket(2); the error reads "socket: <errno text>" (callers that report otherwise take its code).
Result<UniqueFd> SocketFd(int domain, int type, int protocol = 0);
// eventfd(2); the error reads "eventfd: <errno text>".
Result<UniqueFd> EventFd(unsigned initval, int flags);

struct FdPair {
  UniqueFd read;
  UniqueFd write;
};
// pipe2(2); the error reads "pipe: <errno text>".
Result<FdPair> PipeFds(int flags);

}  // namespace zorvane
