#pragma once
// The one pump of a child's pipes: standard input from a text, standard output and error to
// per-chunk or per-line callbacks, all served by poll on the calling thread (no thread of its
// own), until every pipe has ended, a deadline passes or stop is requested.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

namespace zorvane {

// Takes each line of a stream in order, without its line end.
using LineSink = std::function<void(std::string line)>;
// Takes each piece of a stream as it was read.
using ChunkSink = std::function<void(std::string_view data)>;

// Splits a stream into lines ending at "\n" ("\r\n" loses its "\r"); a line longer than
// max_line arrives as pieces of at most max_line bytes; Finish hands on a last unterminated
// line. The lines do not depend on how the stream was cut into reads.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line) : max_(max_line) {}
  void Feed(std::string_view data, const LineSink& emit);
  void Finish(const LineSink& emit);

 private:
  size_t max_;
  std::string pend_;
};

// One read of what fd holds into buf, handed to sink; false once the stream has ended (end
// of file or an error), true when it may hold more (also after EINTR or EAGAIN).
bool ReadAvailable(int fd, std::span<char> buf, const ChunkSink& sink);

// A descriptor that becomes readable (and stays so) once stop is requested, so that poll
// waits for the stop beside other descriptors. Invalid (fd() < 0) when the token can never
// be stopped or no descriptor is left.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop);
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int fd() const { return fd_.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const noexcept;
  };
  UniqueFd fd_;
  std::optional<std::stop_callback<Notify>> cb_;
};

class Pump {
 public:
  Pump() = default;
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Writes text to fd (made non-blocking), then closes it. text must outlive Run. A reader
  // that ends without taking it all ends the input (EPIPE), and the SIGPIPE it raises is
  // kept off the process.
  void Input(UniqueFd fd, std::string_view text);
  // Hands on every piece read from fd.
  void Chunks(UniqueFd fd, ChunkSink sink);
  // Hands on every line read from fd (see LineSplitter).
  void Lines(UniqueFd fd, size_t max_line, LineSink sink);

  enum class End { kDone, kDeadline, kStopped };
  // Serves the streams until each has ended, the deadline passes or stop is requested. A
  // last unterminated line is handed on however it ends; every descriptor is closed on
  // return.
  End Run(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
          std::stop_token stop = {});

 private:
  struct Stream {
    UniqueFd fd;
    bool input = false;
    std::string_view text;  // what is left to write
    ChunkSink chunks;
    std::optional<LineSplitter> splitter;
    LineSink lines;
  };
  // One step of a ready stream; false once it has ended.
  bool serve(Stream& s, std::span<char> buf);
  bool write(Stream& s);
  // Closes the stream's descriptor and hands on its last line.
  void close(Stream& s);

  std::vector<Stream> streams_;
  bool epipe_ = false;
};

}  // namespace zorvane
