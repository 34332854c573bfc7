/*
 * Appends to a log file and, when it reaches its size limit, renames it to a backup and opens a
 * fresh file under the old path. Each successful open also requests a background pass that deletes
 * surplus or aged backups and compresses the rest. The file state is guarded by mu_ and the
 * worker's flags by mill_mu_; mill_mu_ is taken while mu_ is held, so the worker must not take mu_
 * inside it. Backups are found again by listing the folder and matching names, so the naming and
 * the matching code must change together.
 */
#include "common/rotate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "common/fileutil.h"
#include "common/number.h"

namespace zorvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLen = 23;  // "2006-01-02T15-04-05.000"

struct Backup {
  std::string path;      // as found on disk
  std::string key;       // orders backups: larger is newer
  bool compressed = false;
};

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "name.log" into ("name", ".log"); a name without a dot has an empty extension.
std::pair<std::string, std::string> StemExt(const std::string& base) {
  // The last dot counts, and a leading one does not: "a.b.log" gives "a.b" and ".log", while
  // ".log" stays whole.
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {base, ""};
  return {base.substr(0, dot), base.substr(dot)};
}

// Returns the backups newest first, which the callers rely on. Names that do not fit the pattern
// are skipped, among them the ".gz.tmp" files of an unfinished compression. A folder that cannot
// be read gives an empty or partial list.
std::vector<Backup> ListBackups(const std::string& path, RotatingFileOptions::Naming naming) {
  std::vector<Backup> out;
  std::string dir = DirName(path), base = BaseName(path);
  auto [stem, ext] = StemExt(base);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    Backup b;
    std::string_view n = name;
    if (n.size() > 3 && n.substr(n.size() - 3) == ".gz") {
      b.compressed = true;
      n.remove_suffix(3);
    }
    if (naming == RotatingFileOptions::Naming::Timestamp) {
      std::string prefix = stem + "-";
      // The exact length is tested first, which keeps the substr calls and the fixed stamp
      // positions below in range.
      if (n.size() != prefix.size() + kStampLen + ext.size()) continue;
      if (n.substr(0, prefix.size()) != prefix || n.substr(n.size() - ext.size()) != ext) continue;
      std::string_view stamp = n.substr(prefix.size(), kStampLen);
      if (stamp[4] != '-' || stamp[10] != 'T' || stamp[19] != '.') continue;
      b.key = std::string(stamp);
    } else {
      std::string prefix = base + ".";
      if (n.substr(0, prefix.size()) != prefix) continue;
      std::string_view num = n.substr(prefix.size());
      if (!AllDigits(num) || num.size() > 18) continue;
      // Zero-padded so that text order equals numeric order.
      b.key = fmt::format("{:0>20}", num);
    }
    b.path = JoinPath(dir, name);
    out.push_back(std::move(b));
  }
  std::sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) {
    if (a.key != b.key) return a.key > b.key;
    return a.compressed > b.compressed;  // a finished .gz before a leftover plain copy
  });
  return out;
}

// One pass of the background job: drops old files beyond the count and age limits and
// compresses the ones kept.
void MillOldFiles(const std::string& path, const RotatingFileOptions& opts) {
  auto list = ListBackups(path, opts.naming);
  // Leftover plain copy of a file that was compressed already: drop it.
  std::vector<Backup> uniq;
  // Equal keys are adjacent with the .gz first, so the plain copy is the one dropped. Doing this
  // before counting makes such a pair use up one place of max_backups, not two.
  for (auto& b : list) {
    if (!uniq.empty() && uniq.back().key == b.key) {
      if (!b.compressed) ::unlink(b.path.c_str());
      continue;
    }
    uniq.push_back(b);
  }
  std::vector<Backup> keep;
  auto now = fs::file_time_type::clock::now();
  for (size_t i = 0; i < uniq.size(); ++i) {
    // The index is the age rank: with max_backups 2 and keys 5, 4, 3, the file at index 2 (key 3)
    // goes. A limit of 0 switches this test off, as it does for the age.
    bool remove = opts.max_backups > 0 && static_cast<int>(i) >= opts.max_backups;
    if (!remove && opts.max_age_days > 0) {
      std::error_code ec;
      auto mt = fs::last_write_time(uniq[i].path, ec);
      if (!ec && now - mt > std::chrono::hours(24) * opts.max_age_days) remove = true;
    }
    if (remove) ::unlink(uniq[i].path.c_str());
    else keep.push_back(uniq[i]);
  }
  if (opts.compress) {
    for (auto& b : keep) {
      if (!b.compressed) (void)GzipFile(b.path, b.path + ".gz");
    }
  }
}

}  // namespace

// Compresses into dst.tmp and renames it, so dst never shows a half-written archive, and removes
// src last. A failure before that point leaves src in place; if both files remain, a later
// MillOldFiles pass drops the plain one.
Result<> GzipFile(const std::string& src, const std::string& dst) {
  auto in = OpenFd(src, O_RDONLY | O_CLOEXEC);
  ZTRY(in);
  struct stat st;
  mode_t mode = 0644;
  if (::fstat(in->get(), &st) == 0) mode = st.st_mode & 07777;
  std::string tmp = dst + ".tmp";
  auto out = OpenFd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ZTRY(out);
  ::fchmod(out->get(), mode);
  gzFile gz = ::gzdopen(out->get(), "wb");
  if (!gz) {
    out->reset();
    ::unlink(tmp.c_str());
    return Err("gzip " + tmp + ": cannot start compression");
  }
  (void)out->release();  // gzclose closes it
  Result<> res;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      res = SysErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != n) {
      res = Err("gzip " + tmp + ": write failed");
      break;
    }
  }
  in->reset();
  // gzclose writes out what zlib still buffers, so a full disk may show up only here. An earlier
  // error is kept in preference to this one.
  if (::gzclose(gz) != Z_OK && res) res = Err("gzip " + tmp + ": close failed");
  if (!res) {
    ::unlink(tmp.c_str());
    return res;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysErr("rename", dst, e);
  }
  ::unlink(src.c_str());
  return {};
}

RotatingFile::RotatingFile(std::string path, RotatingFileOptions opts)
    : path_(std::move(path)), opts_(opts) {}

// Waits before taking mu_, so a running pass finishes while the members it reads still exist.
RotatingFile::~RotatingFile() {
  WaitIdle();
  if (mill_.joinable()) mill_.join();
  std::lock_guard l(mu_);
  fd_.reset();
}

// Needs mu_ held. A missing folder is created and the open tried once more. size_ starts from the
// existing length, so a file continued after a restart still rotates at the same limit.
Result<> RotatingFile::OpenLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, opts_.file_mode);
  if (fd < 0 && errno == ENOENT) {
    (void)MkdirAll(DirName(path_), 0755);
    fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, opts_.file_mode);
  }
  if (fd < 0) return SysErr("open", path_, errno);
  struct stat st;
  size_ = (::fstat(fd, &st) == 0) ? static_cast<uint64_t>(st.st_size) : 0;
  fd_.reset(fd);
  Mill();
  return {};
}

// Numbered names go one above the highest found, compressed or not: with app.log.9 and
// app.log.10.gz the next is app.log.11. Timestamps are UTC and move on by 1 ms until both the
// plain and the .gz name are free, since compressing would otherwise replace an older archive.
std::string RotatingFile::BackupNameLocked() {
  if (opts_.naming == RotatingFileOptions::Naming::Numbered) {
    uint64_t next = 1;
    auto list = ListBackups(path_, opts_.naming);
    // Keys are at most 18 digits (ListBackups): they always convert.
    if (!list.empty()) next = ParseInt<uint64_t>(list.front().key).value_or(0) + 1;
    return fmt::format("{}.{}", path_, next);
  }
  auto [stem, ext] = StemExt(BaseName(path_));
  auto now = std::chrono::system_clock::now();
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
    std::string name =
        JoinPath(DirName(path_), fmt::format("{}-{}.{:03}{}", stem, stamp, ms % 1000, ext));
    if (!FileExists(name) && !FileExists(name + ".gz")) return name;
    now += std::chrono::milliseconds(1);
  }
}

namespace {

// Standard output and error of a daemon are often the log file itself (opened by whoever
// started it); the old file is compressed and removed, so they must move to the new one.
bool SameFile(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Needs mu_ held. Which standard streams share the log must be found before fd_ is closed, as the
// comparison needs the open descriptor. If the path no longer exists, no backup is made and a new
// file is simply opened.
Result<> RotatingFile::RotateLocked() {
  bool follow[3] = {false, false, false};
  if (fd_) {
    for (int s : {1, 2}) follow[s] = SameFile(s, fd_.get());
  }
  fd_.reset();
  if (FileExists(path_)) {
    std::string backup = BackupNameLocked();
    if (::rename(path_.c_str(), backup.c_str()) != 0) {
      int e = errno;
      // Keep writing to the old file rather than losing output.
      (void)OpenLocked();
      return SysErr("rename", path_, e);
    }
  }
  size_ = 0;
  ZTRY(OpenLocked());
  for (int s : {1, 2}) {
    if (follow[s]) (void)::dup2(fd_.get(), s);  // on failure the stream keeps the old file
  }
  return {};
}

Result<size_t> RotatingFile::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (!fd_) {
    ZTRY(OpenLocked());
  }
  // Rotates ahead of the write so that the data stays in one file: with a limit of 100, 90 bytes
  // present and 20 to come, the 20 start a new file. An empty file is not rotated, so data larger
  // than the limit is still written.
  if (!opts_.rotate_after_newline && size_ > 0 && size_ + data.size() > opts_.max_size_bytes) {
    // A failed rotation stops the write only if no file is open; after a failed rename the old
    // file has normally been reopened and takes the data.
    if (auto r = RotateLocked(); !r && !fd_) return tl::unexpected(r.error());
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
  // In this mode the file may pass the limit until a write ends in a newline, which keeps a line
  // from being split across files. hard_max_size_bytes, when set, ends that wait for output
  // without newlines.
  if (opts_.rotate_after_newline && size_ >= opts_.max_size_bytes &&
      ((!data.empty() && data.back() == '\n') ||
       (opts_.hard_max_size_bytes > 0 && size_ >= opts_.hard_max_size_bytes))) {
    (void)RotateLocked();
  }
  return done;
}

Result<> RotatingFile::Rotate() {
  std::lock_guard l(mu_);
  return RotateLocked();
}

Result<> RotatingFile::Sync() {
  std::lock_guard l(mu_);
  if (fd_ && ::fsync(fd_.get()) != 0) return SysErr("sync", path_, errno);
  return {};
}

// The job given to opts_.mill captures copies, so it does not depend on this object's lifetime.
// Otherwise at most one worker runs, and requests made during a pass merge into a single further
// pass.
void RotatingFile::Mill() {
  if (opts_.mill) {
    opts_.mill(path_, [path = path_, opts = opts_] { MillOldFiles(path, opts); });
    return;
  }
  std::lock_guard l(mill_mu_);
  mill_pending_ = true;
  if (mill_busy_) return;  // the running task picks the request up
  if (mill_.joinable()) mill_.join();  // a finished task: joins at once
  mill_busy_ = true;
  mill_ = std::jthread([this](std::stop_token st) { MillLoop(st); });
}

// Covers the built-in worker alone; jobs handed to opts_.mill do not set mill_busy_.
void RotatingFile::WaitIdle() {
  std::unique_lock l(mill_mu_);
  mill_cv_.wait(l, [&] { return !mill_busy_; });
}

void RotatingFile::JoinWorker() {
  std::unique_lock l(mill_mu_);
  mill_cv_.wait(l, [&] { return !mill_busy_; });
  // Not busy: the task has left its last critical section and only returns.
  if (mill_.joinable()) mill_.join();
}

void RotatingFile::MillLoop(std::stop_token) {
  for (;;) {
    {
      std::lock_guard l(mill_mu_);
      // Testing for a request and clearing mill_busy_ happen under one lock; otherwise a request
      // made in between would see a busy worker and be lost.
      if (!mill_pending_) {
        mill_busy_ = false;
        mill_cv_.notify_all();
        return;
      }
      // Cleared before the pass, so a rotation during it, whose backup the listing may have
      // missed, brings another round.
      mill_pending_ = false;
    }
    MillOldFiles(path_, opts_);
  }
}

}  // namespace zorvane
