#pragma once
// Stream multiplexing with the yamux protocol over one byte stream (a TCP connection, or a
// stream of an outer session). Both roles: the client opens odd stream ids, the server even
// ones. A session runs two threads of its own: a reader that dispatches incoming frames and
// a control thread for keep-alive pings, timers and the replies the reader owes; data and
// window updates are written by the threads that read and write the streams.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "tavlo/rw/stream.h"

namespace zorvane::tavlo::yamux {

using std::chrono::milliseconds;

struct Config {
  // Streams opened by the peer that may wait for AcceptStream; more are reset.
  int AcceptBacklog = 256;
  bool EnableKeepAlive = true;
  milliseconds KeepAliveInterval{30000};
  // Longest a frame write to the connection may take, and how long a ping may go
  // unanswered; beyond it the session is closed.
  milliseconds ConnectionWriteTimeout{10000};
  // Receive window of each stream (at least the protocol's initial 262144).
  uint32_t MaxStreamWindowSize = 262144;
  // An opened stream not acknowledged within this time closes the session (0: no limit).
  milliseconds StreamOpenTimeout{75000};
  // A stream closed here but not by the peer within this time is reset (0: no limit).
  milliseconds StreamCloseTimeout{300000};
  // The multiplexer's own log lines; unset discards them.
  std::function<void(std::string_view)> Log;
};

// The protocol library's defaults (used by the remote terminal's server role).
Config DefaultConfig();
// The agent's session to a management server (client role).
Config AgentClientConfig();
// The session library's server role.
Config AgentServerConfig();
Result<> VerifyConfig(const Config& c);

// Error texts of the protocol library, which peers and logs know.
inline constexpr const char* kErrSessionShutdown = "session shutdown";
inline constexpr const char* kErrStreamClosed = "stream closed";
inline constexpr const char* kErrConnectionReset = "connection reset";
inline constexpr const char* kErrTimeout = "i/o deadline reached";
inline constexpr const char* kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr const char* kErrKeepAliveTimeout = "keepalive timeout";
inline constexpr const char* kErrConnectionWriteTimeout = "connection write timeout";
inline constexpr const char* kErrStreamsExhausted = "streams exhausted";
inline constexpr const char* kErrRecvWindowExceeded = "recv window exceeded";
inline constexpr const char* kErrInvalidVersion = "invalid protocol version";
inline constexpr const char* kErrInvalidMsgType = "invalid msg type";
inline constexpr const char* kErrDuplicateStream = "duplicate stream initiated";

// Wire constants.
inline constexpr uint8_t kProtoVersion = 0;
enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };
inline constexpr uint16_t kFlagSYN = 1, kFlagACK = 2, kFlagFIN = 4, kFlagRST = 8;
inline constexpr uint32_t kGoAwayNormal = 0, kGoAwayProtoErr = 1, kGoAwayInternalErr = 2;
inline constexpr uint32_t kInitialStreamWindow = 262144;
inline constexpr size_t kHeaderSize = 12;

namespace detail {
struct Core;
}

// One multiplexed stream: full duplex, blocking reads and writes with deadlines, usable from
// several threads. Close sends FIN: writing ends, reading goes on until the peer closes too.
class Stream : public tavlo::Stream {
 public:
  ~Stream() override;
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> Write(const char* buf, size_t n) override;
  Result<> Close() override;
  // Aborts the stream in both directions (RST).
  Result<> Reset();
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  uint32_t StreamID() const { return id_; }

 private:
  friend struct detail::Core;
  Stream(std::shared_ptr<detail::Core> core, uint32_t id, bool opened);
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t len = 0, off = 0;
    bool pooled = false;  // a block of the session's pool, handed back once read
  };
  // Window update owed after reading (delta 0: none). Caller holds mu_.
  uint32_t PendingWindowDelta();

  std::shared_ptr<detail::Core> core_;
  const uint32_t id_;
  std::mutex mu_;
  std::condition_variable rcv_, wcv_;
  std::deque<Chunk> buf_;
  size_t buffered_ = 0;
  uint32_t recv_window_ = kInitialStreamWindow;
  uint32_t send_window_ = kInitialStreamWindow;
  bool acked_ = false;         // the peer acknowledged our SYN (or we accepted its SYN)
  bool local_closed_ = false;  // FIN sent
  bool remote_closed_ = false; // FIN received
  bool reset_ = false;
  bool session_closed_ = false;
  Deadline rdl_ = kNoDeadline, wdl_ = kNoDeadline;
};

class Session {
 public:
  // Starts a session over conn (which the session closes when it ends).
  static Result<std::shared_ptr<Session>> Client(std::shared_ptr<tavlo::Stream> conn, Config cfg);
  static Result<std::shared_ptr<Session>> Server(std::shared_ptr<tavlo::Stream> conn, Config cfg);
  // Closes the session (every stream ends) and joins its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<std::shared_ptr<Stream>> OpenStream();
  // Waits for the next stream the peer opens, until the deadline or the session's end.
  Result<std::shared_ptr<Stream>> AcceptStream(Deadline d = kNoDeadline);
  // Ends the session: every stream fails, the connection is closed, threads are joined.
  Result<> Close();
  // Tells the peer to open no more streams; streams already open go on.
  Result<> GoAway();
  // Round trip of one ping.
  Result<std::chrono::nanoseconds> Ping();
  bool IsClosed() const;
  // Blocks until the session has ended; returns why.
  Error Wait() const;
  int NumStreams() const;
  std::string LocalAddr() const;
  std::string RemoteAddr() const;

 private:
  Session() = default;
  static Result<std::shared_ptr<Session>> Start(std::shared_ptr<tavlo::Stream> conn, Config cfg,
                                                bool client);
  std::shared_ptr<detail::Core> core_;
  std::thread reader_, control_;
  std::mutex join_mu_;
};

}  // namespace zorvane::tavlo::yamux
