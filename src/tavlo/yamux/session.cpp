#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "tavlo/yamux/yamux.h"

namespace zorvane::tavlo::yamux {

namespace detail {

enum class TimerKind { Open, Close };
using TimerKey = std::pair<Deadline, uint64_t>;

struct Core : std::enable_shared_from_this<Core> {
  Config cfg;
  std::shared_ptr<tavlo::Stream> conn;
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
  Deadline ctl_wake = Deadline::min();
  // Per stream timer keys (id -> key), so that finished streams drop their timers.
  std::unordered_map<uint32_t, TimerKey> open_timers, close_timers;
  uint32_t ping_id = 0;
  std::unordered_map<uint32_t, bool> pings;
  bool ka_pending = false;
  uint32_t ka_id = 0;
  Deadline ka_deadline{};

  static constexpr size_t kMaxControlQueue = 4096;

  // Received payload lands in blocks that are reused: allocating and freeing a block per
  // frame makes the allocator hand memory back to the kernel and fault it in again, which
  // costs more than the copies. Pieces too small for a block are allocated to size.
  static constexpr size_t kBlock = 65536, kPooledMin = 8192, kPoolMax = 16;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<char[]>> pool;

  std::unique_ptr<char[]> GetBlock() {
    {
      std::lock_guard g(pool_mu);
      if (!pool.empty()) {
        auto b = std::move(pool.back());
        pool.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kBlock]);
  }
  void PutBlock(std::unique_ptr<char[]> b) {
    std::lock_guard g(pool_mu);
    if (pool.size() < kPoolMax) pool.push_back(std::move(b));
  }

  template <typename... A>
  void Log(fmt::format_string<A...> f, A&&... a) {
    if (cfg.Log) cfg.Log(fmt::format(f, std::forward<A>(a)...));
  }

  bool IsShutdown() const { return shutdown.load(std::memory_order_acquire); }

  uint32_t InitialDelta() const { return cfg.MaxStreamWindowSize - kInitialStreamWindow; }

  Result<> WriteFrames(const struct iovec* v, int cnt) {
    Error err;
    {
      std::lock_guard g(wmu);
      if (IsShutdown()) return tl::unexpected(ShutdownErr());
      conn->SetWriteDeadline(cfg.ConnectionWriteTimeout > milliseconds::zero()
                                 ? Clock::now() + cfg.ConnectionWriteTimeout
                                 : kNoDeadline);
      auto r = conn->WriteVec(v, cnt);
      if (r) return {};
      err = IsTimeout(r.error()) ? Error{kErrConnectionWriteTimeout, ETIMEDOUT} : r.error();
    }
    Log("[ERR] yamux: Failed to write header: {}", err.msg);
    Shutdown(err);
    return tl::unexpected(err);
  }

  Result<> Send(FrameType t, uint16_t flags, uint32_t id, uint32_t len, const char* body = nullptr,
                size_t blen = 0) {
    Header h = Encode(t, flags, id, len);
    iovec v[2] = {{h.data(), h.size()}, {const_cast<char*>(body), blen}};
    return WriteFrames(v, blen ? 2 : 1);
  }

  void QueueControl(const Header& h) {
    {
      std::lock_guard g(mu);
      if (shutdown) return;
      // A peer flooding pings while our writes stall gets no unbounded queue.
      if (ctl_q.size() >= kMaxControlQueue) return;
      ctl_q.push_back(h);
    }
    ctl_cv.notify_one();
  }

  void Shutdown(Error err) {
    std::vector<std::shared_ptr<Stream>> ss;
    {
      std::lock_guard g(mu);
      if (shutdown) return;
      shutdown = true;
      shutdown_err = err;
      for (auto& kv : streams) ss.push_back(kv.second);
      streams.clear();
      accept_q.clear();
      timers.clear();
      open_timers.clear();
      close_timers.clear();
    }
    accept_cv.notify_all();
    ctl_cv.notify_all();
    ping_cv.notify_all();
    closed_cv.notify_all();
    conn->Close();
    for (auto& s : ss) s->SessionClosed(SessionKey{});
  }

  // Caller holds mu. Returns whether the control thread must be woken to honour the timer.
  bool AddTimer(TimerKind k, const std::shared_ptr<Stream>& s, milliseconds after) {
    TimerKey key{Clock::now() + after, ++timer_seq};
    timers.emplace(key, Timer{k, s});
    (k == TimerKind::Open ? open_timers : close_timers)[s->StreamID()] = key;
    return key.first < ctl_wake;
  }
  // Caller holds mu.
  void CancelTimer(TimerKind k, uint32_t id) {
    auto& m = k == TimerKind::Open ? open_timers : close_timers;
    auto it = m.find(id);
    if (it == m.end()) return;
    timers.erase(it->second);
    m.erase(it);
  }

  void RemoveStream(uint32_t id) {
    std::lock_guard g(mu);
    streams.erase(id);
    CancelTimer(TimerKind::Open, id);
    CancelTimer(TimerKind::Close, id);
  }

  // A stream closed here that is still registered waits so long for the peer's FIN.
  void ScheduleCloseTimer(uint32_t id) {
    if (cfg.StreamCloseTimeout <= milliseconds::zero()) return;
    bool wake;
    {
      std::lock_guard g(mu);
      if (shutdown) return;
      auto it = streams.find(id);
      if (it == streams.end()) return;
      wake = AddTimer(TimerKind::Close, it->second, cfg.StreamCloseTimeout);
    }
    if (wake) ctl_cv.notify_one();
  }

  Result<std::shared_ptr<Stream>> Open(const std::shared_ptr<Core>& self) {
    std::shared_ptr<Stream> s;
    bool wake = false;
    {
      std::lock_guard g(mu);
      if (shutdown) return tl::unexpected(ShutdownErr());
      if (remote_goaway) return Err(kErrRemoteGoAway);
      if (next_id >= 0xFFFFFFFEu) return Err(kErrStreamsExhausted);
      uint32_t id = next_id;
      next_id += 2;
      s = std::shared_ptr<Stream>(new Stream(SessionKey{}, self, id, true));
      streams[id] = s;
      if (cfg.StreamOpenTimeout > milliseconds::zero()) {
        wake = AddTimer(TimerKind::Open, s, cfg.StreamOpenTimeout);
      }
    }
    if (wake) ctl_cv.notify_one();
    if (auto r = Send(FrameType::WindowUpdate, kFlagSYN, s->StreamID(), InitialDelta()); !r) {
      RemoveStream(s->StreamID());
      return tl::unexpected(r.error());
    }
    return s;
  }

  Result<std::shared_ptr<Stream>> Accept(Deadline d) {
    std::shared_ptr<Stream> s;
    {
      std::unique_lock lk(mu);
      for (;;) {
        if (shutdown) return tl::unexpected(ShutdownErr());
        if (!accept_q.empty()) break;
        if (d == kNoDeadline) {
          accept_cv.wait(lk);
        } else {
          if (Clock::now() >= d) return tl::unexpected(TimeoutErr());
          accept_cv.wait_until(lk, d);
        }
      }
      s = accept_q.front();
      accept_q.pop_front();
    }
    if (auto r = Send(FrameType::WindowUpdate, kFlagACK, s->StreamID(), InitialDelta()); !r) {
      return tl::unexpected(r.error());
    }
    return s;
  }

  // A SYN from the peer. An error ends the session.
  Result<> Incoming(const std::shared_ptr<Core>& self, uint32_t id) {
    std::unique_lock lk(mu);
    if (local_goaway) {
      lk.unlock();
      QueueControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
      return {};
    }
    if (streams.count(id)) {
      lk.unlock();
      Log("[ERR] yamux: duplicate stream declared");
      Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);
      return Err(kErrDuplicateStream);
    }
    if (accept_q.size() >= static_cast<size_t>(cfg.AcceptBacklog)) {
      lk.unlock();
      Log("[WARN] yamux: backlog exceeded, forcing connection reset");
      QueueControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
      return {};
    }
    auto s = std::shared_ptr<Stream>(new Stream(SessionKey{}, self, id, false));
    streams[id] = s;
    accept_q.push_back(s);
    lk.unlock();
    accept_cv.notify_one();
    return {};
  }

  Result<> HandleStreamMessage(const std::shared_ptr<Core>& self, ConnReader& br, FrameType t,
                               uint16_t flags, uint32_t id, uint32_t len) {
    if (flags & kFlagSYN) {
      if (auto r = Incoming(self, id); !r) return r;
    }
    std::shared_ptr<Stream> s;
    {
      std::lock_guard g(mu);
      auto it = streams.find(id);
      if (it != streams.end()) s = it->second;
    }
    if (!s) {
      if (t == FrameType::Data && len > 0) {
        Log("[WARN] yamux: Discarding data for stream: {}", id);
        return br.Discard(len);
      }
      return {};
    }
    Arrival a = s->OnFrame(SessionKey{}, t, flags, len);
    if (!a.fits) {
      Log("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", id, a.window, len);
      Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);
      return Err(kErrRecvWindowExceeded);
    }
    if (t == FrameType::Data) {
      if (auto r = ReceivePayload(*s, br, len); !r) return r;
    }
    if (a.acked_now || a.finished) Settle(id, a);
    return {};
  }

  Result<> ReceivePayload(Stream& s, ConnReader& br, uint32_t len) {
    for (uint32_t left = len; left > 0;) {
      Chunk c;
      c.len = std::min<size_t>(left, kBlock);
      if (c.len >= kPooledMin) {
        c.data = GetBlock();
        c.pooled = true;
      } else {
        c.data.reset(new char[c.len]);
      }
      if (auto r = br.ReadFull(c.data.get(), c.len); !r) return r;
      left -= static_cast<uint32_t>(c.len);
      s.OnPayload(SessionKey{}, std::move(c));
    }
    return {};
  }

  // A frame acknowledged the stream, or finished it.
  void Settle(uint32_t id, const Arrival& a) {
    std::lock_guard g(mu);
    if (a.acked_now) CancelTimer(TimerKind::Open, id);
    if (a.finished) {
      streams.erase(id);
      CancelTimer(TimerKind::Open, id);
      CancelTimer(TimerKind::Close, id);
    }
  }

  void ReaderLoop(const std::shared_ptr<Core>& self) {
    ConnReader br(*conn);
    char h[kHeaderSize];
    for (;;) {
      if (auto r = br.ReadFull(h, kHeaderSize); !r) {
        if (!IsShutdown() && !IsEOF(r.error())) Log("[ERR] yamux: Failed to read header: {}", r.error().msg);
        Shutdown(r.error());
        return;
      }
      FrameHeader f = Decode(h);
      uint8_t ver = f.version;
      FrameType t = f.type;
      uint16_t flags = f.flags;
      uint32_t id = f.id, len = f.len;
      Result<> res;
      if (ver != kProtoVersion) {
        Log("[ERR] yamux: Invalid protocol version: {}", ver);
        Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);
        res = Err(kErrInvalidVersion);
      } else {
        switch (t) {
          case FrameType::Data:
          case FrameType::WindowUpdate:
            res = HandleStreamMessage(self, br, t, flags, id, len);
            break;
          case FrameType::Ping:
            HandlePing(flags, len);
            break;
          case FrameType::GoAway:
            res = HandleGoAway(len);
            break;
          default:
            Log("[ERR] yamux: Invalid message type: {}", static_cast<int>(t));
            Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);
            res = Err(kErrInvalidMsgType);
        }
      }
      if (!res) {
        Shutdown(res.error());
        return;
      }
    }
  }

  void HandlePing(uint16_t flags, uint32_t opaque) {
    if (flags & kFlagSYN) {
      QueueControl(Encode(FrameType::Ping, kFlagACK, 0, opaque));
      return;
    }
    if (!(flags & kFlagACK)) return;
    std::lock_guard g(mu);
    if (ka_pending && opaque == ka_id) {
      ka_pending = false;
      return;
    }
    auto it = pings.find(opaque);
    if (it != pings.end()) {
      it->second = true;
      ping_cv.notify_all();
    }
  }

  Result<> HandleGoAway(uint32_t code) {
    switch (code) {
      case kGoAwayNormal: {
        std::lock_guard g(mu);
        remote_goaway = true;
        return {};
      }
      case kGoAwayProtoErr:
        Log("[ERR] yamux: received protocol error go away");
        return Err("yamux protocol error");
      case kGoAwayInternalErr:
        Log("[ERR] yamux: received internal error go away");
        return Err("remote yamux internal error");
      default:
        Log("[ERR] yamux: received unexpected go away");
        return Err("unexpected go away received");
    }
  }

  void ControlLoop() {
    std::unique_lock lk(mu);
    Deadline next_ping = cfg.EnableKeepAlive ? Clock::now() + cfg.KeepAliveInterval : kNoDeadline;
    std::vector<Header> out;
    std::vector<Timer> due;
    while (!shutdown) {
      Deadline wake = next_ping;
      if (ka_pending) wake = std::min(wake, ka_deadline);
      if (!timers.empty()) wake = std::min(wake, timers.begin()->first.first);
      if (ctl_q.empty()) {
        ctl_wake = wake;
        if (wake == kNoDeadline) {
          ctl_cv.wait(lk);
        } else {
          ctl_cv.wait_until(lk, wake);
        }
        ctl_wake = Deadline::min();
      }
      if (shutdown) break;
      auto now = Clock::now();
      out.assign(ctl_q.begin(), ctl_q.end());
      ctl_q.clear();
      due.clear();
      while (!timers.empty() && timers.begin()->first.first <= now) {
        auto it = timers.begin();
        auto& m = it->second.kind == TimerKind::Open ? open_timers : close_timers;
        if (auto s = it->second.s.lock()) m.erase(s->StreamID());
        due.push_back(it->second);
        timers.erase(it);
      }
      bool ka_failed = ka_pending && now >= ka_deadline;
      if (cfg.EnableKeepAlive && !ka_pending && now >= next_ping) {
        ka_id = ping_id++;
        ka_pending = true;
        ka_deadline = now + cfg.ConnectionWriteTimeout;
        out.push_back(Encode(FrameType::Ping, kFlagSYN, 0, ka_id));
        next_ping = now + cfg.KeepAliveInterval;
      }
      lk.unlock();
      if (ka_failed) {
        Log("[ERR] yamux: keepalive failed: {}", kErrKeepAliveTimeout);
        Shutdown(Error{kErrKeepAliveTimeout, ETIMEDOUT});
        return;
      }
      if (!out.empty()) {
        std::vector<iovec> v;
        for (auto& h : out) v.push_back({h.data(), h.size()});
        if (!WriteFrames(v.data(), static_cast<int>(v.size()))) return;
      }
      for (auto& t : due) FireTimer(t);
      lk.lock();
    }
  }

  void FireTimer(const Timer& t) {
    auto s = t.s.lock();
    if (!s) return;
    if (t.kind == TimerKind::Close) {
      s->CloseTimedOut(SessionKey{});
      return;
    }
    if (s->OpenSettled(SessionKey{})) return;
    Log("[ERR] yamux: aborted stream open (destination={}): {}", raddr, kErrTimeout);
    Shutdown(TimeoutErr());
  }
};

}  // namespace detail

// ---- Stream ----

Stream::Stream(detail::SessionKey, std::shared_ptr<detail::Core> core, uint32_t id, bool opened)
    : core_(std::move(core)),
      id_(id),
      max_window_(core_->cfg.MaxStreamWindowSize),
      recv_window_(max_window_),
      acked_(!opened) {}

Stream::~Stream() = default;

uint32_t Stream::PendingWindowDelta() {
  if (remote_closed_ || reset_ || session_closed_) return 0;
  uint32_t delta = (max_window_ - static_cast<uint32_t>(buffered_)) - recv_window_;
  if (delta < max_window_ / 2) return 0;
  recv_window_ += delta;
  return delta;
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  for (;;) {
    if (reset_) return Err(kErrConnectionReset);
    if (buffered_ > 0) return TakeBuffered(lk, buf, n);
    if (remote_closed_) return tl::unexpected(EOFError());
    if (session_closed_) return tl::unexpected(detail::ShutdownErr());
    if (rdl_ == kNoDeadline) {
      rcv_.wait(lk);
    } else {
      if (Clock::now() >= rdl_) return tl::unexpected(detail::TimeoutErr());
      rcv_.wait_until(lk, rdl_);
    }
  }
}

size_t Stream::TakeBuffered(std::unique_lock<std::mutex>& lk, char* buf, size_t n) {
  // Chunks taken whole are copied after the lock is released, so that the session's reader
  // can queue the next frame meanwhile; a chunk only partly taken stays queued and is copied
  // here.
  struct Taken {
    detail::Chunk c;
    size_t at;
  };
  Taken whole[8];
  int nwhole = 0;
  size_t got = 0;
  while (got < n && !buf_.empty()) {
    detail::Chunk& c = buf_.front();
    size_t k = std::min(n - got, c.len - c.off);
    if (k == c.len - c.off && nwhole < 8) {
      whole[nwhole++] = Taken{std::move(c), got};
      buf_.pop_front();
    } else {
      std::memcpy(buf + got, c.data.get() + c.off, k);
      c.off += k;
      if (c.off == c.len) buf_.pop_front();
    }
    got += k;
  }
  buffered_ -= got;
  uint32_t delta = PendingWindowDelta();
  lk.unlock();
  for (int i = 0; i < nwhole; i++) {
    detail::Chunk& c = whole[i].c;
    std::memcpy(buf + whole[i].at, c.data.get() + c.off, c.len - c.off);
    if (c.pooled) core_->PutBlock(std::move(c.data));
  }
  if (delta) core_->Send(FrameType::WindowUpdate, 0, id_, delta);
  return got;
}

Result<size_t> Stream::Write(const char* buf, size_t n) {
  size_t done = 0;
  std::unique_lock lk(mu_);
  while (done < n) {
    for (;;) {
      if (reset_) return Err(kErrConnectionReset);
      if (local_closed_) return Err(kErrStreamClosed);
      if (session_closed_) return tl::unexpected(detail::ShutdownErr());
      if (send_window_ > 0) break;
      if (wdl_ == kNoDeadline) {
        wcv_.wait(lk);
      } else {
        if (Clock::now() >= wdl_) return tl::unexpected(detail::TimeoutErr());
        wcv_.wait_until(lk, wdl_);
      }
    }
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(send_window_, n - done));
    send_window_ -= k;
    lk.unlock();
    if (auto r = core_->Send(FrameType::Data, 0, id_, k, buf + done, k); !r) {
      return tl::unexpected(r.error());
    }
    done += k;
    lk.lock();
  }
  return n;
}

Result<> Stream::Close() {
  bool finished;
  {
    std::lock_guard g(mu_);
    if (local_closed_ || reset_ || session_closed_) return {};
    local_closed_ = true;
    finished = remote_closed_;
    wcv_.notify_all();
  }
  auto r = core_->Send(FrameType::WindowUpdate, kFlagFIN, id_, 0);
  if (finished) {
    core_->RemoveStream(id_);
  } else {
    // The stream stays registered until the peer's FIN, which may never come.
    core_->ScheduleCloseTimer(id_);
  }
  return r;
}

Result<> Stream::Reset() { return Abort(false); }

Result<> Stream::Abort(bool unless_remote_closed) {
  {
    std::lock_guard g(mu_);
    if (reset_ || session_closed_ || (unless_remote_closed && remote_closed_)) return {};
    reset_ = true;
    rcv_.notify_all();
    wcv_.notify_all();
  }
  core_->RemoveStream(id_);
  return core_->Send(FrameType::WindowUpdate, kFlagRST, id_, 0);
}

void Stream::SetReadDeadline(Deadline d) {
  std::lock_guard g(mu_);
  rdl_ = d;
  rcv_.notify_all();
}

void Stream::SetWriteDeadline(Deadline d) {
  std::lock_guard g(mu_);
  wdl_ = d;
  wcv_.notify_all();
}

std::string Stream::LocalAddr() const { return core_->laddr; }
std::string Stream::RemoteAddr() const { return core_->raddr; }

// ---- The session's side of a stream ----

void Stream::Notify(Wake w) {
  if (w.r) rcv_.notify_all();
  if (w.w) wcv_.notify_all();
}

void Stream::ApplyFlags(uint16_t flags, detail::Arrival& a, Wake& wake) {
  if (flags & kFlagACK) {
    if (!acked_) a.acked_now = true;
    acked_ = true;
  }
  if ((flags & kFlagFIN) && !remote_closed_) {
    remote_closed_ = true;
    if (local_closed_) a.finished = true;
    wake.r = true;
  }
  if (flags & kFlagRST) {
    reset_ = true;
    a.finished = true;
    wake.r = wake.w = true;
  }
}

detail::Arrival Stream::OnFrame(detail::SessionKey, FrameType t, uint16_t flags, uint32_t len) {
  detail::Arrival a;
  Wake wake;
  {
    std::lock_guard g(mu_);
    ApplyFlags(flags, a, wake);
    if (t == FrameType::WindowUpdate) {
      if (len > 0) {
        send_window_ += len;
        wake.w = true;
      }
    } else if (len > recv_window_) {
      // Only the session's reader shrinks the window, so a payload that fits here still fits
      // when it is queued.
      a.fits = false;
      a.window = recv_window_;
    }
  }
  Notify(wake);
  return a;
}

void Stream::OnPayload(detail::SessionKey, detail::Chunk c) {
  bool queued = false;
  {
    std::lock_guard g(mu_);
    // The window and the buffer change together, or readers over-grant.
    recv_window_ -= static_cast<uint32_t>(c.len);
    if (!reset_ && !session_closed_) {
      buffered_ += c.len;
      buf_.push_back(std::move(c));
      queued = true;
    }
  }
  if (queued) rcv_.notify_all();
}

bool Stream::OpenSettled(detail::SessionKey) {
  std::lock_guard g(mu_);
  return acked_ || reset_;
}

void Stream::CloseTimedOut(detail::SessionKey) { Abort(true); }

void Stream::SessionClosed(detail::SessionKey) {
  std::lock_guard g(mu_);
  session_closed_ = true;
  rcv_.notify_all();
  wcv_.notify_all();
}

// ---- Session ----

Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<tavlo::Stream> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<tavlo::Stream> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

Result<std::shared_ptr<Session>> Session::Start(std::shared_ptr<tavlo::Stream> conn, Config cfg,
                                                bool client) {
  if (!conn) return Err("yamux: no connection");
  if (auto r = VerifyConfig(cfg); !r) return tl::unexpected(r.error());
  auto core = std::make_shared<detail::Core>();
  core->cfg = std::move(cfg);
  core->conn = std::move(conn);
  core->client = client;
  core->next_id = client ? 1 : 2;
  core->laddr = core->conn->LocalAddr();
  core->raddr = core->conn->RemoteAddr();
  std::shared_ptr<Session> s(new Session());
  s->core_ = core;
  s->reader_ = std::thread([core] { core->ReaderLoop(core); });
  s->control_ = std::thread([core] { core->ControlLoop(); });
  return s;
}

Session::~Session() { Close(); }

Result<std::shared_ptr<Stream>> Session::OpenStream() { return core_->Open(core_); }
Result<std::shared_ptr<Stream>> Session::AcceptStream(Deadline d) { return core_->Accept(d); }

Result<> Session::Close() {
  core_->Shutdown(detail::ShutdownErr());
  std::lock_guard g(join_mu_);
  if (reader_.joinable()) reader_.join();
  if (control_.joinable()) control_.join();
  return {};
}

Result<> Session::GoAway() {
  {
    std::lock_guard g(core_->mu);
    core_->local_goaway = true;
  }
  return core_->Send(FrameType::GoAway, 0, 0, kGoAwayNormal);
}

Result<std::chrono::nanoseconds> Session::Ping() {
  uint32_t id;
  {
    std::lock_guard g(core_->mu);
    if (core_->shutdown) return tl::unexpected(detail::ShutdownErr());
    id = core_->ping_id++;
    core_->pings[id] = false;
  }
  auto start = Clock::now();
  if (auto r = core_->Send(FrameType::Ping, kFlagSYN, 0, id); !r) {
    std::lock_guard g(core_->mu);
    core_->pings.erase(id);
    return tl::unexpected(r.error());
  }
  std::unique_lock lk(core_->mu);
  auto limit = start + core_->cfg.ConnectionWriteTimeout;
  while (!core_->pings[id] && !core_->shutdown) {
    if (core_->ping_cv.wait_until(lk, limit) == std::cv_status::timeout && !core_->pings[id]) break;
  }
  bool ok = core_->pings[id];
  core_->pings.erase(id);
  if (ok) return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  if (core_->shutdown) return tl::unexpected(detail::ShutdownErr());
  return tl::unexpected(detail::TimeoutErr());
}

bool Session::IsClosed() const { return core_->IsShutdown(); }

Error Session::Wait() const {
  std::unique_lock lk(core_->mu);
  core_->closed_cv.wait(lk, [&] { return core_->shutdown.load(); });
  return core_->shutdown_err;
}

int Session::NumStreams() const {
  std::lock_guard g(core_->mu);
  return static_cast<int>(core_->streams.size());
}

std::string Session::LocalAddr() const { return core_->laddr; }
std::string Session::RemoteAddr() const { return core_->raddr; }

}  // namespace zorvane::tavlo::yamux
