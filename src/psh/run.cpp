// One script run: bash -s with the env file, script text on standard input, output lines
// captured, optional time-out that kills the shell's whole process group.
#include <signal.h>

#include "common/fd.h"
#include "common/log.h"
#include "common/process.h"
#include "common/pump.h"
#include "psh/context.h"
#include "psh/log.h"

namespace zorvane::psh {

namespace {

constexpr size_t kMaxLine = 4096;

// The shell's environment: the env file and the run's variables, else the run's variables
// alone, else (neither) this process's environment without the daemon mark.
std::vector<std::string> RunEnv(const EnvFile& ef, const std::vector<std::string>& envs) {
  if (!ef.path.empty()) {
    std::vector<std::string> env{"BASH_ENV=" + ef.path};
    env.insert(env.end(), envs.begin(), envs.end());
    return env;
  }
  if (!envs.empty()) return envs;
  std::vector<std::string> env = Environ();
  EnvUnset(env, kDaemonMarkEnv);
  return env;
}

// Feeds the script to the shell and its output lines to sink until the shell's streams end
// or the time is up; false when it was.
bool PumpRun(Child& child, const std::string& scripts, std::optional<std::chrono::nanoseconds> timeout,
             const LineSink& sink) {
  Pump pump;
  pump.Input(UniqueFd(child.TakeStdin()), scripts);
  pump.Lines(UniqueFd(child.TakeStdout()), kMaxLine, [&sink](std::string line) {
    ZLOG_DEBUG(Log(), "[STDOUT] {}", line);
    sink(std::move(line));
  });
  pump.Lines(UniqueFd(child.TakeStderr()), kMaxLine,
             [](const std::string& line) { ZLOG_DEBUG(Log(), "[STDERR] {}", line); });
  std::optional<std::chrono::steady_clock::time_point> deadline;
  const auto now = std::chrono::steady_clock::now();
  // A limit past the clock's range is none.
  if (timeout && *timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + *timeout;
  return pump.Run(deadline) != Pump::End::kDeadline;
}

}  // namespace

RunResult Context::Run(std::optional<std::chrono::nanoseconds> timeout,
                       const std::vector<std::string>& envs, const std::string& scripts,
                       const std::vector<std::string>& args, LineSink sink) {
  std::vector<std::string> lines;
  if (!sink) sink = [&lines](std::string line) { lines.push_back(std::move(line)); };
  Result<ExitStatus> st;
  {
    std::lock_guard l(mu_);
    st = runLocked(timeout, envs, scripts, args, sink);
  }
  if (!st) {
    // A run that timed out keeps none of its lines.
    if (st.error().Is(ErrKind::kTimeout)) lines.clear();
    return RunResult{std::move(lines), st.error()};
  }
  if (!st->Success()) return RunResult{std::move(lines), st->AsError()};
  return RunResult{std::move(lines), std::nullopt};
}

Result<ExitStatus> Context::runLocked(std::optional<std::chrono::nanoseconds> timeout,
                                      const std::vector<std::string>& envs, const std::string& scripts,
                                      const std::vector<std::string>& args, const LineSink& sink) {
  EnvFile ef = buildEnvfileLocked();
  TempDirCleanup cleanup(ef.dir, Debug);

  SpawnOptions so;
  so.argv = {BashPath, "-s"};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  so.env = RunEnv(ef, envs);
  so.group = SpawnOptions::Group::NewGroup;
  ZLOG_INFO(Log(), "start psh in workspace: {}", Workspace);
  if (!Workspace.empty()) so.dir = Workspace;
  so.in = so.out = so.err = Stdio::Pipe();
  auto child = Spawn(so);
  ZTRY(child);

  if (!PumpRun(*child, scripts, timeout, sink)) {
    // The shell is not reaped yet, so its group id still names the whole group.
    (void)child->SignalGroup(SIGKILL);
    (void)child->Signal(SIGKILL);
    (void)child->Wait();
    return tl::unexpected(Error{"timeout", 0, ErrKind::kTimeout});
  }
  return child->Wait();
}

}  // namespace zorvane::psh
