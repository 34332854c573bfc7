#include "psh/funcs/fetch_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/atomicfile.h"
#include "common/device.h"
#include "common/fd.h"
#include "common/fileutil.h"

namespace zorvane::psh::funcs {

namespace {

// Copies src into `out` (the new file `tmp`) and syncs it to disk.
Result<> CopyInto(const std::string& src, UniqueFd out, const std::string& tmp) {
  auto in = OpenFd(src, O_RDONLY | O_CLOEXEC);
  ZTRY(in);
  Result<> r = CopyFd(in->get(), out.get(), src, tmp);
  if (r && ::fsync(out.get()) != 0) r = SysErr("sync", tmp, errno);
  if (out.close() != 0 && r) r = SysErr("close", tmp, errno);
  return r;
}

Result<> WriteToStdout(const std::string& src) {
  auto in = OpenFd(src, O_RDONLY | O_CLOEXEC);
  ZTRY(in);
  std::fflush(stdout);
  return CopyFd(in->get(), STDOUT_FILENO, src, "/dev/stdout");
}

}  // namespace

Result<TempDir> TempDir::Make(const std::string& workspace) {
  if (!workspace.empty()) {
    std::string dir = JoinPath(workspace, ".tmp");
    if (MkdirAll(dir, 0755)) return TempDir(dir, false);
  }
  std::string tmpl = JoinPath(GetSysTempDir(), "fetchXXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) return SysErr("mkdtemp", tmpl, errno);
  return TempDir(tmpl, true);
}

TempDir::~TempDir() {
  if (!owned_) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<uint64_t> RemainingDiskSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return SysErr("statfs", dir, errno);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

bool DiskSpaceCheck(const std::string& dir, uint64_t size) {
  auto free = RemainingDiskSpace(dir);
  if (!free) {
    fmt::print(stderr, "get Remain Disk Space failed: {} \n", free.error().msg);
    return false;
  }
  if (*free < 2 * size) {
    fmt::print(stderr, "no cache space, free {} but need {} \n", *free, 2 * size);
    return false;
  }
  return true;
}

Result<> MoveFile(const std::string& src, const std::string& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  AtomicFile::Options opts;
  opts.umask = true;
  opts.stem = dst + ".progressing.";
  auto out = AtomicFile::Create(dst, kFileMode, opts);
  ZTRY(out);
  auto in = OpenFd(src, O_RDONLY | O_CLOEXEC);
  ZTRY(in);
  ZTRY(CopyFd(in->get(), out->fd(), src, out->temp_path()));
  return out->Commit();
}

Result<> CopyFile(const std::string& src, const std::string& dst) {
  if (dst.empty()) return WriteToStdout(src);
  std::string tmp;
  auto out = CreateUniqueFile(src + ".progressing.", kFileMode, tmp);
  ZTRY(out);
  Result<> r = CopyInto(src, std::move(*out), tmp);
  if (r) r = MoveFile(tmp, dst);
  ::unlink(tmp.c_str());
  return r;
}

}  // namespace zorvane::psh::funcs
