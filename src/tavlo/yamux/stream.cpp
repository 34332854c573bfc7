/*
 * Carries a stream's blocking calls and the handlers the session drives, over one state guarded by
 * mu_. OnFrame applies a header's flags, then widens the send window or checks a payload against
 * the receive window; OnPayload charges that window and queues the data. Read drains the queue and
 * grants credit back, while Write spends the send window. Waiters re-check the whole state after
 * each wake-up. mu_ is released before anything is sent or the session's registry is touched.
 */
#include "tavlo/yamux/stream.h"

#include <algorithm>
#include <cstring>

#include "tavlo/yamux/session_core.h"

namespace zorvane::tavlo::yamux {

// A stream the peer opened starts out acknowledged; one opened here waits for the peer's ACK.
Stream::Stream(detail::SessionKey, std::shared_ptr<detail::Core> core, uint32_t id, bool opened)
    : core_(std::move(core)),
      id_(id),
      max_window_(core_->cfg.MaxStreamWindowSize),
      recv_window_(max_window_),
      acked_(!opened) {}

Stream::~Stream() = default;

uint32_t Stream::PendingWindowDelta() {
  if (remote_closed_ || reset_ || session_closed_) return 0;
  // Bytes already read but not yet granted back. With a maximum of 262144, nothing buffered and
  // 200000 left in the window, 62144 are owed, under half, so no update is sent; at 131072 left,
  // the owed 131072 are granted. Waiting for half saves a frame per small read.
  uint32_t delta = (max_window_ - static_cast<uint32_t>(buffered_)) - recv_window_;
  if (delta < max_window_ / 2) return 0;
  recv_window_ += delta;
  return delta;
}

Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return 0;
  std::unique_lock lk(mu_);
  for (;;) {
    // The order decides what a reader sees: a reset hides payload still buffered, whereas the
    // peer's FIN or the session's end is reported only once the buffer is empty.
    if (reset_) return Err(kErrConnectionReset);
    if (buffered_ > 0) return TakeBuffered(lk, buf, n);
    if (remote_closed_) return tl::unexpected(EOFError());
    if (session_closed_) return tl::unexpected(detail::ShutdownErr());
    if (rdl_ == rw::kNoDeadline) {
      rcv_.wait(lk);
    } else {
      if (rw::Clock::now() >= rdl_) return tl::unexpected(detail::TimeoutErr());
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
    // With chunks of 100 and 100 bytes and n = 150, the first is moved out and the second gives 50
    // bytes under the lock, its off left at 50 for the next read. Once eight are moved out,
    // further chunks are copied under the lock too.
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
  // Must happen before the lock is released: the delta is computed from buffered_ and recv_window_
  // together.
  buffered_ -= got;
  uint32_t delta = PendingWindowDelta();
  lk.unlock();
  for (int i = 0; i < nwhole; i++) {
    detail::Chunk& c = whole[i].c;
    std::memcpy(buf + whole[i].at, c.data.get() + c.off, c.len - c.off);
    if (c.pooled) core_->pool.Put(std::move(c.data));
  }
  if (delta) (void)core_->Send(FrameType::WindowUpdate, 0, id_, delta);  // a failed write ends the session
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
      if (wdl_ == rw::kNoDeadline) {
        wcv_.wait(lk);
      } else {
        if (rw::Clock::now() >= wdl_) return tl::unexpected(detail::TimeoutErr());
        wcv_.wait_until(lk, wdl_);
      }
    }
    // The credit is taken before the lock is dropped, so concurrent writers cannot spend it twice.
    // With 1000 bytes of window and 2500 to send, 1000 go out and the loop waits for an update.
    uint32_t k = static_cast<uint32_t>(std::min<size_t>(send_window_, n - done));
    send_window_ -= k;
    lk.unlock();
    ZTRY(core_->Send(FrameType::Data, 0, id_, k, buf + done, k));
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
    // Read under the same lock that sets local_closed_, so whichever FIN comes second sees the
    // first: here when the peer closed earlier, in ApplyFlags otherwise.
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
    // The close timer asks for the second condition: a FIN that arrives just as it fires means a
    // normal end, and no RST is sent.
    if (reset_ || session_closed_ || (unless_remote_closed && remote_closed_)) return {};
    reset_ = true;
    rcv_.notify_all();
    wcv_.notify_all();
  }
  core_->RemoveStream(id_);
  return core_->Send(FrameType::WindowUpdate, kFlagRST, id_, 0);
}

void Stream::SetReadDeadline(rw::Deadline d) {
  std::lock_guard g(mu_);
  rdl_ = d;
  // Wakes blocked readers so that they wait again with the new deadline, or time out at once if it
  // has passed.
  rcv_.notify_all();
}

void Stream::SetWriteDeadline(rw::Deadline d) {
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
  // A repeated FIN changes nothing. The first lets readers reach EOF, and finishes the stream only
  // if this side has closed too.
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
    // After a reset or the session's end the bytes are dropped, though they have still been
    // charged to the window.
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

void Stream::CloseTimedOut(detail::SessionKey) { (void)Abort(true); }  // no one to tell

void Stream::SessionClosed(detail::SessionKey) {
  std::lock_guard g(mu_);
  session_closed_ = true;
  rcv_.notify_all();
  wcv_.notify_all();
}

}  // namespace zorvane::tavlo::yamux
