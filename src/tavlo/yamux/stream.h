#pragma once
// One multiplexed stream and its state machine: the flags exchanged with the peer, both
// flow-control windows and the buffer of received payload.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "tavlo/rw/stream.h"
#include "tavlo/yamux/frame.h"

namespace zorvane::tavlo::yamux {

namespace detail {
struct Core;

// Only the session makes one: the stream's calls that take it are the session's side of the
// stream, through which frames for it arrive.
class SessionKey {
  friend struct Core;
  SessionKey() = default;
};

// A piece of received payload.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t len = 0, off = 0;
  bool pooled = false;  // a block of the session's pool, handed back once read
};

// What a frame's header did to its stream, for the session's books.
struct Arrival {
  bool acked_now = false;  // first ACK: the open timer goes
  bool finished = false;   // closed both ways, or reset: the stream leaves the session
  bool fits = true;        // a data frame's payload fits the receive window...
  uint32_t window = 0;     // ...which is this large when it does not
};
}  // namespace detail

// One multiplexed stream: full duplex, blocking reads and writes with deadlines, usable from
// several threads. Close sends FIN: writing ends, reading goes on until the peer closes too.
// The stream keeps its own state (flags, both windows, received payload); the session hands
// it what arrives through the calls that take a detail::SessionKey.
class Stream : public tavlo::rw::Stream {
 public:
  Stream(detail::SessionKey, std::shared_ptr<detail::Core> core, uint32_t id, bool opened);
  ~Stream() override;
  Result<size_t> Read(char* buf, size_t n) override;
  Result<size_t> Write(const char* buf, size_t n) override;
  Result<> Close() override;
  // Aborts the stream in both directions (RST).
  Result<> Reset();
  void SetReadDeadline(rw::Deadline d) override;
  void SetWriteDeadline(rw::Deadline d) override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  uint32_t StreamID() const { return id_; }

  // A frame header for this stream: ACK, FIN and RST in flags; len is the window delta of a
  // window update or the payload length of a data frame.
  detail::Arrival OnFrame(detail::SessionKey, FrameType t, uint16_t flags, uint32_t len);
  // A piece of a data frame's payload whose header fitted the window.
  void OnPayload(detail::SessionKey, detail::Chunk c);
  // Whether the peer acknowledged our SYN, or the stream was reset (the open timer's check).
  bool OpenSettled(detail::SessionKey);
  // The close timer ran out before the peer's FIN: the stream is reset.
  void CloseTimedOut(detail::SessionKey);
  void SessionClosed(detail::SessionKey);

 private:
  // Which waiters to wake once mu_ is released (waking them under the lock only makes them
  // block again on it).
  struct Wake {
    bool r = false, w = false;
  };
  void Notify(Wake w);
  // Applies ACK, FIN and RST. Caller holds mu_.
  void ApplyFlags(uint16_t flags, detail::Arrival& a, Wake& wake);
  // Window update owed after reading (delta 0: none). Caller holds mu_.
  uint32_t PendingWindowDelta();
  // Takes buffered payload into buf; releases lk.
  size_t TakeBuffered(std::unique_lock<std::mutex>& lk, char* buf, size_t n);
  // RST unless the stream has ended already (or, if asked, the peer has closed its side).
  Result<> Abort(bool unless_remote_closed);

  std::shared_ptr<detail::Core> core_;
  const uint32_t id_;
  const uint32_t max_window_;
  std::mutex mu_;
  std::condition_variable rcv_, wcv_;
  std::deque<detail::Chunk> buf_;
  size_t buffered_ = 0;
  uint32_t recv_window_;
  uint32_t send_window_ = kInitialStreamWindow;
  bool acked_ = false;         // the peer acknowledged our SYN (or we accepted its SYN)
  bool local_closed_ = false;  // FIN sent
  bool remote_closed_ = false; // FIN received
  bool reset_ = false;
  bool session_closed_ = false;
  rw::Deadline rdl_ = rw::kNoDeadline, wdl_ = rw::kNoDeadline;
};

}  // namespace zorvane::tavlo::yamux
