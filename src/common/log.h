#pragma once
// Process-wide leveled logger. Each subsystem logs through a Module (its "module" field);
// every line is rendered in the agent's layout:
//   2024-05-01 08:00:00 I file.cpp:12 [manager] message
// Use the ZLOG_* macros so that the caller's file and line are recorded.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "common/error.h"

namespace spdlog {
class logger;
}

namespace zorvane::logging {

enum class Level { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// Parses "panic", "fatal", "error", "warn", "warning", "info", "debug", "trace" in any case.
// Failure: "not a valid logrus Level: %q".
Result<Level> ParseLevel(std::string_view name);
void SetLevel(Level lvl);
Level GetLevel();
// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level lvl);

// Renders one entry (the pure formatting step; time is seconds since the epoch, local time).
// line <= 0 means "no caller information" (an empty file with a line renders as ".");
// module empty means no module field.
std::string FormatLine(int64_t unix_seconds, Level lvl, std::string_view file, int line,
                       std::string_view module, std::string_view message);

// Options of the size-rotating file writer.
struct RotateOptions {
  uint64_t max_size_bytes = 5 * 1024 * 1024;
  int max_backups = 2;   // old files kept
  int max_age_days = 28;  // old files deleted after this many days (0 = keep)
  bool compress = true;   // gzip old files (in a background task)
};

// Early set-up: install the agent formatter on the process-wide logger (standard error).
void InstallFormatter();
// Directs every module's output to a rotating file (replaces the current output).
Result<> LogToFile(const std::string& path, const RotateOptions& opts = {});
// Directs output back to standard error.
void LogToStderr();
// Flush the output (used before exiting the process).
void Flush();
// Waits for the log file's background task (old-file compression and clean-up) and joins it:
// at exit, and before a process ends without running its exit handlers.
void JoinFileTask();

class Module {
 public:
  explicit Module(std::string name);
  const std::string& name() const { return name_; }
  bool Enabled(Level lvl) const { return static_cast<int>(lvl) <= static_cast<int>(GetLevel()); }
  // file may be a full path (__FILE__); its base name is printed.
  void Write(Level lvl, const char* file, int line, std::string_view msg) const;

  template <typename... A>
  void Log(Level lvl, const char* file, int line, fmt::format_string<A...> f, A&&... a) const {
    if (!Enabled(lvl)) return;
    Write(lvl, file, line, fmt::format(f, std::forward<A>(a)...));
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;  // shares the one process-wide output
};

}  // namespace zorvane::logging

#define ZLOG(mod, lvl, ...) (mod).Log((lvl), __FILE__, __LINE__, __VA_ARGS__)
#define ZLOG_TRACE(mod, ...) ZLOG(mod, ::zorvane::logging::Level::Trace, __VA_ARGS__)
#define ZLOG_DEBUG(mod, ...) ZLOG(mod, ::zorvane::logging::Level::Debug, __VA_ARGS__)
#define ZLOG_INFO(mod, ...) ZLOG(mod, ::zorvane::logging::Level::Info, __VA_ARGS__)
#define ZLOG_WARN(mod, ...) ZLOG(mod, ::zorvane::logging::Level::Warning, __VA_ARGS__)
#define ZLOG_ERROR(mod, ...) ZLOG(mod, ::zorvane::logging::Level::Error, __VA_ARGS__)
// Fatal logs, flushes and exits the process with status 1 (start-up and short commands only).
#define ZLOG_FATAL(mod, ...)                                  \
  do {                                                        \
    ZLOG(mod, ::zorvane::logging::Level::Fatal, __VA_ARGS__); \
    ::zorvane::logging::Flush();                              \
    ::_exit(1);                                               \
  } while (0)
