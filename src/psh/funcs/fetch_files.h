#pragma once
// File steps of the downloader: where downloads are written first, free space, and copies
// and moves that make a destination appear whole or not at all.
#include <cstdint>
#include <string>

#include "common/error.h"

namespace zorvane::psh::funcs {

// Mode that downloads and copies are created with: a plain create's 0666 less the umask
// (the kernel takes it off), never writable by group or others.
inline constexpr mode_t kFileMode = 0666 & ~022;

// getTempDir: "<workspace>/.tmp", or a fresh private directory "fetch..." in the system's
// temporary directory that the holder removes when it goes.
class TempDir {
 public:
  static Result<TempDir> Make(const std::string& workspace);
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)), owned_(o.owned_) { o.owned_ = false; }
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  TempDir(std::string p, bool owned) : path_(std::move(p)), owned_(owned) {}
  std::string path_;
  bool owned_;
};

// getRemainingDiskSpace: free bytes for unprivileged users on dir's file system.
Result<uint64_t> RemainingDiskSpace(const std::string& dir);
// diskSpaceCheck: room for twice `size`; prints why not.
bool DiskSpaceCheck(const std::string& dir, uint64_t size);

// moveFile: rename, or (across file systems) copy through "<dst>.progressing.XXXXXX" and
// rename that. Temporary names are this process's own: runs of the same URI may overlap.
Result<> MoveFile(const std::string& src, const std::string& dst);
// copyFile: src to standard output when dst is empty, else through "<src>.progressing.XXXXXX".
Result<> CopyFile(const std::string& src, const std::string& dst);

}  // namespace zorvane::psh::funcs
