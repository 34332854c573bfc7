#pragma once
// What a session shares with its streams and its two threads. Internal to tavlo/yamux: the
// public face is Session (session.h). Its functions live by thread: session.cpp (streams,
// timers, the write path, the end), session_recv.cpp (the reader), session_control.cpp
// (the control thread).
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tavlo/yamux/config.h"
#include "tavlo/yamux/frame.h"
#include "tavlo/yamux/stream.h"

namespace zorvane::tavlo::yamux::detail {

// Received payload lands in blocks that are reused: allocating and freeing a block per frame
// makes the allocator hand memory back to the kernel and fault it in again, which costs more
// than the copies. Pieces too small for a block are allocated to size.
class BlockPool {
 public:
  static constexpr size_t kBlock = 65536, kPooledMin = 8192, kMax = 16;

  // A chunk for n bytes of payload (n at most kBlock).
  Chunk NewChunk(size_t n) {
    Chunk c;
    c.len = n;
    if (n >= kPooledMin) {
      c.data = Get();
      c.pooled = true;
    } else {
      c.data.reset(new char[n]);
    }
    return c;
  }
  void Put(std::unique_ptr<char[]> b) {
    std::lock_guard g(mu_);
    if (free_.size() < kMax) free_.push_back(std::move(b));
  }

 private:
  std::unique_ptr<char[]> Get() {
    {
      std::lock_guard g(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kBlock]);
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

enum class TimerKind { Open, Close };
using TimerKey = std::pair<rw::Deadline, uint64_t>;

struct Core : std::enable_shared_from_this<Core> {
  Config cfg;
  std::shared_ptr<tavlo::rw::Stream> conn;
  bool client = false;
  std::string laddr, raddr;

  std::mutex wmu;  // one frame at a time on the connection

  // Everything below is guarded by mu.
  mutable std::mutex mu;
  std::condition_variable accept_cv, ctl_cv, ping_cv;
  mutable std::condition_variable closed_cv;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> accept_q;
  uint32_t next_id = 1;
  bool local_goaway = false, remote_goaway = false;
  // Written under mu; read without it on the write path.
  std::atomic<bool> shutdown{false};
  Error shutdown_err;
  std::deque<Header> ctl_q;
  struct Timer {
    TimerKind kind;
    std::weak_ptr<Stream> s;
  };
  std::map<TimerKey, Timer> timers;
  uint64_t timer_seq = 0;
  // When the control thread will wake by itself; Deadline::min() while it is not waiting
  // (it then looks at the timers again before it sleeps, so nobody needs to wake it).
  rw::Deadline ctl_wake = rw::Deadline::min();
  // Per stream timer keys (id -> key), so that finished streams drop their timers.
  std::unordered_map<uint32_t, TimerKey> open_timers, close_timers;
  uint32_t ping_id = 0;
  std::unordered_map<uint32_t, bool> pings;
  bool ka_pending = false;
  uint32_t ka_id = 0;
  rw::Deadline ka_deadline{};

  static constexpr size_t kMaxControlQueue = 4096;

  BlockPool pool;  // has its own lock

  template <typename... A>
  void Log(fmt::format_string<A...> f, A&&... a) {
    if (cfg.Log) cfg.Log(fmt::format(f, std::forward<A>(a)...));
  }

  bool IsShutdown() const { return shutdown.load(std::memory_order_acquire); }

  uint32_t InitialDelta() const { return cfg.MaxStreamWindowSize - kInitialStreamWindow; }

  // The write path and the end (session.cpp).
  Result<> WriteFrames(const struct iovec* v, int cnt);
  Result<> Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, const char* body = nullptr,
                size_t blen = 0) {
    Header h = Encode(t, flags, id, len);
    iovec v[2] = {{h.data(), h.size()}, {const_cast<char*>(body), blen}};
    return WriteFrames(v, blen ? 2 : 1);
  }
  void Shutdown(Error err);

  // Streams and their timers (session.cpp).
  // Caller holds mu. Returns whether the control thread must be woken to honour the timer.
  bool AddTimer(TimerKind k, const std::shared_ptr<Stream>& s, milliseconds after);
  // Caller holds mu.
  void CancelTimer(TimerKind k, uint32_t id);
  void RemoveStream(uint32_t id);
  // A stream closed here that is still registered waits so long for the peer's FIN.
  void ScheduleCloseTimer(uint32_t id);
  Result<std::shared_ptr<Stream>> Open(const std::shared_ptr<Core>& self);
  Result<std::shared_ptr<Stream>> Accept(rw::Deadline d);

  // The reader thread (session_recv.cpp).
  void ReaderLoop(const std::shared_ptr<Core>& self);
  // An error ends the session.
  Result<> Dispatch(const std::shared_ptr<Core>& self, ConnReader& br, const FrameHeader& f);
  // A SYN from the peer.
  Result<> Incoming(const std::shared_ptr<Core>& self, uint32_t id);
  Result<> HandleStreamMessage(const std::shared_ptr<Core>& self, ConnReader& br,
                               const FrameHeader& f);
  Result<> ReceivePayload(Stream& s, ConnReader& br, uint32_t len);
  // A frame acknowledged the stream, or finished it.
  void Settle(uint32_t id, const Arrival& a);
  void HandlePing(uint16_t flags, uint32_t opaque);
  Result<> HandleGoAway(uint32_t code);

  // The control thread (session_control.cpp).
  void QueueControl(const Header& h);
  void ControlLoop();
  // Caller holds mu through lk.
  void WaitForWork(std::unique_lock<std::mutex>& lk, rw::Deadline next_ping);
  // Caller holds mu.
  void TakeDueTimers(rw::Deadline now, std::vector<Timer>& due);
  void FireTimer(const Timer& t);
};

}  // namespace zorvane::tavlo::yamux::detail
