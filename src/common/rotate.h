#pragma once
// Size-rotating file writer with background gzip of old files.
//
// Old files are named in one of two ways:
//  - Timestamp (default, the agent log): "<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>" in UTC, for
//    example "zorvane-2024-05-01T08-00-00.000.log"; compressed ones get ".gz" appended.
//  - Numbered (service output): "<name>.<n>", n one more than the highest present;
//    compressed ones are "<name>.<n>.gz".
// The newest `max_backups` old files are kept (0 = keep all), old files whose modification
// time is more than `max_age_days` ago are removed (0 = no age limit). Compression and
// clean-up run in one background task owned by the writer (or handed to the caller's task,
// `mill`); the writer never waits for it while it writes. Standard output or error that
// write to the file itself move to the new file when it rolls.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "common/fd.h"

namespace zorvane {

struct RotatingFileOptions {
  enum class Naming { Timestamp, Numbered };
  uint64_t max_size_bytes = 5 * 1024 * 1024;
  int max_backups = 2;
  int max_age_days = 28;
  bool compress = true;
  Naming naming = Naming::Timestamp;
  // false: rotate before a write that would take the file past max_size_bytes.
  // true: rotate after a write that took the file to max_size_bytes or more and ended
  //       with "\n" (keeps lines whole for line-oriented output).
  bool rotate_after_newline = false;
  // With rotate_after_newline: rotate after a write that took the file to this size or more
  // even without a line end (output that never ends a line must not grow without bound).
  // 0: no such cap.
  uint64_t hard_max_size_bytes = 0;
  mode_t file_mode = 0644;
  // Takes the compression and clean-up job of the old files of `path` to run in a task of
  // the caller's. The job holds nothing of the writer, so the writer's destruction does not
  // wait for it. Unset: the writer runs it in its own task and its destruction waits.
  std::function<void(const std::string& path, std::function<void()> job)> mill;
};

class RotatingFile {
 public:
  RotatingFile(std::string path, RotatingFileOptions opts);
  // Waits for pending compression and clean-up, then closes the file.
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends data (opening the file on first use). Thread-safe; one call is never split
  // across two files.
  Result<size_t> Write(std::string_view data);
  // Closes the current file and starts a new one.
  Result<> Rotate();
  Result<> Sync();
  const std::string& path() const { return path_; }
  // Blocks until the background task has nothing left to do (for tests and shutdown).
  void WaitIdle();
  // WaitIdle, then joins the finished task: for a file that lives until the process exits.
  void JoinWorker();

 private:
  Result<> OpenLocked();
  Result<> RotateLocked();
  std::string BackupNameLocked();
  void Mill();
  void MillLoop(std::stop_token st);

  const std::string path_;
  const RotatingFileOptions opts_;
  std::mutex mu_;  // guards fd_ and size_
  UniqueFd fd_;
  uint64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  std::jthread mill_;  // started on the first rotation
};

// Compresses src into dst (gzip) through a temporary file, then removes src.
Result<> GzipFile(const std::string& src, const std::string& dst);

}  // namespace zorvane
