/*
 * Runs the routing, dialing and trigger code over real socket pairs, with the test playing the
 * remote side on one end. A four-byte indicator, the hash of a service name, picks the service:
 * the dialer writes it first, and the router reads it and passes the open connection to the
 * registered handler. The identity dialer opens with two framed objects instead. A peer learns
 * that a reply is complete, or that there is none, from the end of the stream. The last tests
 * cover log levels and the random source.
 */
#include "tavlo/mux/mux.h"

#include <sys/socket.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tavlo/apps/trigger/trigger.h"
#include "tavlo/logger/logger.h"
#include "tavlo/rand/rand.h"
#include "tavlo/rw/object.h"
#include "tavlo/rw/rw.h"

namespace {

using namespace zorvane;
using namespace zorvane::tavlo;

std::pair<mux::Conn, mux::Conn> Pipe() {
  int sv[2];
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns one.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  return {std::make_shared<rw::FdStream>(sv[0]), std::make_shared<rw::FdStream>(sv[1])};
}

// Everything the peer receives until the other end is closed.
std::string Drain(rw::Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Counts on Read reporting the end of the stream as an error; a successful count of zero would
    // keep the loop running.
    auto n = s.Read(buf, sizeof(buf));
    if (!n) return out;
    out.append(buf, *n);
  }
}

// Records the connections it is given (and leaves them open for the test).
struct Recorder : mux::Handler {
  std::vector<mux::Conn> got;
  Result<> Handle(mux::Conn c) override {
    got.push_back(std::move(c));
    return {};
  }
};

TEST(Indicator, WellKnownNames) {
  const std::pair<const char*, uint32_t> table[] = {
      {"agent", 3572546650u},       {"trigger", 1748130302u},  {"exec", 654755353u},
      {"login", 1116217653u},       {"deviceconfig", 4111545721u},
      {"register", 2272792485u},    {"state", 1269208885u},    {"serverlist", 1519143688u},
      {"forward", 2646642240u},     {"session", 1060827628u}};
  for (const auto& [name, v] : table) EXPECT_EQ(mux::HashIndicator(name), v) << name;
  // Big-endian on the wire: 1748130302 is 0x683259fe.
  EXPECT_EQ(rw::Uint32ToBytes(mux::HashIndicator("trigger")), std::string("\x68\x32\x59\xfe", 4));
  EXPECT_EQ(mux::INDICATOR_FORWARD, 2646642240u);
  EXPECT_EQ(mux::INDICATOR_SESSION, 1060827628u);
  EXPECT_EQ(apps::trigger::INDICATOR_TRIGGER, 1748130302u);
}

TEST(Routing, ByIndicatorUnknownClosedSilentlyShortStreamFails) {
  mux::uint32MuxHandler mux;
  auto rec = std::make_shared<Recorder>();
  mux.Register(apps::trigger::INDICATOR_TRIGGER, rec);

  {
    auto [a, b] = Pipe();
    ASSERT_TRUE(b->Write("\x68\x32\x59\xfe" "rest", 8));
    // Handle must take exactly four bytes off the stream; anything it read ahead would be missing
    // for the handler's read below.
    ASSERT_TRUE(mux.Handle(a));
    ASSERT_EQ(rec->got.size(), 1u);
    char buf[4];
    ASSERT_TRUE(rw::ReadFull(*rec->got[0], buf, 4));  // the handler reads on after the indicator
    EXPECT_EQ(std::string(buf, 4), "rest");
  }
  {
    auto [a, b] = Pipe();
    ASSERT_TRUE(rw::WriteUint32(*b, mux::HashIndicator("nobody")));
    EXPECT_TRUE(mux.Handle(a));
    EXPECT_EQ(Drain(*b), "");  // closed, nothing written back
  }
  {
    auto [a, b] = Pipe();
    // Two of four bytes, and then only the write side is shut, so the router meets the end in
    // mid-indicator while b can still read whatever comes back.
    ASSERT_TRUE(b->Write("\x68\x32", 2));
    ::shutdown(static_cast<rw::FdStream&>(*b).fd(), SHUT_WR);
    auto r = mux.Handle(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, kUnexpectedEOFText);
    EXPECT_EQ(Drain(*b), "");
    EXPECT_EQ(rec->got.size(), 1u);
  }
}

// A connection that never names its service is closed after the limit; one that does may
// then take its time.
TEST(Routing, IndicatorTimeoutEndsOnlySilentConnections) {
  using namespace std::chrono_literals;
  mux::uint32MuxHandler mux;
  mux.SetIndicatorTimeout(200ms);
  auto rec = std::make_shared<Recorder>();
  mux.Register(apps::trigger::INDICATOR_TRIGGER, rec);
  {
    auto [a, b] = Pipe();
    mux::Conn conn = a;
    auto handled = std::async(std::launch::async, [&mux, conn] { return mux.Handle(conn); });
    const bool ended = handled.wait_for(20s) == std::future_status::ready;
    // The future from std::async waits for its task when destroyed, so leaving through the ASSERT
    // with Handle still blocked would hang the test.
    if (!ended) (void)b->Close();  // lets a router without the limit return
    ASSERT_TRUE(ended);
    auto r = handled.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(rw::IsTimeout(r.error())) << r.error().msg;
    EXPECT_EQ(Drain(*b), "");
  }
  {
    auto [a, b] = Pipe();
    ASSERT_TRUE(rw::WriteUint32(*b, apps::trigger::INDICATOR_TRIGGER));
    ASSERT_TRUE(mux.Handle(a));
    // Twice the 200 ms limit, so a deadline left on the connection after routing would have run
    // out by the read below.
    std::this_thread::sleep_for(400ms);  // past the limit
    ASSERT_TRUE(b->Write("late", 4));
    char buf[4];
    ASSERT_TRUE(rw::ReadFull(*rec->got.back(), buf, 4));
    EXPECT_EQ(std::string(buf, 4), "late");
  }
}

TEST(Routing, RegisterQueryReplace) {
  mux::uint32MuxHandler mux;
  auto h1 = std::make_shared<Recorder>();
  auto h2 = std::make_shared<Recorder>();
  EXPECT_EQ(mux.Query(1), nullptr);
  mux.Register(1, h1);
  EXPECT_EQ(mux.Query(1), h1);
  mux.Register(1, nullptr);
  EXPECT_EQ(mux.Query(1), nullptr);

  // No entry: only an unconditional replace stores.
  EXPECT_FALSE(mux.Replace(1, h1, h2));
  EXPECT_EQ(mux.Query(1), nullptr);
  // A null old value means that no entry is expected. With null as the new value too, the call
  // succeeds and still stores nothing.
  EXPECT_TRUE(mux.Replace(1, nullptr, nullptr));
  EXPECT_EQ(mux.Query(1), nullptr);
  EXPECT_TRUE(mux.Replace(1, nullptr, h1));
  EXPECT_EQ(mux.Query(1), h1);
  // Entry present: swapped only when it is the expected one.
  EXPECT_FALSE(mux.Replace(1, h2, h2));
  // Null is no wildcard: once h1 is stored, expecting nothing fails and leaves h1 in place.
  EXPECT_FALSE(mux.Replace(1, nullptr, h2));
  EXPECT_EQ(mux.Query(1), h1);
  EXPECT_TRUE(mux.Replace(1, h1, h2));
  EXPECT_EQ(mux.Query(1), h2);
  EXPECT_TRUE(mux.Replace(1, h2, nullptr));
  EXPECT_EQ(mux.Query(1), nullptr);
}

TEST(Dialers, IndicatorFirstAndErrorsPassThrough) {
  auto [a, b] = Pipe();
  auto fd = std::make_shared<mux::funcDialer>([a = a]() -> Result<mux::Conn> { return a; });
  mux::uint32MuxDialer d(mux::HashIndicator("exec"), fd);
  auto c = d.Dial();
  ASSERT_TRUE(c);
  EXPECT_EQ((*c).get(), a.get());
  char buf[4];
  ASSERT_TRUE(rw::ReadFull(*b, buf, 4));
  EXPECT_EQ(std::string(buf, 4), std::string("\x27\x06\xc6\x19", 4));

  mux::uint32MuxDialer failing(1, std::make_shared<mux::funcDialer>([]() -> Result<mux::Conn> {
                            return Err("connection refused");
                          }));
  EXPECT_EQ(failing.Dial().error().msg, "connection refused");

  // A connection that cannot take the indicator is closed and the error returned.
  auto [x, y] = Pipe();
  (void)x->Close();
  mux::uint32MuxDialer closed(1, std::make_shared<mux::funcDialer>([x = x]() -> Result<mux::Conn> { return x; }));
  EXPECT_FALSE(closed.Dial());
}

TEST(Identity, TokenAndChecks) {
  auto id = mux::NewAgentIdentity("box123");
  EXPECT_EQ(id.Name, "agent@box123");
  // A 32-byte SHA-256 digest in base64 takes ten groups of four characters for 30 bytes, then
  // three characters and one '=' for the last two: 44.
  EXPECT_EQ(id.Token.size(), 44u);
  EXPECT_EQ(id.Token.back(), '=');
  EXPECT_TRUE(std::regex_match(id.Token, std::regex("[A-Za-z0-9+/]{43}=")));
  EXPECT_TRUE(id.IsAgent());
  EXPECT_TRUE(id.IsValidAgent());
  EXPECT_NE(mux::NewAgentIdentity("box124").Token, id.Token);

  mux::Identity forged = id;
  // Picks a letter sure to differ from the present one, since the first character may already be
  // A.
  forged.Token[0] = forged.Token[0] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(forged.IsValidAgent());
  EXPECT_FALSE((mux::Identity{"box123", id.Token}).IsAgent());
  // Known digest: SHA-256 of the empty text.
  EXPECT_EQ(mux::IdentityEncode(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(Identity, DialerWritesTwoObjectFramesFirst) {
  auto [a, b] = Pipe();
  auto d = mux::NewIdentityDialer(
      "box9", std::make_shared<mux::funcDialer>([a = a]() -> Result<mux::Conn> { return a; }),
      {{"version", "1.0"}, {"os", "linux"}});
  auto c = d->Dial();
  ASSERT_TRUE(c);
  (void)(*c)->Write("X", 1);  // the session starts right after the two frames

  auto f1 = rw::ReadBytesAlt(*b);
  ASSERT_TRUE(f1 && *f1);
  std::string id_bytes((*f1)->begin(), (*f1)->end());
  EXPECT_EQ(id_bytes.substr(0, 6), "\x82\xa4Name");  // map of two: Name, then Token
  auto id = DecodeMsgpack<mux::Identity>(id_bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Name, "agent@box9");
  EXPECT_TRUE(id->IsValidAgent());
  std::map<std::string, std::string> md;
  ASSERT_TRUE(rw::ReadMsgpackObject(*b, md));
  EXPECT_EQ(md, (std::map<std::string, std::string>{{"version", "1.0"}, {"os", "linux"}}));
  char x;
  // Finding X next shows that the frame reads stopped at their declared lengths and that nothing
  // else was sent in between.
  ASSERT_TRUE(rw::ReadFull(*b, &x, 1));
  EXPECT_EQ(x, 'X');
}

// A trigger conversation from the server's side: method name, request, reply.
std::string Converse(mux::Handler& h, const std::string& method, const apps::trigger::triggerReq& req) {
  auto [a, b] = Pipe();
  // The handler needs its own thread because the two ends wait for each other. The local a still
  // holds the socket, so Drain returns only once the handler closes the connection itself;
  // dropping its reference is not enough. The join before returning keeps h valid for the thread.
  std::thread t([&h, a = a] { (void)h.Handle(a); });
  EXPECT_TRUE(rw::WriteString(*b, method));
  (void)rw::WriteObject(*b, req);  // fails when the handler has hung up already
  std::string reply = Drain(*b);
  t.join();
  return reply;
}

TEST(Trigger, SyncReplyAndErrors) {
  auto h = apps::trigger::NewTriggerHandler([](const std::string& in) -> Result<std::string> {
    if (in == "bad") return Err("unknown command");
    return "did " + in;
  });
  apps::trigger::triggerRes res;
  const std::string reply1 = Converse(*h, "Trigger", {"sync", false});
  rw::BufferReader r1(reply1);
  ASSERT_TRUE(rw::ReadMsgpackObject(r1, res));
  EXPECT_EQ(res.Output, "did sync");
  EXPECT_EQ(res.Error, "");

  const std::string reply2 = Converse(*h, "Trigger", {"bad", false});
  rw::BufferReader r2(reply2);
  ASSERT_TRUE(rw::ReadMsgpackObject(r2, res));
  // res still held "did sync" from the first call, so this also shows that an empty field
  // overwrites the old value.
  EXPECT_EQ(res.Output, "");
  EXPECT_EQ(res.Error, "unknown command");

  EXPECT_EQ(Converse(*h, "trigger", {"sync", false}), "");  // wrong case: closed, no reply
}

TEST(Trigger, AsyncAnsweredBeforeTheFunctionFinishes) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::string> ran;
  auto h = apps::trigger::NewTriggerHandler([&](const std::string& in) -> Result<std::string> {
    // Blocks until the test has its reply. If the handler waited for the function before closing,
    // Converse would never return and release would never be set.
    released.wait();
    ran.set_value(in);
    return "ignored";
  });
  std::string reply = Converse(*h, "Trigger", {"reconnect", true});
  rw::BufferReader r(reply);
  // Filled beforehand so that empty results prove the reply set them.
  apps::trigger::triggerRes res{"x", "y"};
  ASSERT_TRUE(rw::ReadMsgpackObject(r, res));
  EXPECT_EQ(res.Output, "");
  EXPECT_EQ(res.Error, "");
  release.set_value();
  // Waiting here also keeps the promises, captured by reference, alive until the function has
  // passed on its input.
  EXPECT_EQ(ran.get_future().get(), "reconnect");
}

TEST(Logger, LevelWords) {
  // Mixed case is not recognised: "Info" falls back to 2, as do numbers outside 1 to 6, the empty
  // text and unknown words.
  const std::pair<const char*, int> cases[] = {
      {"1", 1}, {"6", 6}, {"verbose", 1}, {"VERBOSE", 1}, {"debug", 2}, {"info", 3},
      {"INFO", 3}, {"warn", 4}, {"WARNING", 4}, {"error", 5}, {"fatal", 6}, {"FATAL", 6},
      {"Info", 2}, {"7", 2}, {"0", 2}, {"", 2}, {"trace", 2}};
  for (const auto& [s, l] : cases) EXPECT_EQ(logger::ParseLevel(s), l) << s;
}

struct Lines {
  std::vector<std::string> v;
  logger::LineWriter W() {
    // Copies the view into a string, as the text need not outlive the call. The writer captures
    // this, so the Lines object must outlive its loggers and stay where it is.
    return [this](std::string_view l) { v.emplace_back(l); };
  }
};

TEST(Logger, EnvLevelIsCachedPerTag) {
  Lines out;
  ::setenv("LOG_LEVEL", "Info", 1);  // unrecognised: debug and higher
  auto l = logger::NewLogger("tag-info", out.W());
  l->LogV("hidden {}", 1);
  l->LogD("shown {}", 2);
  ASSERT_EQ(out.v.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      out.v[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{6} D \[tag-info\] shown 2\n)")))
      << out.v[0];

  ::setenv("LOG_LEVEL", "error", 1);
  l->LogI("still shown");  // the tag keeps the level it first read
  auto fresh = logger::NewLogger("tag-error", out.W());
  fresh->LogW("hidden");
  fresh->LogE("err");
  ::unsetenv("LOG_LEVEL");
  auto deflt = logger::NewLogger("tag-default", out.W());
  deflt->LogV("hidden");
  deflt->LogD("dbg");
  logger::NewLogger("", out.W())->LogE("nameless writes nothing");
  // Four lines: shown 2, still shown, err and dbg. The logger with an empty tag adds none, even at
  // error level.
  ASSERT_EQ(out.v.size(), 4u);
  EXPECT_NE(out.v[1].find("I [tag-info] still shown"), std::string::npos);
  EXPECT_NE(out.v[2].find("E [tag-error] err"), std::string::npos);
  EXPECT_NE(out.v[3].find("D [tag-default] dbg"), std::string::npos);
}

TEST(Logger, FatalEndsTheProcess) {
  // The death test runs the statement in a child process and matches its stderr, so the default
  // writer must have written there before the exit with code 1.
  EXPECT_EXIT(logger::NewLogger("tag-fatal")->LogF("bye {}", 1), ::testing::ExitedWithCode(1),
              "F \\[tag-fatal\\] bye 1");
}

TEST(Rand, SeededFromTheSystemSource) {
  std::set<int64_t> seeds;
  for (int i = 0; i < 4; ++i) seeds.insert(rand::CryptoSeed());
  // A constant seed would shrink the set to one; a chance clash among four 64-bit values is
  // negligible.
  EXPECT_EQ(seeds.size(), 4u);
  auto r = rand::NewRand();
  for (int i = 0; i < 1000; ++i) {
    int64_t v = r->Int63n(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
  }
}

}  // namespace
