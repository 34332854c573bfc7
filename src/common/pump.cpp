/*
 * Moves data between pipes and callbacks in one poll loop on the calling thread. Input, Chunks and
 * Lines queue streams; Run then serves whichever are ready, and a stream leaves the loop once its
 * descriptor is closed. Read data goes straight to a chunk sink or through a LineSplitter, while
 * input text is written as far as the pipe takes it. StopFd turns a stop request into a readable
 * descriptor, so the same poll wakes for it.
 */
#include "common/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zorvane {

namespace {

// Keeps SIGPIPE off the process while this thread writes into a pipe whose reader may be
// gone; a SIGPIPE raised meanwhile is taken when asked to.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  // A pending SIGPIPE has to be consumed before the old mask returns, or it would be delivered on
  // unblocking. The zero timeout keeps this from waiting.
  ~SigpipeBlock() {
    if (raised_) {
      timespec zero{0, 0};
      sigtimedwait(&set_, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool raised_ = false;
};

// Rounds up: with 0.4 ms left, rounding down would give poll a timeout of 0 and make Run spin
// until the deadline. Without a deadline, -1 lets poll wait without limit.
int PollWait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

void LineSplitter::Feed(std::string_view data, const LineSink& emit) {
  pend_.append(data);
  size_t start = 0;
  for (;;) {
    std::string_view rest(pend_.data() + start, pend_.size() - start);
    // Looks one byte past max_ so that a line of exactly max_ bytes still finds its end: with max_
    // 4, "abcd\n" gives "abcd", while "abcde" gives the piece "abcd" and keeps "e".
    auto nl = rest.substr(0, max_ + 1).find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = rest.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      emit(std::string(line));
      start += nl + 1;
    } else if (rest.size() > max_) {
      emit(std::string(rest.substr(0, max_)));
      start += max_;
    } else {
      break;
    }
  }
  pend_.erase(0, start);
}

void LineSplitter::Finish(const LineSink& emit) {
  if (!pend_.empty()) emit(std::move(pend_));
  pend_.clear();
}

bool ReadAvailable(int fd, std::span<char> buf, const ChunkSink& sink) {
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) {
    sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

StopFd::StopFd(std::stop_token stop) {
  if (!stop.stop_possible()) return;
  auto fd = EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (!fd) return;
  fd_ = std::move(*fd);
  // fd_ has to be set first: if stop was already requested, the callback runs inside this emplace
  // and writes to it.
  cb_.emplace(std::move(stop), Notify{fd_.get()});
}

void StopFd::Notify::operator()() const noexcept {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

// Non-blocking because POLLOUT promises only some room: a blocking write of a long text could hang
// while the child waits for its own output to be read.
void Pump::Input(UniqueFd fd, std::string_view text) {
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  Stream s;
  s.fd = std::move(fd);
  s.input = true;
  s.text = text;
  streams_.push_back(std::move(s));
}

void Pump::Chunks(UniqueFd fd, ChunkSink sink) {
  Stream s;
  s.fd = std::move(fd);
  s.chunks = std::move(sink);
  streams_.push_back(std::move(s));
}

void Pump::Lines(UniqueFd fd, size_t max_line, LineSink sink) {
  Stream s;
  s.fd = std::move(fd);
  s.splitter.emplace(max_line);
  s.lines = std::move(sink);
  streams_.push_back(std::move(s));
}

bool Pump::write(Stream& s) {
  while (!s.text.empty()) {
    ssize_t n = ::write(s.fd.get(), s.text.data(), s.text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      epipe_ = epipe_ || errno == EPIPE;
      return false;
    }
    s.text.remove_prefix(static_cast<size_t>(n));
  }
  return false;  // all written: closing it is the reader's end of input
}

bool Pump::serve(Stream& s, std::span<char> buf) {
  if (s.input) return write(s);
  if (s.splitter) {
    return ReadAvailable(s.fd.get(), buf, [&s](std::string_view d) { s.splitter->Feed(d, s.lines); });
  }
  return ReadAvailable(s.fd.get(), buf, s.chunks);
}

void Pump::close(Stream& s) {
  if (!s.fd) return;
  s.fd.reset();
  if (s.splitter) s.splitter->Finish(s.lines);
}

Pump::End Pump::Run(std::optional<std::chrono::steady_clock::time_point> deadline,
                    std::stop_token stop) {
  std::optional<SigpipeBlock> sigpipe;
  for (auto& s : streams_) {
    if (s.input && !sigpipe) sigpipe.emplace();
    // Nothing to write: the reader sees the end of its input at once.
    if (s.input && s.text.empty()) s.fd.reset();
  }
  StopFd stop_fd(std::move(stop));
  char buf[16384];
  std::vector<pollfd> fds;
  End end = End::kDone;
  for (;;) {
    fds.clear();
    for (auto& s : streams_) {
      if (s.fd) fds.push_back({s.fd.get(), static_cast<short>(s.input ? POLLOUT : POLLIN), 0});
    }
    // Tested before the deadline, so streams that have all ended give kDone even when time has run
    // out.
    if (fds.empty()) break;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      end = End::kDeadline;
      break;
    }
    const size_t n_streams = fds.size();
    if (stop_fd.fd() >= 0) fds.push_back({stop_fd.fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollWait(deadline)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds.size() > n_streams && fds.back().revents) {
      end = End::kStopped;
      break;
    }
    // fds lists the open streams in streams_ order and a turn closes no stream but its own, so i
    // stays in step.
    size_t i = 0;
    for (auto& s : streams_) {
      if (!s.fd) continue;
      const pollfd& p = fds[i++];
      if (p.revents == 0) continue;
      if (!serve(s, buf)) close(s);
    }
  }
  if (epipe_ && sigpipe) sigpipe->Raised();
  // After a deadline or stop this hands on partial lines; streams already closed are skipped, so
  // no last line comes twice.
  for (auto& s : streams_) close(s);
  streams_.clear();
  return end;
}

}  // namespace zorvane
