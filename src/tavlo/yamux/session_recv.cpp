// The session's reader thread: every frame from the connection is dispatched here.
#include <algorithm>

#include "tavlo/yamux/session_core.h"

namespace zorvane::tavlo::yamux::detail {

// Runs until a read or a dispatch fails, and either failure ends the session through Shutdown.
// self is passed down so that streams created on the way share ownership of the core.
void Core::ReaderLoop(const std::shared_ptr<Core>& self) {
  ConnReader br(*conn);
  char h[kHeaderSize];
  for (;;) {
    if (auto r = br.ReadFull(h, kHeaderSize); !r) {
      // Logged only when the failure is news: an EOF, or a read that breaks after shutdown has
      // begun, passes silently. Shutdown follows in either case.
      if (!IsShutdown() && !IsEOF(r.error())) Log("[ERR] yamux: Failed to read header: {}", r.error().msg);
      Shutdown(r.error());
      return;
    }
    if (auto r = Dispatch(self, br, Decode(h)); !r) {
      Shutdown(r.error());
      return;
    }
  }
}

Result<> Core::Dispatch(const std::shared_ptr<Core>& self, ConnReader& br, const FrameHeader& f) {
  if (f.version != kProtoVersion) {
    Log("[ERR] yamux: Invalid protocol version: {}", f.version);
    (void)Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);  // ending anyway
    return Err(kErrInvalidVersion);
  }
  switch (f.type) {
    case FrameType::Data:
    case FrameType::WindowUpdate:
      return HandleStreamMessage(self, br, f);
    case FrameType::Ping:
      // In ping and go-away frames the length field carries a value (the ping's id, the go-away
      // code), so no payload is read after them.
      HandlePing(f.flags, f.len);
      return {};
    case FrameType::GoAway:
      return HandleGoAway(f.len);
    default:
      Log("[ERR] yamux: Invalid message type: {}", static_cast<int>(f.type));
      (void)Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);  // ending anyway
      return Err(kErrInvalidMsgType);
  }
}

Result<> Core::Incoming(const std::shared_ptr<Core>& self, uint32_t id) {
  std::unique_lock lk(mu);
  // Refusing a stream is not an error: the RST goes through the control queue, so the reader does
  // not wait on a connection write, and the session carries on.
  if (local_goaway) {
    lk.unlock();
    QueueControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
    return {};
  }
  if (streams.count(id)) {
    lk.unlock();
    Log("[ERR] yamux: duplicate stream declared");
    (void)Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);  // ending anyway
    return Err(kErrDuplicateStream);
  }
  // Counts streams that no Accept has taken yet, not all open ones.
  if (accept_q.size() >= static_cast<size_t>(cfg.AcceptBacklog)) {
    lk.unlock();
    Log("[WARN] yamux: backlog exceeded, forcing connection reset");
    QueueControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
    return {};
  }
  // Registered before returning, because HandleStreamMessage looks the id up next to deliver the
  // rest of this same frame.
  auto s = std::shared_ptr<Stream>(new Stream(SessionKey{}, self, id, false));
  streams[id] = s;
  accept_q.push_back(s);
  lk.unlock();
  accept_cv.notify_one();
  return {};
}

Result<> Core::HandleStreamMessage(const std::shared_ptr<Core>& self, ConnReader& br,
                                   const FrameHeader& f) {
  if (f.flags & kFlagSYN) {
    ZTRY(Incoming(self, f.id));
  }
  std::shared_ptr<Stream> s;
  {
    std::lock_guard g(mu);
    auto it = streams.find(f.id);
    if (it != streams.end()) s = it->second;
  }
  // Either the stream has already left the session or Incoming just refused it. Its payload must
  // still be consumed, or the next header would be read from the middle of it.
  if (!s) {
    if (f.type == FrameType::Data && f.len > 0) {
      Log("[WARN] yamux: Discarding data for stream: {}", f.id);
      return br.Discard(f.len);
    }
    return {};
  }
  // Called with mu released: the copied pointer keeps the stream alive even if another thread
  // removes it meanwhile.
  Arrival a = s->OnFrame(SessionKey{}, f.type, f.flags, f.len);
  if (!a.fits) {
    Log("[ERR] yamux: receive window exceeded (stream: {}, remain: {}, recv: {})", f.id, a.window,
        f.len);
    (void)Send(FrameType::GoAway, 0, 0, kGoAwayProtoErr);  // ending anyway
    return Err(kErrRecvWindowExceeded);
  }
  if (f.type == FrameType::Data) {
    ZTRY(ReceivePayload(*s, br, f.len));
  }
  if (a.acked_now || a.finished) Settle(f.id, a);
  return {};
}

Result<> Core::ReceivePayload(Stream& s, ConnReader& br, uint32_t len) {
  for (uint32_t left = len; left > 0;) {
    // A payload of 70000 bytes arrives as a pooled block of 65536 and a rest of 4464, allocated to
    // size because it is below kPooledMin. Each piece is handed over at once, so a reader can
    // start before the frame is complete.
    Chunk c = pool.NewChunk(std::min<size_t>(left, BlockPool::kBlock));
    ZTRY(br.ReadFull(c.data.get(), c.len));
    left -= static_cast<uint32_t>(c.len);
    s.OnPayload(SessionKey{}, std::move(c));
  }
  return {};
}

void Core::Settle(uint32_t id, const Arrival& a) {
  std::lock_guard g(mu);
  if (a.acked_now) CancelTimer(TimerKind::Open, id);
  // A reset can come before any ACK, so the open timer may still be pending here and is cancelled
  // along with the close timer.
  if (a.finished) {
    streams.erase(id);
    CancelTimer(TimerKind::Open, id);
    CancelTimer(TimerKind::Close, id);
  }
}

void Core::HandlePing(uint16_t flags, uint32_t opaque) {
  if (flags & kFlagSYN) {
    QueueControl(Encode(FrameType::Ping, kFlagACK, 0, opaque));
    return;
  }
  if (!(flags & kFlagACK)) return;
  std::lock_guard g(mu);
  // The keep-alive ping is tracked by ka_id, outside pings. Clearing ka_pending before ka_deadline
  // keeps the control loop from ending the session.
  if (ka_pending && opaque == ka_id) {
    ka_pending = false;
    return;
  }
  auto it = pings.find(opaque);
  // An answer whose id is no longer waited for is ignored.
  if (it != pings.end()) {
    it->second = true;
    ping_cv.notify_all();
  }
}

Result<> Core::HandleGoAway(uint32_t code) {
  switch (code) {
    case kGoAwayNormal: {
      std::lock_guard g(mu);
      // The only code that lets the reader go on; the others return an error, which ends the
      // session.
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

}  // namespace zorvane::tavlo::yamux::detail
