/*
 * Wraps the system calls that create descriptors: a new one goes straight into a UniqueFd, and a
 * failure becomes a Result carrying errno.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace zorvane {

void UniqueFd::reset(int fd) noexcept {
  // Not retried on EINTR: Linux has released the descriptor already, and it may be reused.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  // Reached also when fd equals fd_; the test above keeps that case from closing a descriptor that
  // stays held.
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  // fd_ becomes -1 before the call, so the destructor cannot close the same number again, even
  // when this close fails.
  return ::close(std::exchange(fd_, -1));
}

Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return SysErr("open", path, errno);
  return UniqueFd(fd);
}

Result<UniqueFd> SocketFd(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0) return SysErr("socket", "", errno);
  return UniqueFd(fd);
}

Result<UniqueFd> EventFd(unsigned initval, int flags) {
  int fd = ::eventfd(initval, flags);
  if (fd < 0) return SysErr("eventfd", "", errno);
  return UniqueFd(fd);
}

Result<FdPair> PipeFds(int flags) {
  int p[2];
  if (::pipe2(p, flags) != 0) return SysErr("pipe", "", errno);
  return FdPair{UniqueFd(p[0]), UniqueFd(p[1])};
}

}  // namespace zorvane
