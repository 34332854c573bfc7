#pragma once
// Helpers shared by the embedded-tool tests.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "common/log.h"
#include "support/testutil.h"

namespace zvtest {

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) st.st_size = -1;
  return st;
}

// Collects the process-wide log in a file for the life of the object.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "test.log") {
    (void)zorvane::logging::LogToFile(path_);
  }
  ~LogCapture() { zorvane::logging::LogToStderr(); }
  std::string Text() {
    zorvane::logging::Flush();
    return ReadFile(path_);
  }

 private:
  TempDir dir_;
  std::string path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace zvtest
