/*
 * Reads, writes and copies whole files, creates directories, checks who could tamper with them,
 * and takes paths apart. Descriptors come from OpenFd and are closed by their owner on every
 * return; WriteAll does the writing for both WriteFile and the fallback of CopyFd, while the
 * atomic variants leave theirs to AtomicFile, whose Commit comes last. The directory checks build
 * on each other: MakeOwnerOnlyDir ends in CheckOwnerOnlyDir, which ends in CheckPrivateDir, and
 * that one climbs with DirName from the path AbsCleanPath gives.
 */
#include "common/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/atomicfile.h"
#include "common/fd.h"

namespace zorvane {

Result<> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("write", path, errno);
    }
    // A short write leaves the rest for the next round: 10 bytes with 4 written continue at byte
    // 4.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto fd = OpenFd(path, O_RDONLY | O_CLOEXEC);
  ZTRY(fd);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysErr("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The kernel copies (no trip through user space); where it cannot (a pipe or terminal, an
// appending descriptor, another file system) read and write take over.
Result<> CopyFd(int in, int out, const std::string& src, const std::string& dst) {
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so the
    // fallback below carries on where this loop stopped, without repeating or skipping bytes.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != EBADF && errno != ENOSYS &&
        errno != EOPNOTSUPP) return SysErr("write", dst, errno);
    break;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("read", src, errno);
    if (n == 0) return {};
    ZTRY(WriteAll(out, std::string_view(buf, static_cast<size_t>(n)), dst));
  }
}

Result<> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto fd = OpenFd(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ZTRY(fd);
  auto r = WriteAll(fd->get(), data, path);
  // Closed by hand because the destructor would drop the result; an earlier write error takes
  // precedence over a close error.
  if (fd->close() != 0 && r) return SysErr("close", path, errno);
  return r;
}

Result<> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto f = AtomicFile::Create(path, mode);
  ZTRY(f);
  ZTRY(f->Write(data));
  return f->Commit();
}

Result<> WriteFileAtomicUmask(const std::string& path, std::string_view data, mode_t mode) {
  AtomicFile::Options opts;
  opts.umask = true;
  // Group and other write bits go before the umask applies: 0666 becomes 0644, and a umask of 077
  // then leaves 0600.
  auto f = AtomicFile::Create(path, mode & ~mode_t{022}, opts);
  ZTRY(f);
  ZTRY(f->Write(data));
  return f->Commit();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysErr("mkdir", path, ENOTDIR);
  }
  // Without this, "/a/b/" would give "/a/b" as its own parent.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    // Parents come first, since mkdir creates one level only; the recursion ends at an existing
    // directory, or at a name with no slash beyond a leading one.
    ZTRY(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have created the directory since the stat above; that counts as success.
    if (e == EEXIST && IsDir(trimmed)) return {};
    return SysErr("mkdir", path, e);
  }
  return {};
}

std::string AbsCleanPath(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p;
  }
  // Works on the text alone: "/a/./b/../c/" becomes "/a/c/", then loses its last slash. Symbolic
  // links are not resolved.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

Result<> CheckPrivateDir(const std::string& dir) {
  auto ours = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); };
  std::string at = AbsCleanPath(dir);
  struct stat st {};
  // lstat, unlike stat, reports a symbolic link itself, which then fails S_ISDIR.
  if (::lstat(at.c_str(), &st) != 0) return SysErr("lstat", at, errno);
  // The folder itself gets no sticky exception: /tmp with mode 1777 is refused here, though it may
  // serve as a parent below.
  if (!S_ISDIR(st.st_mode) || !ours(st) || (st.st_mode & 022) != 0) return Errf("insecure directory {}", at);
  while (at != "/") {
    at = DirName(at);
    if (::lstat(at.c_str(), &st) != 0) return SysErr("lstat", at, errno);
    const bool open = (st.st_mode & 022) != 0;
    if (!S_ISDIR(st.st_mode) || !ours(st)) return Errf("insecure directory {}", at);
    // The climb ends at the first root-owned parent. For /tmp/x owned by this user, /tmp (root,
    // 1777) is accepted; with mode 0777 it would be refused.
    if (st.st_uid == 0) {
      if (open && (st.st_mode & S_ISVTX) == 0) return Errf("insecure directory {}", at);
      return {};
    }
    if (open) return Errf("insecure directory {}", at);
  }
  return {};
}

Result<> CheckOwnerOnlyDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysErr("lstat", dir, errno);
  // Stricter than the check that follows: root's ownership is not enough here, and 0750 fails
  // although CheckPrivateDir would accept it.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Errf("insecure directory {}", dir);
  return CheckPrivateDir(dir);
}

Result<> MakeOwnerOnlyDir(const std::string& dir) {
  // An existing folder is not trusted for having the name: the check decides.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    (void)::chmod(dir.c_str(), 0700);  // whatever the umask took away; the check follows
  } else if (errno != EEXIST) {
    return SysErr("mkdir", dir, errno);
  }
  return CheckOwnerOnlyDir(dir);
}

Result<> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysErr("remove", path, errno);
  return {};
}

// "/a/b" gives "/a" and "/a" gives "/". Trailing slashes are not stripped, so "/a/b/" gives
// "/a/b".
std::string DirName(const std::string& path) {
  auto p = path.rfind('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto p = path.rfind('/');
  // "/a/b/" arrives here as "/a/b" and gives "b".
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // One slash is kept where both sides have one: "a/" and "/b" give "a/b".
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

bool ValidPathComponent(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would end the name early once it is passed to a system call as a C string.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace zorvane
