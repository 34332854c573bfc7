/*
 * Runs a multiplexed session over one connection: it opens and accepts streams, writes frames,
 * measures pings and ends everything together. A Session starts a reader and a control thread that
 * share a Core with it. In the Core, wmu keeps frame writes apart, while mu guards the stream
 * table, accept queue, timers and pings; frames are sent here with mu released. Both Close and a
 * failed write lead to Shutdown, which wakes the waiting calls.
 */
#include "tavlo/yamux/session.h"

#include "tavlo/yamux/session_core.h"

namespace zorvane::tavlo::yamux {

namespace detail {

Result<> Core::WriteFrames(const struct iovec* v, int cnt) {
  Error err;
  {
    // Held for the whole gathered write, so pieces of different calls cannot mix on the wire, and
    // the deadline set here applies to this write.
    std::lock_guard g(wmu);
    if (IsShutdown()) return tl::unexpected(ShutdownErr());
    conn->SetWriteDeadline(cfg.ConnectionWriteTimeout > milliseconds::zero()
                               ? rw::Clock::now() + cfg.ConnectionWriteTimeout
                               : rw::kNoDeadline);
    auto r = conn->WriteVec(v, cnt);
    if (r) return {};
    err = rw::IsTimeout(r.error()) ? Error{kErrConnectionWriteTimeout, ETIMEDOUT} : r.error();
  }
  Log("[ERR] yamux: Failed to write header: {}", err.msg);
  // A failed write may have left part of a frame on the connection, and the peer could then not
  // find the next header, so the whole session ends. wmu is already released here.
  Shutdown(err);
  return tl::unexpected(err);
}

// Only the first call takes effect, and its error is the one Wait returns. The streams are copied
// out so that SessionClosed runs without mu held.
void Core::Shutdown(Error err) {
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
  // The flag was set under mu, so a waiter that checks it under mu either sees it or is already
  // waiting and gets woken.
  accept_cv.notify_all();
  ctl_cv.notify_all();
  ping_cv.notify_all();
  closed_cv.notify_all();
  (void)conn->Close();  // shutting down anyway
  for (auto& s : ss) s->SessionClosed(SessionKey{});
}

// The caller holds mu. The sequence number keeps timers due at the same instant apart. A true
// result means the new timer is due before ctl_wake, and the caller must then notify ctl_cv.
bool Core::AddTimer(TimerKind k, const std::shared_ptr<Stream>& s, milliseconds after) {
  TimerKey key{rw::Clock::now() + after, ++timer_seq};
  timers.emplace(key, Timer{k, s});
  (k == TimerKind::Open ? open_timers : close_timers)[s->StreamID()] = key;
  return key.first < ctl_wake;
}

// The caller holds mu. The per-kind map leads from stream id to timer key, and both entries go
// together; an id without a timer is ignored, so RemoveStream can cancel both kinds
// unconditionally.
void Core::CancelTimer(TimerKind k, uint32_t id) {
  auto& m = k == TimerKind::Open ? open_timers : close_timers;
  auto it = m.find(id);
  if (it == m.end()) return;
  timers.erase(it->second);
  m.erase(it);
}

void Core::RemoveStream(uint32_t id) {
  std::lock_guard g(mu);
  streams.erase(id);
  CancelTimer(TimerKind::Open, id);
  CancelTimer(TimerKind::Close, id);
}

void Core::ScheduleCloseTimer(uint32_t id) {
  if (cfg.StreamCloseTimeout <= milliseconds::zero()) return;
  bool wake;
  {
    std::lock_guard g(mu);
    if (shutdown) return;
    // The stream may have been removed already, in which case there is nothing to time.
    auto it = streams.find(id);
    if (it == streams.end()) return;
    wake = AddTimer(TimerKind::Close, it->second, cfg.StreamCloseTimeout);
  }
  if (wake) ctl_cv.notify_one();
}

Result<std::shared_ptr<Stream>> Core::Open(const std::shared_ptr<Core>& self) {
  std::shared_ptr<Stream> s;
  bool wake = false;
  {
    std::lock_guard g(mu);
    if (shutdown) return tl::unexpected(ShutdownErr());
    if (remote_goaway) return Err(kErrRemoteGoAway);
    // Stops before adding 2 could wrap: a client's last id is 0xFFFFFFFD, a server's 0xFFFFFFFC.
    if (next_id >= 0xFFFFFFFEu) return Err(kErrStreamsExhausted);
    uint32_t id = next_id;
    next_id += 2;
    s = std::shared_ptr<Stream>(new Stream(SessionKey{}, self, id, true));
    // Registered before the SYN is sent, so that a quick answer from the peer finds the stream.
    streams[id] = s;
    if (cfg.StreamOpenTimeout > milliseconds::zero()) {
      wake = AddTimer(TimerKind::Open, s, cfg.StreamOpenTimeout);
    }
  }
  if (wake) ctl_cv.notify_one();
  if (auto r = Send(FrameType::WindowUpdate, kFlagSYN, s->StreamID(), InitialDelta()); !r) {
    // Undoes the registration and cancels the open timer.
    RemoveStream(s->StreamID());
    return tl::unexpected(r.error());
  }
  return s;
}

Result<std::shared_ptr<Stream>> Core::Accept(rw::Deadline d) {
  std::shared_ptr<Stream> s;
  {
    std::unique_lock lk(mu);
    for (;;) {
      if (shutdown) return tl::unexpected(ShutdownErr());
      // The queue is checked before the deadline, so a stream already waiting is returned even if
      // the deadline has passed.
      if (!accept_q.empty()) break;
      if (d == rw::kNoDeadline) {
        accept_cv.wait(lk);
      } else {
        if (rw::Clock::now() >= d) return tl::unexpected(TimeoutErr());
        accept_cv.wait_until(lk, d);
      }
    }
    s = accept_q.front();
    accept_q.pop_front();
  }
  // If the acknowledgement cannot be sent, the caller gets the error and not the stream, which has
  // already left the queue.
  ZTRY(Send(FrameType::WindowUpdate, kFlagACK, s->StreamID(), InitialDelta()));
  return s;
}

}  // namespace detail

Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), true);
}

Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg) {
  return Start(std::move(conn), std::move(cfg), false);
}

Result<std::shared_ptr<Session>> Session::Start(std::shared_ptr<tavlo::rw::Stream> conn, Config cfg,
                                                bool client) {
  if (!conn) return Err("yamux: no connection");
  ZTRY(VerifyConfig(cfg));
  auto core = std::make_shared<detail::Core>();
  core->cfg = std::move(cfg);
  core->conn = std::move(conn);
  core->client = client;
  // Clients use odd ids and servers even ones, so the two ends never pick the same id.
  core->next_id = client ? 1 : 2;
  core->laddr = core->conn->LocalAddr();
  core->raddr = core->conn->RemoteAddr();
  std::shared_ptr<Session> s(new Session());
  s->core_ = core;
  // The core is filled in completely before the threads start, and each thread holds its own
  // reference to it.
  s->reader_ = std::thread([core] { core->ReaderLoop(core); });
  s->control_ = std::thread([core] { core->ControlLoop(); });
  return s;
}

Session::~Session() { (void)Close(); }  // destructor: no one to tell

Result<std::shared_ptr<Stream>> Session::OpenStream() { return core_->Open(core_); }
Result<std::shared_ptr<Stream>> Session::AcceptStream(rw::Deadline d) { return core_->Accept(d); }

// Shutdown comes first because it closes the connection and wakes the waiters, which lets the
// threads finish. The lock and the joinable checks allow repeated or concurrent calls. It must not
// run on either of these threads, as a thread cannot join itself.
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
    // Set before the frame is sent, so the flag is in place by the time the peer hears of it.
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
    // Entered before sending, so a fast reply finds its entry; false means not answered yet.
    core_->pings[id] = false;
  }
  auto start = rw::Clock::now();
  if (auto r = core_->Send(FrameType::Ping, kFlagSYN, 0, id); !r) {
    std::lock_guard g(core_->mu);
    core_->pings.erase(id);
    return tl::unexpected(r.error());
  }
  std::unique_lock lk(core_->mu);
  // Counted from before the send, so time spent writing uses up part of the limit.
  auto limit = start + core_->cfg.ConnectionWriteTimeout;
  while (!core_->pings[id] && !core_->shutdown) {
    if (core_->ping_cv.wait_until(lk, limit) == std::cv_status::timeout && !core_->pings[id]) break;
  }
  // Read before the shutdown check, so an answered ping succeeds even if the session has ended
  // since.
  bool ok = core_->pings[id];
  core_->pings.erase(id);
  if (ok) return std::chrono::duration_cast<std::chrono::nanoseconds>(rw::Clock::now() - start);
  if (core_->shutdown) return tl::unexpected(detail::ShutdownErr());
  return tl::unexpected(detail::TimeoutErr());
}

bool Session::IsClosed() const { return core_->IsShutdown(); }

Error Session::Wait() const {
  std::unique_lock lk(core_->mu);
  // The flag and shutdown_err are set under the same lock, so the error is complete once the flag
  // is seen.
  core_->closed_cv.wait(lk, [&] { return core_->shutdown.load(); });
  return core_->shutdown_err;
}

int Session::NumStreams() const {
  std::lock_guard g(core_->mu);
  return static_cast<int>(core_->streams.size());
}

// Both addresses were saved at the start, so they remain available after the connection is closed.
std::string Session::LocalAddr() const { return core_->laddr; }
std::string Session::RemoteAddr() const { return core_->raddr; }

}  // namespace zorvane::tavlo::yamux
