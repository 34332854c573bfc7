/*
 * Takes flock locks on files through a descriptor the object owns. The static forms open the file
 * and then run the matching member lock, so a caller gets either a locked object or an error. A
 * timed wait is built from repeated tries, since the kernel call cannot time out.
 */
#include "common/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace zorvane {

namespace {

int Op(LockFile::Mode mode) { return mode == LockFile::Mode::Shared ? LOCK_SH : LOCK_EX; }

Result<> Flock(int fd, int op) {
  while (::flock(fd, op) != 0) {
    // A signal can interrupt a blocking flock, so the call is repeated; other errors end the wait.
    if (errno == EINTR) continue;
    int e = errno;
    return Err(ErrnoText(e), e);
  }
  return {};
}

}  // namespace

LockFile::~LockFile() { Unlock(); }

LockFile::LockFile(LockFile&& o) noexcept : fd_(std::move(o.fd_)), path_(std::move(o.path_)) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  // Without this check a self-move would unlock the very file it should keep.
  if (this != &o) {
    Unlock();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
  }
  return *this;
}

Result<LockFile> LockFile::Open(const std::string& path, Mode mode, mode_t perm) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0 && (errno == EISDIR || (mode == Mode::Shared && (errno == EACCES || errno == EROFS)))) {
    // The second open overwrites errno; the first failure is the one reported.
    const int first = errno;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysErr("open", path, first);
  }
  if (fd < 0) return SysErr("open", path, errno);
  return LockFile(fd, path);
}

namespace {

// Open, then one of the member locks.
template <class LockFn>
Result<LockFile> OpenAndLock(const std::string& path, LockFile::Mode mode, mode_t perm, LockFn lock) {
  auto f = LockFile::Open(path, mode, perm);
  if (f) {
    // On failure f is destroyed on the way out, which closes the descriptor.
    ZTRY(lock(*f));
  }
  return f;
}

}  // namespace

Result<LockFile> LockFile::TryLock(const std::string& path, Mode mode, mode_t perm) {
  return OpenAndLock(path, mode, perm, [&](LockFile& f) { return f.TryLock(mode); });
}

Result<LockFile> LockFile::Lock(const std::string& path, Mode mode, mode_t perm) {
  return OpenAndLock(path, mode, perm, [&](LockFile& f) { return f.Lock(mode); });
}

Result<LockFile> LockFile::Lock(const std::string& path, Mode mode, Wait wait, mode_t perm) {
  return OpenAndLock(path, mode, perm, [&](LockFile& f) { return f.Lock(mode, wait); });
}

Result<> LockFile::TryLock(Mode mode) { return Flock(fd_.get(), Op(mode) | LOCK_NB); }

Result<> LockFile::Lock(Mode mode) { return Flock(fd_.get(), Op(mode)); }

Result<> LockFile::Lock(Mode mode, Wait wait) {
  // With a limit of 120 ms and a poll of 50 ms, tries fall at about 0, 50, 100 and 120 ms; the
  // last sleep is cut to the 20 ms left.
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    auto r = TryLock(mode);
    // Only "held elsewhere" is worth another try.
    if (r || r.error().code != EWOULDBLOCK) return r;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Err("timeout waiting for lock " + path_, EWOULDBLOCK);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait.poll, deadline - now));
  }
}

void LockFile::Unlock() {
  if (!fd_) return;
  // Explicit: closing alone leaves the lock to any copy a forked child still holds.
  (void)Flock(fd_.get(), LOCK_UN);
  Close();
}

void LockFile::Close() { fd_.reset(); }

}  // namespace zorvane
