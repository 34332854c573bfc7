#pragma once
// Byte streams that frames are written to and read from: a multiplexed session stream, a
// TCP connection or a Unix-socket connection all implement Stream, so every exchange is
// written once against these interfaces.
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace zorvane::tavlo::rw {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
// No deadline: operations block until they can proceed or the stream is closed.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Error texts shared by every stream (Go's net texts, which peers and logs expect); the
// end-of-stream ones are in common/error.h.
inline constexpr const char* kClosedText = "use of closed network connection";
inline constexpr const char* kShortWriteText = "short write";

// Deadline errors carry ETIMEDOUT whatever their text.
bool IsTimeout(const Error& e);

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte (up to n) or fails; end of stream is EOFError(). n == 0 returns 0.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual Result<size_t> Write(const char* buf, size_t n) = 0;
  // Gathered write; the default writes the pieces one after the other.
  virtual Result<size_t> WriteVec(const struct iovec* iov, int cnt);
};

class Stream : public Reader, public Writer {
 public:
  // Ends the stream for both directions; blocked Read/Write calls of other threads return.
  virtual Result<> Close() = 0;
  // Ends this side's writing only: the peer reads what was sent, then the end; reading here
  // goes on. The default is Close, which on a multiplexed stream is already that (its FIN).
  virtual Result<> CloseWrite() { return Close(); }
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  virtual std::string LocalAddr() const { return ""; }
  virtual std::string RemoteAddr() const { return ""; }
};

// Reads exactly n bytes: EOF when the stream ends before the first byte, "unexpected EOF"
// when it ends after some; any other error unchanged.
Result<> ReadFull(Reader& r, char* buf, size_t n);

// A socket (TCP or Unix stream) owned by this object. Reads and writes may run in two
// threads at once; deadlines apply to operations started after they are set.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> Write(const char* buf, size_t n) override;
  Result<size_t> WriteVec(const struct iovec* iov, int cnt) override;
  Result<> Close() override;
  Result<> CloseWrite() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  int fd() const { return fd_.get(); }

 private:
  Result<> WaitFd(short events, Deadline d);
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
  std::atomic<Deadline::rep> rdl_{kNoDeadline.time_since_epoch().count()};
  std::atomic<Deadline::rep> wdl_{kNoDeadline.time_since_epoch().count()};
};

// Connects to host:port over TCP (numeric or resolvable host) within timeout.
Result<std::unique_ptr<FdStream>> DialTCP(const std::string& host, int port,
                                          std::chrono::milliseconds timeout);
Result<std::unique_ptr<FdStream>> DialUnix(const std::string& path);

// A listening socket; Accept blocks until a connection arrives or Close is called.
class FdListener {
 public:
  ~FdListener();
  static Result<std::unique_ptr<FdListener>> ListenTCP(const std::string& host, int port);
  Result<std::unique_ptr<FdStream>> Accept();
  void Close();
  int Port() const;  // TCP only: the bound port
  std::string Addr() const;

 private:
  explicit FdListener(int fd) : fd_(fd) {}
  UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Collects writes in memory (assembling a message before one write to a stream).
class BufferWriter : public Writer {
 public:
  Result<size_t> Write(const char* buf, size_t n) override {
    data.append(buf, n);
    return n;
  }
  std::string data;
};

// Reads from a fixed byte string.
class BufferReader : public Reader {
 public:
  explicit BufferReader(std::string_view d) : data_(d) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

}  // namespace zorvane::tavlo::rw
