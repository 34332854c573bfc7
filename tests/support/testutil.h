#pragma once
// Shared test fixtures: temporary workspaces and running the built agent.
#include <sys/types.h>

#include <functional>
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
// How many times `what` occurs in text (occurrences that do not overlap).
size_t Count(const std::string& text, const std::string& what);
void WriteFile(const std::string& path, const std::string& data);

}  // namespace zvtest

namespace zvtest {

// A child process started without waiting (stdout/stderr to the given file or /dev/null).
class Child {
 public:
  // before_exec runs in the child between fork and exec.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        const std::string& output_file = "", const std::function<void()>& before_exec = {});
  ~Child();  // kills the child's process group if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  // Waits up to timeout_s; returns the exit status (128+signal), or -1 on time-out.
  int Wait(int timeout_s);
  void Signal(int sig);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

// Reads from fd into acc until `want` has appeared, the fd ends or timeout_s passes;
// returns acc.
std::string ReadUntil(int fd, const std::string& want, std::string& acc, int timeout_s = 20);

// Types "exit" into the shell on a terminal's master side and reaps its process pid: the
// wait status, or -1 when it had not exited within 20 s (it is then killed and reaped).
int ExitShell(int master, int pid);

// Polls pred every 20 ms for at most timeout_s seconds.
bool WaitFor(const std::function<bool()>& pred, int timeout_s);

// Processes whose environment names workspace ws; a test's workspace is a fresh temporary
// folder, so they are that test's.
std::vector<pid_t> WorkspaceProcesses(const std::string& ws);

// Ends the process-manager daemon that an agent started for workspace ws (it outlives the
// agent by design) through the daemon's own pid file, then, by pid, any process left whose
// environment names ws (a daemon still starting when its agent ended).
void EndPmDaemon(const std::string& ws);

// A loopback port nothing listens on: connections to it are refused at once (and a server
// that a test starts may take it).
int ClosedPort();

// Makes close_range fail with err in this process and everything it starts from now on, as
// on kernels before 5.11 (ENOSYS before 5.9, EINVAL for its close-on-exec flag before
// 5.11). Irreversible: call it in a child process. False when the filter was refused.
bool DenyCloseRange(int err);

}  // namespace zvtest

namespace zvtest {

// Copies the executable src to dst (mode 0755) with its version field rewritten to
// `version`, so that the copy reports another version without a second build. False when
// src has no version field.
bool StampVersion(const std::string& src, const std::string& dst, const std::string& version);

}  // namespace zvtest
