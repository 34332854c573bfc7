/*
 * Checks the log line format twice: as a pure function over fixed inputs, then through the real
 * logger with several threads writing to one file. Level, output target and modules are shared by
 * the whole process, so the logger test sets the level and target itself and puts the output back
 * on stderr when done.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::logging;

namespace {

// Builds the expected stamp in local time, so the test passes in any time zone.
std::string Stamp(int64_t t) {
  std::time_t tt = t;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char b[32];
  strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

TEST(LogFormat, LineLayout) {
  const int64_t t = 1714550400;
  const std::string ts = Stamp(t);
  struct Case {
    Level lvl;
    std::string file;
    int line;
    std::string module;
    std::string want;  // after the time stamp
  } cases[] = {
      {Level::Warning, "/src/a/worker", 42, "psh", " W worker:42 [psh] msg\n"},
      {Level::Info, "", 0, "manager", " I  [manager] msg\n"},  // no caller: two blanks
      {Level::Info, "x.cpp", 3, "", " I x.cpp:3 [ ] msg\n"},
      {Level::Trace, "x.cpp", 3, "m", " N x.cpp:3 [m] msg\n"},
      {Level::Panic, "x.cpp", 3, "m", " P x.cpp:3 [m] msg\n"},
      {Level::Fatal, "x.cpp", 3, "m", " F x.cpp:3 [m] msg\n"},
      {Level::Error, "x.cpp", 3, "m", " E x.cpp:3 [m] msg\n"},
      {Level::Debug, "x.cpp", 3, "m", " D x.cpp:3 [m] msg\n"},
      {Level::Info, "/a/b/", 7, "m", " I b:7 [m] msg\n"},  // trailing "/" removed
      {Level::Info, "///", 7, "m", " I /:7 [m] msg\n"},
      {Level::Info, "", 7, "m", " I .:7 [m] msg\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(t, c.lvl, c.file, c.line, c.module, "msg"), ts + c.want) << c.file;
  }
}

// Names match in any letter case, "warn" and "warning" mean the same level, and the error quotes
// the input as given.
TEST(LogFormat, ParseLevel) {
  struct {
    const char* in;
    Level want;
  } ok[] = {{"panic", Level::Panic}, {"FATAL", Level::Fatal},  {"error", Level::Error},
            {"warn", Level::Warning}, {"Warning", Level::Warning}, {"info", Level::Info},
            {"debug", Level::Debug},  {"TRACE", Level::Trace}};
  for (auto& c : ok) {
    auto r = ParseLevel(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "not a valid logrus Level: \"verbose\"");
  EXPECT_EQ(ParseLevel("").error().msg, "not a valid logrus Level: \"\"");
}

// Lines written by modules through the real logger, from several threads, into a file.
TEST(Logger, ModulesToFileWholeLines) {
  zvtest::TempDir dir;
  std::string path = dir / "agent.log";
  ASSERT_TRUE(LogToFile(path));
  SetLevel(Level::Info);
  Module a("alpha"), b("");
  constexpr int kThreads = 4, kLines = 500;
  {
    // The threads are joined when this vector goes out of scope, so all their lines are written
    // before the level changes below.
    std::vector<std::jthread> ts;
    for (int i = 0; i < kThreads; ++i) {
      ts.emplace_back([&, i] {
        for (int j = 0; j < kLines; ++j) {
          // Odd threads log as "alpha" and even ones with the empty name. The 100 x's make each
          // line long enough for interleaved writes to break the pattern.
          ZLOG_INFO(i % 2 ? a : b, "thread {} line {} {}", i, j, std::string(100, 'x'));
          ZLOG_DEBUG(a, "hidden at info level");
        }
      });
    }
  }
  SetLevel(Level::Debug);
  ZLOG_DEBUG(a, "now visible");
  SetLevel(Level::Info);
  // Takes the logger off the file before the temporary directory goes away.
  LogToStderr();

  std::string text = zvtest::ReadFile(path);
  std::regex line_re(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [ID] log_test\.cpp:\d+ \[(alpha| )\] (thread \d line \d+ x{100}|now visible)$)");
  size_t count = 0, pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = text.substr(pos, nl - pos);
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
    pos = nl + 1;
  }
  // 4 threads times 500 lines, plus the one debug line written while that level was on: 2001.
  EXPECT_EQ(count, size_t(kThreads * kLines + 1));
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

}  // namespace
