// The local interactive shell on the agent's own terminal.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/fd.h"
#include "common/log.h"
#include "common/process.h"
#include "common/pump.h"
#include "psh/context.h"
#include "psh/log.h"

namespace zorvane::psh {

namespace {

std::atomic<int> g_winch_fd{-1};

void OnWinch(int) {
  int fd = g_winch_fd.load();
  if (fd >= 0) {
    int saved = errno;
    ssize_t n = ::write(fd, "w", 1);
    (void)n;
    errno = saved;
  }
}

Result<> CopySize(int from, int to) {
  winsize ws{};
  if (::ioctl(from, TIOCGWINSZ, &ws) != 0) return Err(ErrnoText(errno), errno);
  if (::ioctl(to, TIOCSWINSZ, &ws) != 0) return Err(ErrnoText(errno), errno);
  return {};
}

bool WriteFull(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Follows the agent terminal's size through SIGWINCH; the previous handler comes back at
// the end.
class WinchFollower {
 public:
  WinchFollower(int from, int to) : from_(from), to_(to) {
    auto sig = PipeFds(O_CLOEXEC | O_NONBLOCK);
    if (!sig) return;
    sig_ = std::move(*sig);
    if (stop_fd_.fd() < 0) return;
    g_winch_fd.store(sig_.write.get());
    struct sigaction sa{};
    sa.sa_handler = OnWinch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    installed_ = ::sigaction(SIGWINCH, &sa, &old_) == 0;
    Resize();
    task_ = std::thread([this] { Loop(); });
  }
  ~WinchFollower() {
    if (installed_) ::sigaction(SIGWINCH, &old_, nullptr);
    g_winch_fd.store(-1);
    if (task_.joinable()) {
      stop_.request_stop();
      task_.join();
    }
  }

 private:
  void Resize() {
    if (auto r = CopySize(from_, to_); !r) ZLOG_INFO(Log(), "error resizing pty: {}", r.error().msg);
  }
  void Loop() {
    for (;;) {
      pollfd p[2] = {{sig_.read.get(), POLLIN, 0}, {stop_fd_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      char buf[64];
      while (::read(sig_.read.get(), buf, sizeof buf) > 0) {
      }
      Resize();
    }
  }

  int from_, to_;
  FdPair sig_;
  std::stop_source stop_;
  StopFd stop_fd_{stop_.get_token()};
  bool installed_ = false;
  struct sigaction old_{};
  std::thread task_;
};

class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    active_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

}  // namespace

Result<> SetWindowSize(int pty_fd, const WindowSize& ws) {
  winsize w{};
  w.ws_row = ws.Rows;
  w.ws_col = ws.Cols;
  w.ws_xpixel = ws.X;
  w.ws_ypixel = ws.Y;
  if (::ioctl(pty_fd, TIOCSWINSZ, &w) != 0) return Err(ErrnoText(errno), errno);
  return {};
}

Result<PtyProcess> StartOnPty(SpawnOptions so, std::optional<WindowSize> size) {
  winsize ws{};
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (size) {
    ws.ws_row = size->Rows;
    ws.ws_col = size->Cols;
    ws.ws_xpixel = size->X;
    ws.ws_ypixel = size->Y;
  }
  int master_fd = -1, slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &ws) != 0) {
    return Err("open pty: " + ErrnoText(errno), errno);
  }
  UniqueFd master(master_fd), slave(slave_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
  so.group = SpawnOptions::Group::NewSession;
  so.ctty_fd = slave.get();
  so.in = so.out = so.err = Stdio::FromFd(slave.get());
  auto child = Spawn(so);
  ZTRY(child);
  PtyProcess p;
  p.child = std::move(*child);
  p.master = std::move(master);
  return p;
}

Result<> Context::Pty() {
  std::lock_guard l(mu_);
  return ptyLocked();
}

Result<> Context::ptyLocked() {
  EnvFile ef = buildEnvfileLocked();
  TempDirCleanup cleanup(ef.dir, Debug);
  if (ef.error) return tl::unexpected(*ef.error);

  SpawnOptions so;
  so.argv = {BashPath, "--rcfile", ef.path};
  so.env = std::vector<std::string>{"BASH_ENV=" + ef.path};
  ZLOG_INFO(Log(), "start psh in workspace: {}\n", Workspace);
  if (!Workspace.empty()) so.dir = Workspace;

  if (!::isatty(Stdin)) {
    // No terminal to put into raw mode: the shell reads its commands from our standard
    // input as it is.
    so.in = Stdio::FromFd(Stdin);
    so.out = Stdio::FromFd(Stdout);
    so.err = Stdio::FromFd(Stderr);
    auto child = Spawn(so);
    ZTRY(child);
    (void)child->Wait();
    return {};
  }

  auto started = StartOnPty(std::move(so), std::nullopt);
  ZTRY(started);
  UniqueFd master = std::move(started->master);
  Child* child = &started->child;

  Result<> result;
  {
    WinchFollower winch(Stdin, master.get());
    RawMode raw(Stdin);

    std::stop_source stop;
    StopFd stop_fd(stop.get_token());
    const int stop_r = stop_fd.fd();
    std::thread input([&] {
      char buf[4096];
      for (;;) {
        pollfd p[2] = {{Stdin, POLLIN, 0}, {stop_r, POLLIN, 0}};
        if (::poll(p, stop_r >= 0 ? 2 : 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (stop_r >= 0 && p[1].revents) return;
        ssize_t n = ::read(Stdin, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        if (!WriteFull(master.get(), buf, static_cast<size_t>(n))) return;
      }
    });

    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // EIO once the shell and everything on its terminal are gone
      if (!WriteFull(Stdout, buf, static_cast<size_t>(n))) {
        result = Err("write stdout: " + ErrnoText(errno), errno);
        break;
      }
    }
    stop.request_stop();
    input.join();
  }
  master.reset();
  (void)child->Wait();
  return result;
}

}  // namespace zorvane::psh
