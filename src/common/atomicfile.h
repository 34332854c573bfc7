#pragma once
// The one way to replace a file's content: write a temporary file in the same directory,
// flush it, rename it over the file and flush the directory. Readers see the old or the new
// file, never a part of one, and a crash or a full disk leaves the old file.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace zorvane {

// A file of its own: stem followed by six random letters, created exclusively with `mode`
// less the umask (a name already taken is passed over, never reused); its name in `path`.
Result<UniqueFd> CreateUniqueFile(const std::string& stem, mode_t mode, std::string& path);

class AtomicFile {
 public:
  struct Options {
    // The mode less the umask, as a plain create gives; otherwise exactly the mode.
    bool umask = false;
    // A fixed temporary path, for writers that exclude each other by a lock of their own
    // (a left-over file is reused); empty: a new name beside the file.
    std::string temp;
    // The start of the new temporary name (a path), in place of "<dir>/.<base>.tmp.".
    std::string stem;
    // Locks the temporary file exclusively before anything is written to it, and keeps the
    // lock until this object ends: who opens the new file and locks it waits for that.
    bool lock = false;
  };

  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Errors name the temporary file ("open <temp>: ..."), those of the rename the file.
  static Result<AtomicFile> Create(const std::string& path, mode_t mode, const Options& opts);
  static Result<AtomicFile> Create(const std::string& path, mode_t mode) { return Create(path, mode, {}); }
  Result<> Write(std::string_view data);
  // Flushes what was written; Commit does it too.
  Result<> Sync();
  // Flushes, renames the temporary over the file and flushes the directory. The descriptor
  // is closed first, unless the temporary is locked. Without a Commit the temporary file is
  // removed when this object ends.
  Result<> Commit();

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }

 private:
  void Discard();

  UniqueFd fd_;
  std::string path_, temp_;
  bool lock_ = false, synced_ = false, committed_ = false;
};

}  // namespace zorvane
