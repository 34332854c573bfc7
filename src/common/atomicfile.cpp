/*
 * Replaces a file in one step: data goes to a temporary file, which is flushed and then renamed
 * over the target, so readers find the old content or the new, never a part. Create opens the
 * temporary file, Write and Sync fill it, and Commit publishes it. An object destroyed before a
 * successful Commit removes its temporary file.
 */
#include "common/atomicfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "common/fileutil.h"

namespace zorvane {

// O_EXCL makes the name check and the creation one step, so two writers cannot get the same file.
// Only a taken name is retried, up to 101 tries in all; path holds the last name tried, also on
// failure.
Result<UniqueFd> CreateUniqueFile(const std::string& stem, mode_t mode, std::string& path) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    path = stem;
    for (int i = 0; i < 6; ++i) path += kLetters[rng() % (sizeof kLetters - 1)];
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST || attempt == 100) return SysErr("open", path, errno);
  }
}

AtomicFile::~AtomicFile() { Discard(); }

// Marking the source committed keeps its destructor from unlinking the temporary file that now
// belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::move(o.fd_)),
      path_(std::move(o.path_)),
      temp_(std::move(o.temp_)),
      lock_(o.lock_),
      synced_(o.synced_),
      committed_(std::exchange(o.committed_, true)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Drops this object's own unfinished file before its name is overwritten.
    Discard();
    fd_ = std::move(o.fd_);
    path_ = std::move(o.path_);
    temp_ = std::move(o.temp_);
    lock_ = o.lock_;
    synced_ = o.synced_;
    committed_ = std::exchange(o.committed_, true);
  }
  return *this;
}

void AtomicFile::Discard() {
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
  committed_ = true;
  fd_.reset();
}

Result<AtomicFile> AtomicFile::Create(const std::string& path, mode_t mode, const Options& opts) {
  AtomicFile f;
  f.path_ = path;
  f.lock_ = opts.lock;
  // Without the umask option the file starts owner-only and gets its exact mode from fchmod below,
  // so it is not open to others in between.
  const mode_t create_mode = opts.umask ? mode : 0600;
  if (opts.temp.empty()) {
    // The default stem lies beside the target, since rename cannot cross file systems: /a/b gives
    // /a/.b.tmp. and six random characters.
    const std::string stem =
        opts.stem.empty() ? JoinPath(DirName(path), "." + BaseName(path) + ".tmp.") : opts.stem;
    auto fd = CreateUniqueFile(stem, create_mode, f.temp_);
    if (!fd) {
      f.committed_ = true;  // nothing of ours to remove
      return tl::unexpected(fd.error());
    }
    f.fd_ = std::move(*fd);
  } else {
    f.temp_ = opts.temp;
    // Not truncated before the lock: the left-over file may be another writer's.
    f.fd_.reset(::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, create_mode));
  }
  if (!f.fd_) {
    int e = errno;
    f.committed_ = true;  // nothing of ours to remove
    return SysErr("open", f.temp_, e);
  }
  // Does not wait: a lock held elsewhere fails at once, and that holder's file stays untouched.
  if (opts.lock && ::flock(f.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    f.fd_.reset();
    f.committed_ = true;  // the holder's file
    return SysErr("flock", f.temp_, e);
  }
  if (!opts.temp.empty() && ::ftruncate(f.fd_.get(), 0) != 0) return SysErr("truncate", f.temp_, errno);
  // fchmod is not subject to the umask.
  if (!opts.umask && ::fchmod(f.fd_.get(), mode) != 0) return SysErr("chmod", f.temp_, errno);
  return f;
}

Result<> AtomicFile::Write(std::string_view data) {
  synced_ = false;
  return WriteAll(fd_.get(), data, temp_);
}

Result<> AtomicFile::Sync() {
  // Write clears the flag, so a Sync with nothing new written skips the flush.
  if (synced_) return {};
  if (::fsync(fd_.get()) != 0) return SysErr("sync", temp_, errno);
  synced_ = true;
  return {};
}

Result<> AtomicFile::Commit() {
  // Renaming an unflushed file over the old one could leave an empty file after a power loss.
  ZTRY(Sync());
  // A locked file stays open, because closing it would drop the lock; the lock follows the file
  // through the rename.
  if (!lock_) {
    int rc = fd_.close();
    if (rc != 0) return SysErr("close", temp_, errno);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) return SysErr("rename", path_, errno);
  // Set only after the rename, so an earlier failure still leaves the temporary file to be
  // removed. The directory flush is best effort.
  committed_ = true;
  // Makes the rename itself durable.
  if (auto dir = OpenFd(DirName(path_), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) ::fsync(dir->get());
  return {};
}

}  // namespace zorvane
