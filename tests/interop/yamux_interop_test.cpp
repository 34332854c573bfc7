// Our yamux against the Go reference library: (a) our client role dials a Go server,
// (b) a Go client runs its scenario against our server role.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "tavlo/rw/rw.h"
#include "tavlo/yamux/yamux.h"

namespace zorvane::tavlo::yamux {
namespace {

using namespace std::chrono_literals;
using StreamPtr = std::shared_ptr<Stream>;

std::string Sha256(std::string_view d) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(d.data(), d.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

uint64_t Be64(const char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

std::string Be64Bytes(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) s[i] = static_cast<char>(v);
  return s;
}

// Reads until the end of the stream; an error other than EOF is returned.
Result<std::string> ReadAll(tavlo::rw::Stream& s) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto r = s.Read(buf, sizeof(buf));
    if (!r) {
      if (IsEOF(r.error())) return out;
      return tl::unexpected(r.error());
    }
    out.append(buf, *r);
  }
}

StreamPtr Command(Session& sess, const std::string& cmd) {
  auto s = sess.OpenStream();
  EXPECT_TRUE(s) << s.error().msg;
  if (!s) return nullptr;
  EXPECT_TRUE(rw::WriteString(**s, cmd));
  return *s;
}

std::string Call(Session& sess, const std::string& cmd) {
  auto s = Command(sess, cmd);
  if (!s) return "";
  auto r = rw::ReadStringAlt(*s);
  (void)s->Close();  // best effort
  return r ? *r : "error: " + r.error().msg;
}

// Echoes what arrives until the peer closes, then closes.
void EchoRest(Stream& s) {
  char buf[32768];
  for (;;) {
    auto r = s.Read(buf, sizeof(buf));
    if (!r || !s.Write(buf, *r)) break;
  }
  (void)s.Close();  // best effort
}

// Sends `up` bytes while the peer sends `down`; checks both by the digests the peer reports.
void XferCheck(Session& sess, size_t up, size_t down, uint32_t seed) {
  auto s = Command(sess, "xfer " + std::to_string(down));
  ASSERT_TRUE(s);
  std::string data = RandomBytes(up, seed);
  std::thread w([&] {
    EXPECT_TRUE(s->Write(data.data(), data.size()));
    (void)s->Close();  // best effort
  });
  auto got = ReadAll(*s);
  w.join();
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_EQ(got->size(), down + 72);
  std::string_view body(got->data(), down), tail(got->data() + down, 72);
  EXPECT_EQ(tail.substr(0, 32), Sha256(data)) << "upload changed on the way";
  EXPECT_EQ(tail.substr(32, 32), Sha256(body)) << "download changed on the way";
  EXPECT_EQ(Be64(tail.data() + 64), up);
}

std::string GoPeer() { return ZV_GO_PEER; }

// (a) A Go server; our session dials it with the agent's client settings.
class GoServer : public ::testing::Test {
 protected:
  void Start(Config cfg = AgentClientConfig()) {
    std::string fifo = dir_ / "out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    child_ = std::make_unique<zvtest::Child>(std::vector<std::string>{GoPeer(), "server"},
                                             std::map<std::string, std::string>{}, fifo);
    int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    out_ = std::make_unique<rw::FdStream>(fd);
    out_->SetReadDeadline(rw::Clock::now() + 30s);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      auto r = out_->Read(&c, 1);
      ASSERT_TRUE(r) << "peer output: " << line;
      line += c;
    }
    ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
    int port = std::stoi(line.substr(5));
    auto conn = rw::DialTCP("127.0.0.1", port, 5s);
    ASSERT_TRUE(conn) << conn.error().msg;
    auto s = Session::Client(std::shared_ptr<rw::FdStream>(std::move(*conn)), cfg);
    ASSERT_TRUE(s);
    sess_ = *s;
    // Streams the Go side opens: echo requests and reports.
    acceptor_ = std::thread([this] {
      for (;;) {
        auto s = sess_->AcceptStream();
        if (!s) return;
        auto cmd = rw::ReadStringAlt(**s);
        if (!cmd) continue;
        if (*cmd == "echo") {
          handlers_.emplace_back([st = *s] { EchoRest(*st); });
        } else {
          std::lock_guard g(mu_);
          reports_.push_back(*cmd);
          cv_.notify_all();
        }
      }
    });
  }
  std::string NextReport() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 30s, [&] { return !reports_.empty(); });
    if (reports_.empty()) return "";
    auto r = reports_.front();
    reports_.erase(reports_.begin());
    return r;
  }
  void TearDown() override {
    if (sess_) (void)sess_->Close();  // teardown
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : handlers_) t.join();
    if (child_) {
      int st = child_->Wait(30);
      std::string rest;
      if (out_) {
        out_->SetReadDeadline(rw::Clock::now() + 1s);
        rest = ReadAll(*out_).value_or("");
      }
      EXPECT_EQ(st, 0) << rest;
      EXPECT_EQ(rest.find("[ERR]"), std::string::npos) << rest;
    }
  }

  zvtest::TempDir dir_;
  std::unique_ptr<zvtest::Child> child_;
  std::unique_ptr<rw::FdStream> out_;
  std::shared_ptr<Session> sess_;
  std::thread acceptor_;
  std::vector<std::thread> handlers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
};

TEST_F(GoServer, LargeTransfersBothWaysAndStreamsFromTheServer) {
  Start();
  std::vector<std::thread> ts;
  for (uint32_t i = 0; i < 4; i++) {
    ts.emplace_back([&, i] { XferCheck(*sess_, (3 << 20) + i, (5 << 20) - i, i); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(Call(*sess_, "openback 3 1048576"), "ok");
}

TEST_F(GoServer, WindowExhaustionAndRecovery) {
  Start();
  // The Go side does not read yet: our writer stops at the initial window.
  auto hold = Command(*sess_, "hold");
  ASSERT_TRUE(hold);
  std::string piece(16384, 'h');
  hold->SetWriteDeadline(rw::Clock::now() + 300ms);
  size_t accepted = 4 + 4;  // the command frame ("hold") went first
  for (;;) {
    // Pieces end exactly at the window's edge, so that the blocked write sent nothing.
    size_t n = accepted == 8 ? piece.size() - 8 : piece.size();
    auto r = hold->Write(piece.data(), n);
    if (!r) {
      EXPECT_EQ(r.error().msg, "i/o deadline reached");
      break;
    }
    accepted += *r;
    ASSERT_LE(accepted, 2u << 20) << "writer never blocked";
  }
  EXPECT_EQ(accepted, 262144u);
  EXPECT_EQ(Call(*sess_, "release"), "ok");
  hold->SetWriteDeadline(rw::kNoDeadline);
  std::string rest(1 << 20, 'r');
  ASSERT_TRUE(hold->Write(rest.data(), rest.size()));
  ASSERT_TRUE(hold->Close());
  auto cnt = ReadAll(*hold);
  ASSERT_TRUE(cnt);
  ASSERT_EQ(cnt->size(), 8u);
  EXPECT_EQ(Be64(cnt->data()), 262144u - 8 + (1u << 20));

  // The other way: we do not read, the Go writer stops at our window and resumes.
  auto push = Command(*sess_, "push 1048576");
  ASSERT_TRUE(push);
  EXPECT_EQ(NextReport(), "held 262144 i/o deadline reached");
  auto all = ReadAll(*push);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1048576u);
  for (size_t i = 0; i < all->size(); i++) {
    ASSERT_EQ(static_cast<uint8_t>((*all)[i]), i % 251) << i;
  }
}

TEST_F(GoServer, KeepAliveAndPing) {
  Config cfg = AgentClientConfig();
  cfg.KeepAliveInterval = 50ms;
  Start(cfg);
  // Both sides ping every 50 ms while idle; neither may give up on the other.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(sess_->IsClosed());
  auto rtt = sess_->Ping();
  ASSERT_TRUE(rtt) << rtt.error().msg;
  EXPECT_EQ(Call(*sess_, "ping"), "ok");
}

TEST_F(GoServer, BacklogResetAndOurReset) {
  Start();
  auto pause = Command(*sess_, "pauseaccept");
  ASSERT_TRUE(pause);
  EXPECT_EQ(rw::ReadStringAlt(*pause).value_or(""), "ok");
  // The Go side accepts nothing now; its backlog holds 4 streams and resets the fifth.
  std::vector<StreamPtr> ss;
  for (int i = 0; i < 4; i++) ss.push_back(Command(*sess_, "echo"));
  auto fifth = sess_->OpenStream();
  ASSERT_TRUE(fifth);
  // The reset may overtake this write: then the write itself already fails.
  (void)rw::WriteString(**fifth, "echo");
  ss.push_back(*fifth);
  char ch;
  auto r = ss[4]->Read(&ch, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "connection reset");
  EXPECT_EQ(ss[4]->Write("x", 1).error().msg, "connection reset");
  ASSERT_TRUE(pause->Close());
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(ss[i]->Write("abc", 3));
    ASSERT_TRUE(ss[i]->Close());
    EXPECT_EQ(ReadAll(*ss[i]).value_or("?"), "abc");
  }

  // We reset a stream: the Go reader sees "connection reset".
  auto victim = Command(*sess_, "expectreset");
  ASSERT_TRUE(victim);
  // A reset that overtakes the command would leave the Go side without a reader.
  EXPECT_EQ(rw::ReadStringAlt(*victim).value_or(""), "ready");
  ASSERT_TRUE(victim->Write("partial", 7));
  ASSERT_TRUE(victim->Reset());
  EXPECT_EQ(Call(*sess_, "lastreset"), "connection reset");
}

TEST_F(GoServer, GoAwayStopsNewStreamsOnly) {
  Start();
  auto keep = Command(*sess_, "echo");
  ASSERT_TRUE(keep);
  EXPECT_EQ(Call(*sess_, "goaway"), "ok");
  auto r = sess_->OpenStream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "remote end is not accepting connections");
  ASSERT_TRUE(keep->Write("after", 5));
  ASSERT_TRUE(keep->Close());
  EXPECT_EQ(ReadAll(*keep).value_or("?"), "after");
}

// (b) A Go client against our server role with the library defaults.
TEST(GoClient, ScenarioAgainstOurServer) {
  zvtest::TempDir dir;
  auto ln = rw::FdListener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(ln);
  std::string out = dir / "out";
  zvtest::Child child({GoPeer(), "client", std::to_string((*ln)->Port())}, {}, out);
  auto conn = (*ln)->Accept();
  ASSERT_TRUE(conn);
  auto sess = *Session::Server(std::shared_ptr<rw::FdStream>(std::move(*conn)), DefaultConfig());
  std::vector<std::thread> handlers;
  std::mutex hmu;
  auto serve = [&](StreamPtr s) {
    auto cmd = rw::ReadStringAlt(*s);
    if (!cmd) return;
    std::istringstream in(*cmd);
    std::string op;
    in >> op;
    if (op == "echo") {
      EchoRest(*s);
      return;
    } else if (op == "xfer") {
      size_t n, up;
      in >> n >> up;
      std::string data = RandomBytes(n, static_cast<uint32_t>(n));
      std::string got(up, '\0');
      std::thread rd([&] { EXPECT_TRUE(rw::ReadFull(*s, got.data(), up)); });
      auto wr = s->Write(data.data(), data.size());
      EXPECT_TRUE(wr) << wr.error().msg;
      rd.join();
      std::string tail = Sha256(got) + Sha256(data) + Be64Bytes(got.size());
      (void)s->Write(tail.data(), tail.size());  // the Go side checks
    } else if (op == "openback") {
      int k;
      size_t n;
      in >> k >> n;
      std::string res = "ok";
      for (int i = 0; i < k; i++) {
        auto b = sess->OpenStream();
        if (!b) {
          res = b.error().msg;
          break;
        }
        std::string data = RandomBytes(n, i);
        (void)rw::WriteString(**b, "echo");  // the echo check fails
        std::thread w([&] {
          (void)(*b)->Write(data.data(), data.size());  // the echo check fails
          (void)(*b)->Close();  // the echo check fails
        });
        auto got = ReadAll(**b);
        w.join();
        if (!got || *got != data) res = "echo mismatch on stream " + std::to_string(i);
      }
      (void)rw::WriteString(*s, res);  // the Go side checks
    } else if (op == "ping") {
      auto r = sess->Ping();
      (void)rw::WriteString(*s, r ? "ok" : r.error().msg);  // the Go side checks
    } else if (op == "reset") {
      (void)s->Reset();  // the Go side checks
      return;
    } else if (op == "goaway") {
      auto r = sess->GoAway();
      (void)rw::WriteString(*s, r ? "ok" : r.error().msg);  // the Go side checks
    }
    (void)s->Close();  // the Go side checks
  };
  for (;;) {
    auto s = sess->AcceptStream();
    if (!s) break;  // the Go client closed the session
    std::lock_guard g(hmu);
    handlers.emplace_back(serve, *s);
  }
  for (auto& t : handlers) t.join();
  int st = child.Wait(60);
  std::string log = zvtest::ReadFile(out);
  EXPECT_EQ(st, 0) << log;
  EXPECT_NE(log.find("PASS"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ERR]"), std::string::npos) << log;
}

}  // namespace
}  // namespace zorvane::tavlo::yamux
