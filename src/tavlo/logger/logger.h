#pragma once
// The session-transport library's own small logger: one line per message on standard error
// (or a given writer), tagged with the logger's name, filtered per tag by LOG_LEVEL.
//   2024/05/01 08:00:00.123456 D [zorvane-agent] session is ready
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zorvane::tavlo::logger {

enum Level : int { LevelV = 1, LevelD = 2, LevelI = 3, LevelW = 4, LevelE = 5, LevelF = 6 };

// Receives one whole line (date, time, level letter, tag, text and the newline).
using LineWriter = std::function<void(std::string_view)>;

// Maps a LOG_LEVEL value: "1".."6", or the level words entirely in lower case or entirely
// in capitals; anything else is debug.
int ParseLevel(std::string_view s);

// Process-wide settings: default level (debug) and writer (standard error) for loggers
// without their own, and the per-tag level cache. A tag's level is read from LOG_LEVEL the
// first time that tag logs while the variable is set, and kept from then on.
class LoggerConfig {
 public:
  static LoggerConfig& Get();
  int DefaultLevel() const { return default_level_; }
  void SetDefaultLevel(int l) { default_level_ = l; }
  // Replaces the default writer (nullptr restores standard error).
  void SetDefaultWriter(LineWriter w);
  void Write(std::string_view line);
  // The level that decides for this tag.
  int LevelFor(const std::string& name);

 private:
  std::mutex mu_;
  int default_level_ = LevelD;
  LineWriter writer_;
  std::map<std::string, int>* cache_ = nullptr;
};

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... A>
  void LogV(fmt::format_string<A...> f, A&&... a) { Log(LevelV, f, std::forward<A>(a)...); }
  template <class... A>
  void LogD(fmt::format_string<A...> f, A&&... a) { Log(LevelD, f, std::forward<A>(a)...); }
  template <class... A>
  void LogI(fmt::format_string<A...> f, A&&... a) { Log(LevelI, f, std::forward<A>(a)...); }
  template <class... A>
  void LogW(fmt::format_string<A...> f, A&&... a) { Log(LevelW, f, std::forward<A>(a)...); }
  template <class... A>
  void LogE(fmt::format_string<A...> f, A&&... a) { Log(LevelE, f, std::forward<A>(a)...); }
  // Writes the line and ends the process with status 1.
  template <class... A>
  [[noreturn]] void LogF(fmt::format_string<A...> f, A&&... a) {
    Log(LevelF, f, std::forward<A>(a)...);
    Exit();
  }

  template <class... A>
  void Log(int level, fmt::format_string<A...> f, A&&... a) {
    if (!Enabled(level)) return;
    Output(level, fmt::format(f, std::forward<A>(a)...));
  }

  virtual bool Enabled(int level) = 0;
  virtual void Output(int level, std::string_view msg) = 0;

 private:
  [[noreturn]] static void Exit();
};

// A tagged logger; without a writer it uses the process-wide default writer.
class levelLogger : public Logger {
 public:
  explicit levelLogger(std::string name, LineWriter writer = nullptr)
      : name_(std::move(name)), writer_(std::move(writer)) {}
  bool Enabled(int level) override;
  void Output(int level, std::string_view msg) override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  LineWriter writer_;
};

std::shared_ptr<Logger> NewLogger(std::string name, LineWriter writer = nullptr);

}  // namespace zorvane::tavlo::logger
