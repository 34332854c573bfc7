#pragma once
// The one place that starts child processes: explicit argv and environment (never a shell
// with outside input), working directory, process group or session, parent-death signal,
// credentials, chroot, and standard streams.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace zorvane {

// A signal's name as Go prints it ("hangup", "user defined signal 1").
std::string SignalName(int sig);
// Every signal a process can take itself (not the ones a fault raises, nor KILL and STOP):
// what a process that handles its signals on a thread of its own blocks.
sigset_t CatchableSignals();

// How the child's status ended. Text forms are Go's ("exit status 1", "signal: killed").
struct ExitStatus {
  int code = -1;   // exit code when exited normally, else -1
  int signal = 0;  // terminating signal, 0 when exited normally
  bool Success() const { return signal == 0 && code == 0; }
  std::string String() const;
  // Error carrying String(); only meaningful when !Success().
  Error AsError() const { return Error{String(), 0}; }
};

struct Stdio {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Inherit;
  int fd = -1;  // for Kind::Fd: duplicated into the child, stays owned by the caller
  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Kind::Null, -1}; }
  static Stdio Pipe() { return {Kind::Pipe, -1}; }
  static Stdio FromFd(int fd) { return {Kind::Fd, fd}; }
};

struct Credential {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // replaces the supplementary groups
  bool no_set_groups = false;    // keep the caller's supplementary groups
};

struct SpawnOptions {
  // argv[0] is the program: a path (used as given, relative to dir) or a bare name looked
  // up on path_env.
  std::vector<std::string> argv;
  // Full environment of the child; nullopt = this process's environment.
  std::optional<std::vector<std::string>> env;
  // PATH used to find a bare program name; nullopt = this process's PATH.
  std::optional<std::string> path_env;
  std::string dir;  // working directory; empty = unchanged
  enum class Group { Same, NewGroup, NewSession };
  Group group = Group::Same;
  // Signal the kernel sends the child when the spawning process ends (0 = none).
  int pdeathsig = 0;
  std::optional<Credential> cred;
  // New root applied in the child only; the program path and PATH search are resolved
  // inside it, and dir (default "/") is taken inside it.
  std::string chroot;
  Stdio in = Stdio::Inherit();
  Stdio out = Stdio::Inherit();
  Stdio err = Stdio::Inherit();
  // Terminal slave to become the controlling terminal (needs Group::NewSession); -1 = none.
  int ctty_fd = -1;
};

// A started child. Exactly one thread should wait for it.
class Child {
 public:
  Child() = default;
  ~Child();  // closes the parent's pipe ends; does not kill or reap
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended (before it is reaped), for others to poll on; -1 on
  // kernels without pidfds. Stays owned by the Child.
  int pidfd() const { return pidfd_.get(); }
  // Parent ends of the pipes (-1 when not a pipe). Take* hands ownership to the caller.
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  int TakeStdin();
  int TakeStdout();
  int TakeStderr();
  void CloseStdin();

  // Blocks until the child ends and reaps it (repeated calls return the same status).
  Result<ExitStatus> Wait();
  // Waits at most `timeout`; nullopt when the child still runs.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds timeout);
  bool Exited() const;
  // Signals the child itself; does nothing once it has been reaped.
  Result<> Signal(int sig);
  // Signals the child's process group (group id = pid; needs NewGroup or NewSession).
  // Works after the leader was reaped, so that members left behind can be removed.
  Result<> SignalGroup(int sig);

 private:
  friend Result<Child> Spawn(const SpawnOptions& opts);
  pid_t pid_ = -1;
  UniqueFd in_, out_, err_;
  UniqueFd pidfd_;
  mutable std::mutex mu_;  // guards status_
  std::mutex wait_mu_;     // one reaper at a time
  std::optional<ExitStatus> status_;
};

// Starts a child. Errors follow Go's os/exec:
//   exec: "x": executable file not found in $PATH
//   fork/exec /x: permission denied
//   chdir /dir: no such file or directory
Result<Child> Spawn(const SpawnOptions& opts);

// A pidfd of pid (close-on-exec); invalid on kernels without them.
UniqueFd OpenPidfd(pid_t pid);

// Finds a bare program name on a PATH text the way Go's exec.LookPath does; a name
// containing "/" is returned unchanged when it is an executable file.
Result<std::string> LookPath(const std::string& file, const std::string& path_env);
Result<std::string> LookPath(const std::string& file);
// The entries of a PATH text whose folders no other user can change (CheckPrivateDir), in
// order: where a root process may look up the programs it runs.
std::string PrivatePath(const std::string& path_env);

struct CaptureOptions {
  std::optional<std::vector<std::string>> env;  // nullopt = this process's environment
  std::string dir;
  std::chrono::milliseconds timeout{0};  // 0 = no limit; on expiry the group is killed
  std::stop_token stop;                  // a stop kills the group too
  bool combined = true;                  // stderr into the same buffer as stdout
  size_t max_output = 0;                 // bytes kept of each stream, the rest read and dropped; 0 = all
};

struct Captured {
  ExitStatus status;
  std::string out;  // standard output (and standard error when combined)
  std::string err;  // standard error when not combined
  bool timed_out = false;
  bool stopped = false;
};

// Runs argv to its end (stdin = /dev/null, own process group) collecting its output.
// Start failures are errors; a non-zero exit is reported in status.
Result<Captured> RunCapture(const std::vector<std::string>& argv, const CaptureOptions& opts = {});

// Absolute, cleaned path of the running executable, read once at first use (call it early
// in start-up so that a later in-place replacement of the file does not matter). Fails when
// the system does not report it.
Result<std::string> SelfPath();
// This process's command line as it was started.
std::vector<std::string> SelfArgs();

// Environment helpers working on lists of "NAME=value".
std::vector<std::string> Environ();
// Value of name in env, or nullopt.
std::optional<std::string> EnvGet(const std::vector<std::string>& env, std::string_view name);
// Replaces every entry of name (or appends one).
void EnvSet(std::vector<std::string>& env, std::string_view name, std::string_view value);
void EnvUnset(std::vector<std::string>& env, std::string_view name);

}  // namespace zorvane
