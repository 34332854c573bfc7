#include "tavlo/yamux/yamux.h"

#include <dirent.h>
#include <sys/socket.h>

#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tavlo/rw/rw.h"

namespace zorvane::tavlo::yamux {
namespace {

using namespace std::chrono_literals;

std::pair<std::shared_ptr<rw::FdStream>, std::shared_ptr<rw::FdStream>> SocketPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  return {std::make_shared<rw::FdStream>(sv[0]), std::make_shared<rw::FdStream>(sv[1])};
}

struct Pair {
  std::shared_ptr<Session> client, server;
};

Pair MakePair(Config ccfg = DefaultConfig(), Config scfg = DefaultConfig()) {
  auto [a, b] = SocketPair();
  Pair p;
  p.client = *Session::Client(a, ccfg);
  p.server = *Session::Server(b, scfg);
  return p;
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string ReadAll(tavlo::rw::Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = s.Read(buf, sizeof(buf));
    if (!r) {
      EXPECT_TRUE(IsEOF(r.error())) << r.error().msg;
      return out;
    }
    out.append(buf, *r);
  }
}

// A peer that speaks raw frames, to see exactly what a session writes and to send what a
// well-behaved library never would.
struct RawPeer {
  std::shared_ptr<rw::FdStream> conn;
  struct Frame {
    uint8_t ver, type;
    uint16_t flags;
    uint32_t id, len;
  };
  Result<Frame> ReadFrame() {
    char h[12];
    if (auto r = rw::ReadFull(*conn, h, 12); !r) return tl::unexpected(r.error());
    auto u = [&](int i) { return static_cast<uint8_t>(h[i]); };
    Frame f{u(0), u(1), static_cast<uint16_t>(u(2) << 8 | u(3)),
            uint32_t{u(4)} << 24 | uint32_t{u(5)} << 16 | uint32_t{u(6)} << 8 | u(7),
            uint32_t{u(8)} << 24 | uint32_t{u(9)} << 16 | uint32_t{u(10)} << 8 | u(11)};
    if (f.type == 0 && f.len > 0) {
      std::string body(f.len, '\0');
      if (auto r = rw::ReadFull(*conn, body.data(), f.len); !r) return tl::unexpected(r.error());
    }
    return f;
  }
  // Reads frames until one of the given type arrives.
  Result<Frame> ReadUntil(uint8_t type) {
    for (;;) {
      auto f = ReadFrame();
      if (!f || f->type == type) return f;
    }
  }
  void Write(uint8_t ver, uint8_t type, uint16_t flags, uint32_t id, uint32_t len,
             const std::string& body = "") {
    std::string h = {static_cast<char>(ver), static_cast<char>(type), static_cast<char>(flags >> 8),
                     static_cast<char>(flags)};
    h += rw::Uint32ToBytes(id) + rw::Uint32ToBytes(len) + body;
    ASSERT_TRUE(conn->Write(h.data(), h.size()));
  }
};

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (auto* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

TEST(Yamux, StreamsBothWaysWithHalfClose) {
  auto p = MakePair();
  auto c1 = p.client->OpenStream();
  ASSERT_TRUE(c1);
  EXPECT_EQ((*c1)->StreamID(), 1u);
  auto s2 = p.server->OpenStream();
  ASSERT_TRUE(s2);
  EXPECT_EQ((*s2)->StreamID(), 2u);
  auto s1 = p.server->AcceptStream();
  ASSERT_TRUE(s1);
  EXPECT_EQ((*s1)->StreamID(), 1u);
  auto c2 = p.client->AcceptStream();
  ASSERT_TRUE(c2);
  EXPECT_EQ((*c2)->StreamID(), 2u);
  EXPECT_EQ((*c1)->StreamID() + 2, p.client->OpenStream().value()->StreamID());

  // The client finishes its half; the server still answers on the same stream.
  ASSERT_TRUE(rw::WriteString(**c1, "Apply"));
  ASSERT_TRUE((*c1)->Close());
  EXPECT_EQ(rw::ReadStringAlt(**s1).value(), "Apply");
  char ch;
  auto eof = (*s1)->Read(&ch, 1);
  ASSERT_FALSE(eof);
  EXPECT_TRUE(IsEOF(eof.error()));
  ASSERT_TRUE(rw::WriteString(**s1, "done"));
  ASSERT_TRUE((*s1)->Close());
  EXPECT_EQ(rw::ReadStringAlt(**c1).value(), "done");
  EXPECT_TRUE(IsEOF((*c1)->Read(&ch, 1).error()));
  // Writing after our own close is refused.
  EXPECT_EQ((*c1)->Write("x", 1).error().msg, "stream closed");

  ASSERT_TRUE(rw::WriteString(**s2, "from server"));
  EXPECT_EQ(rw::ReadStringAlt(**c2).value(), "from server");
}

TEST(Yamux, LargeTransfersBothWaysAtOnce) {
  auto p = MakePair();
  constexpr int kStreams = 4;
  constexpr size_t kSize = 6 << 20;
  std::vector<std::thread> ts;
  std::vector<std::string> got_c(kStreams), got_s(kStreams);
  std::vector<std::shared_ptr<Stream>> cs, ss;
  for (int i = 0; i < kStreams; i++) {
    cs.push_back(*p.client->OpenStream());
    ss.push_back(*p.server->AcceptStream());
  }
  for (int i = 0; i < kStreams; i++) {
    ts.emplace_back([&, i] {
      auto d = RandomBytes(kSize, i);
      auto wr = cs[i]->Write(d.data(), d.size());
      EXPECT_TRUE(wr) << wr.error().msg;
      (void)cs[i]->Close();  // best effort
    });
    ts.emplace_back([&, i] {
      auto d = RandomBytes(kSize, 100 + i);
      auto wr = ss[i]->Write(d.data(), d.size());
      EXPECT_TRUE(wr) << wr.error().msg;
      (void)ss[i]->Close();  // best effort
    });
    ts.emplace_back([&, i] { got_s[i] = ReadAll(*ss[i]); });
    ts.emplace_back([&, i] { got_c[i] = ReadAll(*cs[i]); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kStreams; i++) {
    EXPECT_TRUE(got_s[i] == RandomBytes(kSize, i)) << i;
    EXPECT_TRUE(got_c[i] == RandomBytes(kSize, 100 + i)) << i;
  }
}

TEST(Yamux, WindowExhaustionBlocksWriterUntilPeerReads) {
  auto p = MakePair();
  auto c = *p.client->OpenStream();
  auto s = *p.server->AcceptStream();
  std::string piece(16384, 'w');
  c->SetWriteDeadline(rw::Clock::now() + 300ms);
  size_t accepted = 0;
  for (;;) {
    auto r = c->Write(piece.data(), piece.size());
    if (!r) {
      EXPECT_TRUE(rw::IsTimeout(r.error()));
      EXPECT_EQ(r.error().msg, "i/o deadline reached");
      break;
    }
    accepted += *r;
    ASSERT_LE(accepted, 1u << 20) << "writer never blocked";
  }
  EXPECT_EQ(accepted, 262144u);

  // The reader consumes; window updates let the rest through.
  c->SetWriteDeadline(rw::kNoDeadline);
  std::thread w([&] {
    std::string rest(1 << 20, 'r');
    EXPECT_TRUE(c->Write(rest.data(), rest.size()));
    (void)c->Close();  // best effort
  });
  auto all = ReadAll(*s);
  w.join();
  EXPECT_EQ(all.size(), 262144u + (1u << 20));
}

TEST(Yamux, ReadDeadlineAndWakeUp) {
  auto p = MakePair();
  auto c = *p.client->OpenStream();
  char ch;
  c->SetReadDeadline(rw::Clock::now() - 1ms);
  auto r = c->Read(&ch, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "i/o deadline reached");
  // A deadline set while a reader is blocked applies to that reader.
  c->SetReadDeadline(rw::kNoDeadline);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    c->SetReadDeadline(rw::Clock::now());
  });
  r = c->Read(&ch, 1);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(rw::IsTimeout(r.error()));
}

TEST(Yamux, ResetEndsBothSides) {
  auto p = MakePair();
  auto c = *p.client->OpenStream();
  auto s = *p.server->AcceptStream();
  std::thread t([&] {
    char ch;
    auto r = s->Read(&ch, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "connection reset");
  });
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Reset());
  t.join();
  EXPECT_EQ(s->Write("x", 1).error().msg, "connection reset");
  char ch;
  EXPECT_EQ(c->Read(&ch, 1).error().msg, "connection reset");
  EXPECT_EQ(p.client->NumStreams(), 0);
}

TEST(Yamux, ClosingTheSessionEndsEveryStream) {
  auto p = MakePair();
  auto c1 = *p.client->OpenStream();
  auto c2 = *p.client->OpenStream();
  auto s1 = *p.server->AcceptStream();
  std::string fill(262144, 'f');
  ASSERT_TRUE(c2->Write(fill.data(), fill.size()));  // window now empty
  std::vector<std::string> errs(3);
  std::thread reader([&] {
    char ch;
    errs[0] = c1->Read(&ch, 1).error().msg;
  });
  std::thread writer([&] { errs[1] = c2->Write("x", 1).error().msg; });
  std::thread acceptor([&] { errs[2] = p.client->AcceptStream().error().msg; });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(p.client->Close());
  reader.join();
  writer.join();
  acceptor.join();
  EXPECT_EQ(errs, (std::vector<std::string>{"session shutdown", "session shutdown", "session shutdown"}));
  EXPECT_TRUE(p.client->IsClosed());
  // The peer's session ends too, and its stream reports the loss rather than a clean end.
  p.server->Wait();
  char ch;
  auto r = s1->Read(&ch, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "session shutdown");
  EXPECT_EQ(p.client->OpenStream().error().msg, "session shutdown");
}

TEST(Yamux, GoAwayRefusesNewStreamsOnly) {
  auto p = MakePair();
  auto c = *p.client->OpenStream();
  auto s = *p.server->AcceptStream();
  ASSERT_TRUE(p.server->GoAway());
  ASSERT_TRUE(p.client->Ping());  // the GoAway precedes the ping's answer
  auto r = p.client->OpenStream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "remote end is not accepting connections");
  ASSERT_TRUE(rw::WriteString(*c, "still"));
  EXPECT_EQ(rw::ReadStringAlt(*s).value(), "still");
}

TEST(Yamux, BacklogOverflowResetsTheExtraStream) {
  Config scfg = DefaultConfig();
  scfg.AcceptBacklog = 2;
  auto p = MakePair(DefaultConfig(), scfg);
  std::vector<std::shared_ptr<Stream>> cs;
  for (int i = 0; i < 3; i++) cs.push_back(*p.client->OpenStream());
  char ch;
  auto r = cs[2]->Read(&ch, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "connection reset");
  for (int i = 0; i < 2; i++) {
    auto s = *p.server->AcceptStream();
    ASSERT_TRUE(rw::WriteString(*s, "ok"));
    EXPECT_EQ(rw::ReadStringAlt(*cs[i]).value(), "ok");
  }
}

TEST(Yamux, AcceptDeadline) {
  auto p = MakePair();
  auto r = p.server->AcceptStream(rw::Clock::now() + 20ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rw::IsTimeout(r.error()));
}

TEST(Yamux, TwoThreadsPerSession) {
  int before = ThreadCount();
  {
    auto p = MakePair();
    EXPECT_EQ(ThreadCount(), before + 4);
    std::vector<std::shared_ptr<Stream>> cs;
    for (int i = 0; i < 20; i++) {
      cs.push_back(*p.client->OpenStream());
      ASSERT_TRUE(cs.back()->Write("x", 1));
    }
    for (int i = 0; i < 20; i++) p.server->AcceptStream().value();
    EXPECT_EQ(ThreadCount(), before + 4);
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST(YamuxWire, PingsAndKeepAliveTimeout) {
  auto [a, b] = SocketPair();
  Config cfg = DefaultConfig();
  cfg.KeepAliveInterval = 30ms;
  cfg.ConnectionWriteTimeout = 200ms;
  auto sess = *Session::Client(a, cfg);
  RawPeer peer{b};
  // Pings from the peer are answered with the same opaque value.
  peer.Write(0, 2, kFlagSYN, 0, 77);
  auto f = peer.ReadFrame();
  ASSERT_TRUE(f);
  if (f->flags == kFlagSYN) f = peer.ReadFrame();  // our own keep-alive may come first
  EXPECT_EQ(f->type, 2);
  EXPECT_EQ(f->flags, kFlagACK);
  EXPECT_EQ(f->len, 77u);
  // Our keep-alive pings go unanswered: the session ends.
  auto ka = peer.ReadUntil(2);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->flags, kFlagSYN);
  EXPECT_EQ(sess->Wait().msg, "keepalive timeout");
}

TEST(YamuxWire, FramesAsWritten) {
  auto [a, b] = SocketPair();
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  auto sess = *Session::Client(a, cfg);
  RawPeer peer{b};
  auto st = *sess->OpenStream();
  auto f = peer.ReadFrame();  // SYN as a window update with no increment
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ver, 0);
  EXPECT_EQ(f->type, 1);
  EXPECT_EQ(f->flags, kFlagSYN);
  EXPECT_EQ(f->id, 1u);
  EXPECT_EQ(f->len, 0u);
  ASSERT_TRUE(st->Write("hello", 5));
  f = peer.ReadFrame();
  EXPECT_EQ(f->type, 0);
  EXPECT_EQ(f->len, 5u);
  ASSERT_TRUE(st->Close());
  f = peer.ReadFrame();
  EXPECT_EQ(f->type, 1);
  EXPECT_EQ(f->flags, kFlagFIN);
  ASSERT_TRUE(sess->GoAway());
  f = peer.ReadFrame();
  EXPECT_EQ(f->type, 3);
  EXPECT_EQ(f->len, kGoAwayNormal);
  // A stream opened towards a side that sent GoAway is reset.
  peer.Write(0, 1, kFlagSYN, 2, 0);
  f = peer.ReadFrame();
  EXPECT_EQ(f->type, 1);
  EXPECT_EQ(f->flags, kFlagRST);
  EXPECT_EQ(f->id, 2u);
}

// Frames of every size class (smaller than, equal to and larger than the receive blocks)
// arrive intact whatever the reader's buffer size, and the window is given back only in
// updates of at least half of it.
TEST(YamuxWire, PayloadOfMixedFrameSizesReadBackWithOddBuffers) {
  auto [a, b] = SocketPair();
  Config cfg = DefaultConfig();
  cfg.EnableKeepAlive = false;
  auto sess = *Session::Server(a, cfg);
  RawPeer peer{b};
  std::vector<size_t> sizes = {1, 8191, 8192, 65536, 65537, 100000};
  for (int i = 0; i < 12; i++) sizes.push_back(100);  // more whole pieces than one read takes
  std::string sent;
  peer.Write(0, 1, kFlagSYN, 1, 0);
  for (size_t i = 0; i < sizes.size(); i++) {
    auto body = RandomBytes(sizes[i], static_cast<uint32_t>(i));
    peer.Write(0, 0, 0, 1, static_cast<uint32_t>(body.size()), body);
    sent += body;
  }
  ASSERT_LE(sent.size(), kInitialStreamWindow);
  auto st = *sess->AcceptStream();

  // The answer to a ping sent after the data means every frame is queued on the stream, so
  // single reads span many queued pieces.
  peer.Write(0, 2, kFlagSYN, 0, 7);
  auto pong = peer.ReadUntil(2);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->flags, kFlagACK);

  std::string got;
  std::vector<char> buf(1 << 20);
  const size_t reads[] = {777, 1, 1 << 20, 65536, 65537, 3000};
  for (int i = 0; got.size() < sent.size(); i++) {
    auto r = st->Read(buf.data(), reads[i % std::size(reads)]);
    ASSERT_TRUE(r) << r.error().msg;
    got.append(buf.data(), *r);
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
  peer.Write(0, 1, kFlagFIN, 1, 0);
  auto end = st->Read(buf.data(), buf.size());
  ASSERT_FALSE(end);
  EXPECT_TRUE(IsEOF(end.error())) << end.error().msg;

  ASSERT_TRUE(st->Close());
  size_t granted = 0;
  for (;;) {
    auto f = peer.ReadFrame();
    ASSERT_TRUE(f);
    if (f->flags & kFlagFIN) break;
    if (f->type != 1 || f->len == 0) continue;  // the ACK of the accept grants nothing
    EXPECT_GE(f->len, kInitialStreamWindow / 2);
    granted += f->len;
  }
  EXPECT_GT(granted, 0u);
  EXPECT_LE(granted, sent.size());
}

TEST(YamuxWire, ProtocolErrorsEndTheSession) {
  struct Case {
    uint8_t ver, type;
    uint16_t flags;
    uint32_t len;
    const char* err;
  } cases[] = {
      {1, 0, 0, 0, "invalid protocol version"},
      {0, 9, 0, 0, "invalid msg type"},
      {0, 0, kFlagSYN, 262145, "recv window exceeded"},
      {0, 3, 0, kGoAwayProtoErr, "yamux protocol error"},
  };
  for (const auto& c : cases) {
    auto [a, b] = SocketPair();
    Config cfg = DefaultConfig();
    cfg.EnableKeepAlive = false;
    auto sess = *Session::Server(a, cfg);
    RawPeer peer{b};
    peer.Write(c.ver, c.type, c.flags, 1, c.len);
    EXPECT_EQ(sess->Wait().msg, c.err);
    if (c.type != 3) {
      // The peer is told why before the connection closes.
      auto f = peer.ReadUntil(3);
      ASSERT_TRUE(f) << c.err;
      EXPECT_EQ(f->len, kGoAwayProtoErr);
    }
  }
}

TEST(YamuxWire, OpenAndCloseTimeouts) {
  {
    auto [a, b] = SocketPair();
    Config cfg = DefaultConfig();
    cfg.StreamOpenTimeout = 50ms;
    auto sess = *Session::Client(a, cfg);
    RawPeer peer{b};
    ASSERT_TRUE(sess->OpenStream());  // never acknowledged
    EXPECT_EQ(sess->Wait().msg, "i/o deadline reached");
  }
  {
    auto [a, b] = SocketPair();
    Config cfg = DefaultConfig();
    cfg.StreamCloseTimeout = 50ms;
    cfg.EnableKeepAlive = false;
    auto sess = *Session::Client(a, cfg);
    RawPeer peer{b};
    auto st = *sess->OpenStream();
    (void)peer.ReadFrame();  // the SYN
    peer.Write(0, 1, kFlagACK, 1, 0);
    ASSERT_TRUE(st->Close());
    auto fin = peer.ReadFrame();
    EXPECT_EQ(fin->flags, kFlagFIN);
    // No FIN from the peer: the stream is reset after the close time-out.
    auto rst = peer.ReadFrame();
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->flags, kFlagRST);
    EXPECT_EQ(rst->id, 1u);
    EXPECT_EQ(sess->NumStreams(), 0);
    EXPECT_FALSE(sess->IsClosed());
  }
}

TEST(YamuxConfig, RoleSettings) {
  auto c = AgentClientConfig();
  EXPECT_EQ(c.AcceptBacklog, 16);
  EXPECT_TRUE(c.EnableKeepAlive);
  EXPECT_EQ(c.KeepAliveInterval, 30s);
  EXPECT_EQ(c.ConnectionWriteTimeout, 5s);
  EXPECT_EQ(c.MaxStreamWindowSize, 262144u);
  EXPECT_EQ(c.StreamOpenTimeout, 15s);
  EXPECT_EQ(c.StreamCloseTimeout, 300s);
  EXPECT_FALSE(c.Log);
  auto s = AgentServerConfig();
  EXPECT_EQ(s.StreamOpenTimeout, 10s);
  EXPECT_EQ(s.StreamCloseTimeout, 120s);
  EXPECT_EQ(s.AcceptBacklog, 16);
  auto d = DefaultConfig();
  EXPECT_EQ(d.AcceptBacklog, 256);
  EXPECT_EQ(d.KeepAliveInterval, 30s);
  EXPECT_EQ(d.ConnectionWriteTimeout, 10s);
  EXPECT_EQ(d.MaxStreamWindowSize, 262144u);
  EXPECT_EQ(d.StreamCloseTimeout, 300s);
  EXPECT_EQ(d.StreamOpenTimeout, 75s);
  d.AcceptBacklog = 0;
  EXPECT_EQ(VerifyConfig(d).error().msg, "backlog must be positive");
}

}  // namespace
}  // namespace zorvane::tavlo::yamux
