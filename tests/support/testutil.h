#pragma once
// Shared test fixtures: temporary workspaces and running the built agent.
#include <map>
#include <string>
#include <vector>

namespace zvtest {

// A fresh directory under the system temp dir, removed with everything inside on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the given arguments and environment additions (name=value; a value of
// "\x01unset" removes the variable), waits at most timeout_s seconds (then kills it).
RunResult Run(const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env = {}, int timeout_s = 60,
              const std::string& stdin_data = "");

// Path of the built agent executable.
std::string AgentExe();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace zvtest
