/*
 * Renders log lines and sends them to one sink shared by the module loggers, which writes to a
 * rotating file or to standard error. A message that passes the module's level check goes through
 * its spdlog logger to the sink, which formats and writes it under the sink's mutex. The level is
 * mapped to spdlog's on the way in and back again for printing. Switching output swaps the file
 * inside the sink, so existing modules follow without being touched.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include "common/fileutil.h"
#include "common/rotate.h"
#include "common/strutil.h"

namespace zorvane::logging {

namespace {

// Relaxed access is enough because no other data is published through the level; a thread may just
// see a change slightly late.
std::atomic<int> g_level{static_cast<int>(Level::Info)};

// spdlog has no panic level: panic uses the reserved "off" slot, which our own level check
// (not spdlog's) already lets through.
spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::Panic: return spdlog::level::off;
    case Level::Fatal: return spdlog::level::critical;
    case Level::Error: return spdlog::level::err;
    case Level::Warning: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Must stay the inverse of ToSpd: the formatter only sees spdlog's level, so a panic line gets its
// P only if off comes back as Panic.
Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::off: return Level::Panic;
    case spdlog::level::critical: return Level::Fatal;
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

char LevelLetter(Level l) {
  switch (l) {
    case Level::Panic: return 'P';
    case Level::Fatal: return 'F';
    case Level::Error: return 'E';
    case Level::Warning: return 'W';
    case Level::Info: return 'I';
    case Level::Debug: return 'D';
    // Trace has no case of its own and prints as N.
    default: return 'N';
  }
}

void AppendLine(std::string& out, int64_t unix_seconds, Level lvl, std::string_view file,
                int line, std::string_view module, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  out.append(stamp, n);
  out += ' ';
  out += LevelLetter(lvl);
  out += ' ';
  // Without caller information the separators around the field remain, so an info line with no
  // module reads "2024-05-01 08:00:00 I  [ ] message", with two spaces after the letter.
  if (line > 0) {
    out += BaseName(file);
    out += ':';
    out += std::to_string(line);
  }
  out += ' ';
  if (module.empty()) {
    out += "[ ]";
  } else {
    out += '[';
    out += module;
    out += ']';
  }
  out += ' ';
  out += message;
  out += '\n';
}

class AgentFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    // The 64 extra bytes are room for the prefix; a longer one merely makes the string grow.
    line.reserve(msg.payload.size() + 64);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch());
    AppendLine(line, secs.count(), FromSpd(msg.level),
               msg.source.filename ? std::string_view(msg.source.filename) : std::string_view(),
               msg.source.line, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
               std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<AgentFormatter>();
  }
};

// The one output every module logger shares. base_sink's mutex serialises whole lines.
class AgentSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AgentSink() { formatter_ = std::make_unique<AgentFormatter>(); }

  // Returns the previous file so that the caller destroys it outside the sink lock.
  std::shared_ptr<RotatingFile> SetFile(std::shared_ptr<RotatingFile> f) {
    std::lock_guard l(mutex_);
    file_.swap(f);
    return f;
  }

  // The returned copy keeps the file alive after the mutex is released, even if SetFile replaces
  // it meanwhile.
  std::shared_ptr<RotatingFile> File() {
    std::lock_guard l(mutex_);
    return file_;
  }

 protected:
  // base_sink calls this with mutex_ held, so file_ is read without locking here; calling File()
  // from here would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string_view line(buf.data(), buf.size());
    if (file_) {
      if (file_->Write(line)) return;
      // A log file that cannot be written must not swallow the line.
    }
    // write may accept only part of the line, so the loop goes on with the rest. An interrupted
    // call is repeated; on another error the remainder is dropped, as there is no further output
    // to fall back on.
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }
  void flush_() override {
    // Nothing to do for standard error, which is written without a buffer.
    if (file_) (void)file_->Sync();
  }
  // The line layout is fixed.
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<RotatingFile> file_;
};

// Lives as long as the process: module loggers are static objects in many translation
// units and may log during static destruction.
std::shared_ptr<AgentSink>& SinkPtr() {
  // Created on first use, so a static Module can be constructed before this file's own statics.
  // The pointer is never deleted.
  static auto* sink = new std::shared_ptr<AgentSink>(std::make_shared<AgentSink>());
  return *sink;
}

AgentSink& Sink() { return *SinkPtr(); }

}  // namespace

Result<Level> ParseLevel(std::string_view name) {
  std::string l = ToLower(name);
  if (l == "panic") return Level::Panic;
  if (l == "fatal") return Level::Fatal;
  if (l == "error") return Level::Error;
  if (l == "warn" || l == "warning") return Level::Warning;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return Err("not a valid logrus Level: " + Quote(name));
}

// Takes effect for existing modules too, because Enabled reads the level on each call.
void SetLevel(Level lvl) { g_level.store(static_cast<int>(lvl), std::memory_order_relaxed); }

Level GetLevel() { return static_cast<Level>(g_level.load(std::memory_order_relaxed)); }

std::string_view LevelName(Level lvl) {
  switch (lvl) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only by a value cast from outside the enumeration.
  return "unknown";
}

std::string FormatLine(int64_t unix_seconds, Level lvl, std::string_view file, int line,
                       std::string_view module, std::string_view message) {
  std::string out;
  AppendLine(out, unix_seconds, lvl, file, line, module, message);
  return out;
}

// The first call to Sink creates it with its formatter already set, so touching it is the whole
// installation.
void InstallFormatter() { (void)Sink(); }

Result<> LogToFile(const std::string& path, const RotateOptions& opts) {
  RotatingFileOptions ro;
  ro.max_size_bytes = opts.max_size_bytes;
  ro.max_backups = opts.max_backups;
  ro.max_age_days = opts.max_age_days;
  ro.compress = opts.compress;
  auto f = std::make_shared<RotatingFile>(path, ro);
  // An empty trial write comes before the swap: if it fails, the error is returned and the current
  // output stays in place.
  ZTRY(f->Write(""));
  // The previous file is held until this function returns, so its destructor, if this was the last
  // reference, runs without the sink's mutex.
  auto old = Sink().SetFile(std::move(f));
  // The sink outlives main; its file's background task is joined at exit, not left running.
  static const bool joined_at_exit = [] {
    std::atexit(JoinFileTask);
    return true;
  }();
  (void)joined_at_exit;
  return {};
}

void LogToStderr() { auto old = Sink().SetFile(nullptr); }

void Flush() { Sink().flush(); }

void JoinFileTask() {
  // The mutex is already released when the join starts, so other threads can keep logging while it
  // waits. With standard error as output there is no file and nothing to wait for.
  if (auto file = Sink().File()) file->JoinWorker();
}

// name_ is declared before logger_ and so is ready when the logger copies it; that logger name is
// what the formatter prints in brackets.
Module::Module(std::string name)
    : name_(std::move(name)), logger_(std::make_shared<spdlog::logger>(name_, SinkPtr())) {
  // Filtering is ours (GetLevel); spdlog passes everything through.
  logger_->set_level(spdlog::level::trace);
  // With off as the threshold no line triggers a flush by its level; syncing the file is left to
  // Flush.
  logger_->flush_on(spdlog::level::off);
}

// Does not check the level itself: Log does so first, before paying for the formatting, and a
// direct caller has to do the same.
void Module::Write(Level lvl, const char* file, int line, std::string_view msg) const {
  logger_->log(spdlog::source_loc{file ? file : "", line, ""}, ToSpd(lvl),
               spdlog::string_view_t(msg.data(), msg.size()));
}

}  // namespace zorvane::logging
