// One script run: bash -s with the env file, script text on standard input, output lines
// captured, optional time-out that kills the shell's whole process group.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "common/fd.h"
#include "common/log.h"
#include "common/process.h"
#include "common/workspace.h"
#include "psh/context.h"
#include "psh/log.h"

namespace zorvane::psh {

namespace {

constexpr size_t kMaxLine = 4096;

// A pipe whose read end becomes readable once Fire() is called: wakes every poller.
class StopSignal {
 public:
  StopSignal() {
    if (auto p = PipeFds(O_CLOEXEC | O_NONBLOCK)) fds_ = std::move(*p);
  }
  void Fire() {
    if (fds_.write) {
      ssize_t n = ::write(fds_.write.get(), "x", 1);
      (void)n;
    }
  }
  int fd() const { return fds_.read.get(); }

 private:
  FdPair fds_;
};

// Waits until fd is ready for `events` or stop fires; false on stop.
bool WaitReady(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) return false;
    if (p[0].revents) return true;
  }
}

// Splits a stream into lines ending at "\n" ("\r\n" loses its "\r"); a line longer than
// kMaxLine arrives as pieces of at most kMaxLine bytes; a last unterminated line counts.
class LineSplitter {
 public:
  template <class Emit>
  void Feed(std::string_view data, Emit&& emit) {
    pend_.append(data);
    size_t start = 0;
    for (;;) {
      std::string_view rest(pend_.data() + start, pend_.size() - start);
      auto nl = rest.substr(0, kMaxLine + 1).find('\n');
      if (nl != std::string_view::npos) {
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        emit(std::string(line));
        start += nl + 1;
      } else if (rest.size() > kMaxLine) {
        emit(std::string(rest.substr(0, kMaxLine)));
        start += kMaxLine;
      } else {
        break;
      }
    }
    pend_.erase(0, start);
  }
  template <class Emit>
  void Finish(Emit&& emit) {
    if (!pend_.empty()) emit(std::move(pend_));
    pend_.clear();
  }

 private:
  std::string pend_;
};

template <class Emit>
void ReadLines(int fd, int stop_fd, Emit&& emit) {
  LineSplitter sp;
  char buf[kMaxLine];
  for (;;) {
    if (!WaitReady(fd, POLLIN, stop_fd)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sp.Feed(std::string_view(buf, static_cast<size_t>(n)), emit);
  }
  sp.Finish(emit);
}

// Writes the whole text and closes fd. The shell may exit without reading it all: the write
// then fails with EPIPE, and the SIGPIPE it raises is kept off the process.
void WriteAll(UniqueFd owned, const std::string& text, int stop_fd) {
  const int fd = owned.get();
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t off = 0;
  bool epipe = false;
  while (off < text.size()) {
    if (!WaitReady(fd, POLLOUT, stop_fd)) break;
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      epipe = errno == EPIPE;
      break;
    }
    off += static_cast<size_t>(n);
  }
  owned.reset();
  if (epipe) {
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

RunResult Context::Run(std::optional<std::chrono::nanoseconds> timeout,
                       const std::vector<std::string>& envs, const std::string& scripts,
                       const std::vector<std::string>& args, LineSink sink) {
  std::lock_guard l(mu_);
  return runLocked(timeout, envs, scripts, args, sink);
}

RunResult Context::runLocked(std::optional<std::chrono::nanoseconds> timeout,
                             const std::vector<std::string>& envs, const std::string& scripts,
                             const std::vector<std::string>& args, const LineSink& sink) {
  EnvFile ef = buildEnvfileLocked();
  TempDirCleanup cleanup(ef.dir, Debug);

  SpawnOptions so;
  so.argv = {BashPath, "-s"};
  so.argv.insert(so.argv.end(), args.begin(), args.end());
  if (!ef.path.empty()) {
    std::vector<std::string> env{"BASH_ENV=" + ef.path};
    env.insert(env.end(), envs.begin(), envs.end());
    so.env = std::move(env);
  } else if (!envs.empty()) {
    so.env = envs;
  } else {
    std::vector<std::string> env = Environ();
    EnvUnset(env, kDaemonMarkEnv);
    so.env = std::move(env);
  }
  so.group = SpawnOptions::Group::NewGroup;
  const std::string workspace = WorkspaceFromEnv();
  ZLOG_INFO(Log(), "start psh in workspace: {}", workspace);
  if (!workspace.empty()) so.dir = workspace;
  so.in = so.out = so.err = Stdio::Pipe();

  auto child = Spawn(so);
  if (!child) return RunResult{{}, child.error()};

  UniqueFd in_fd(child->TakeStdin());
  UniqueFd out_fd(child->TakeStdout());
  UniqueFd err_fd(child->TakeStderr());
  ::fcntl(in_fd.get(), F_SETFL, ::fcntl(in_fd.get(), F_GETFL) | O_NONBLOCK);

  StopSignal stop;
  std::vector<std::string> lines;
  std::mutex done_mu;
  std::condition_variable done_cv;
  int running = 3;
  auto finished = [&] {
    std::lock_guard g(done_mu);
    if (--running == 0) done_cv.notify_all();
  };

  std::thread writer([&] {
    WriteAll(std::move(in_fd), scripts, stop.fd());
    finished();
  });
  std::thread out_reader([&] {
    ReadLines(out_fd.get(), stop.fd(), [&](std::string line) {
      ZLOG_DEBUG(Log(), "[STDOUT] {}", line);
      if (sink) {
        sink(std::move(line));
      } else {
        lines.push_back(std::move(line));
      }
    });
    out_fd.reset();
    finished();
  });
  std::thread err_reader([&] {
    ReadLines(err_fd.get(), stop.fd(), [&](const std::string& line) {
      ZLOG_DEBUG(Log(), "[STDERR] {}", line);
    });
    err_fd.reset();
    finished();
  });

  bool timed_out = false;
  {
    std::unique_lock g(done_mu);
    auto all_done = [&] { return running == 0; };
    if (timeout) {
      timed_out = !done_cv.wait_for(g, *timeout, all_done);
    } else {
      done_cv.wait(g, all_done);
    }
  }
  if (timed_out) {
    // The shell is not reaped yet, so its group id still names the whole group.
    (void)child->SignalGroup(SIGKILL);
    (void)child->Signal(SIGKILL);
    stop.Fire();
  }
  writer.join();
  out_reader.join();
  err_reader.join();
  auto st = child->Wait();
  if (timed_out) return RunResult{{}, Error{"timeout", 0, ErrKind::kTimeout}};
  if (!st) return RunResult{std::move(lines), st.error()};
  if (!st->Success()) return RunResult{std::move(lines), st->AsError()};
  return RunResult{std::move(lines), std::nullopt};
}

}  // namespace zorvane::psh
