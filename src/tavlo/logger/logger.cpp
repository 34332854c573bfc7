/*
 * Formats tagged log lines and decides which of them get written. Logger::Log in the header asks
 * Enabled first and formats only when the level passes; Output then builds the line and hands it
 * to the logger's own writer or to the process-wide one. The shared configuration also holds the
 * level per tag, so two loggers with the same name are filtered alike.
 */
#include "tavlo/logger/logger.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace zorvane::tavlo::logger {

int ParseLevel(std::string_view s) {
  // A single digit maps to its own value, so "3" is info; "7" or "10" matches nothing below and
  // ends as debug, as does mixed case such as "Warn".
  if (s.size() == 1 && s[0] >= '1' && s[0] <= '6') return s[0] - '0';
  static const std::pair<const char*, int> kWords[] = {
      {"verbose", LevelV}, {"debug", LevelD}, {"info", LevelI}, {"warn", LevelW},
      {"warning", LevelW}, {"error", LevelE}, {"fatal", LevelF}};
  for (const auto& [w, l] : kWords) {
    std::string_view word(w);
    if (s == word) return l;
    std::string upper(word);
    for (auto& c : upper) c = static_cast<char>(c - 'a' + 'A');
    if (s == upper) return l;
  }
  return LevelD;
}

LoggerConfig& LoggerConfig::Get() {
  // Lives as long as the process: loggers may write from threads that outlive main.
  static LoggerConfig* c = new LoggerConfig();
  return *c;
}

void LoggerConfig::SetDefaultWriter(LineWriter w) {
  std::lock_guard<std::mutex> l(mu_);
  writer_ = std::move(w);
}

void LoggerConfig::Write(std::string_view line) {
  LineWriter w;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The writer is copied and called after the lock is released, so it may itself log or replace
    // the default writer without deadlocking on mu_.
    w = writer_;
  }
  if (w) {
    w(line);
    return;
  }
  // One write per line so that lines of several threads do not interleave.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

int LoggerConfig::LevelFor(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  if (!cache_) cache_ = new std::map<std::string, int>();
  if (auto it = cache_->find(name); it != cache_->end()) return it->second;
  const char* env = std::getenv("LOG_LEVEL");
  // This result is not cached, so a tag that logs before the variable is set still picks it up
  // later.
  if (!env || !*env) return default_level_;
  int lvl = ParseLevel(env);
  (*cache_)[name] = lvl;
  return lvl;
}

void Logger::Exit() { ::_exit(1); }

bool levelLogger::Enabled(int level) {
  // A logger without a name is silent, though its LogF still ends the process.
  if (name_.empty()) return false;
  return level >= LoggerConfig::Get().LevelFor(name_);
}

void levelLogger::Output(int level, std::string_view msg) {
  static const char kLetters[] = "?VDIWEF";
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  struct tm tm;
  ::localtime_r(&tv.tv_sec, &tm);
  char letter = (level >= 1 && level <= 6) ? kLetters[level] : '?';
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} {} [{}] {}\n",
                                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                 tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec), letter,
                                 name_, msg);
  if (writer_) {
    writer_(line);
  } else {
    LoggerConfig::Get().Write(line);
  }
}

std::shared_ptr<Logger> NewLogger(std::string name, LineWriter writer) {
  return std::make_shared<levelLogger>(std::move(name), std::move(writer));
}

}  // namespace zorvane::tavlo::logger
