// The clients of the server's services over a real session to the test management server,
// and the bytes of one call on a plain socket.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/codec.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/register/register.h"
#include "rpc/serverlist/serverlist.h"
#include "rpc/state/state.h"
#include "support/mgmt_peer.h"
#include "tavlo/daemon.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using testpeer::MgmtPeer;
using testpeer::Request;
namespace dc = rpc::deviceconfig;

// An agent with no local socket, connected to peer_. A test makes a client with DialerOf, replaces
// answers with peer_.On where it needs special ones, and reads what the server received from
// peer_.Requests.
class InvokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = tavlo::NewAgent("test", "box1", nullptr, peer_.Dialer());
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(peer_.WaitSession(10s));
    // The server may see the session before the agent has stored its own end, and the clients dial
    // through the latter. Waits at most 500 times 10ms, about 5 seconds.
    for (int i = 0; i < 500 && !agent_->Session(); ++i) std::this_thread::sleep_for(10ms);
  }
  void TearDown() override { (void)agent_->Stop(); }
  std::shared_ptr<tavlo::mux::Dialer> DialerOf(const char* service) {
    // The server finds a service by the hash of its name, so the name given here must be the one
    // peer_ knows it by.
    return agent_->NewServerDialer(tavlo::mux::HashIndicator(service));
  }

  MgmtPeer peer_;
  std::shared_ptr<tavlo::Agent> agent_;
};

config::DeviceConfig Device(const std::string& id) {
  config::DeviceConfig c;
  c.ID = id;
  c.Class = "box";
  c.Vendor = "acme";
  c.Extras = {{"region", "eu"}};
  return c;
}

TEST_F(InvokerTest, ContentErrorsAndDecoding) {
  dc::Invoker inv(DialerOf("deviceconfig"));
  peer_.SetConfig(Device("box1"));
  auto got = inv.Get("box1");
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(*got, Device("box1"));

  // A reply with an error is not decoded, even when its content is not JSON.
  peer_.On("deviceconfig", "Content", [](const Request&) {
    dc::contentRes r;
    r.Res.Error = "no such device";
    r.Content = "{not json";
    return std::vector<std::string>{MgmtPeer::Encode(r)};
  });
  auto e = inv.Get("box1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "remote error: no such device");

  peer_.On("deviceconfig", "Content", [](const Request&) {
    dc::contentRes r;
    r.Content = "{not json";
    return std::vector<std::string>{MgmtPeer::Encode(r)};
  });
  auto bad = inv.Get("box1");
  ASSERT_FALSE(bad);
  // The server reported nothing, so the error is the client's own decoding error and must not
  // carry the "remote error" prefix.
  EXPECT_EQ(bad.error().msg.find("remote error"), std::string::npos);

  // A stream closed without a reply is the framing error.
  peer_.On("deviceconfig", "Content", [](const Request&) { return std::vector<std::string>{}; });
  auto eof = inv.Content("box1");
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().msg, "EOF");
}

TEST_F(InvokerTest, TagsAndUpdate) {
  dc::Invoker inv(DialerOf("deviceconfig"));
  ASSERT_TRUE(inv.SetTag("box1", "room", "7"));
  ASSERT_TRUE(inv.Update(Device("box2")));
  EXPECT_EQ(peer_.Tags("box1"), (std::map<std::string, std::string>{{"room", "7"}}));
  auto tags = peer_.Tags("box2");
  // Update did more than store the configuration: it also set two tags for the device.
  EXPECT_EQ(tags.size(), 2u);
  auto applied = inv.Get("box2");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->Vendor, "acme");
  std::vector<std::string> methods;
  for (const auto& r : peer_.Requests()) methods.push_back(r.method);
  // The first SetTag is the direct call. Update sends Apply and then its two SetTag calls, and Get
  // is the Content request at the end.
  EXPECT_EQ(methods, (std::vector<std::string>{"SetTag", "Apply", "SetTag", "SetTag", "Content"}));
}

TEST_F(InvokerTest, RegisterAcceptsOnlyOnceAndKeepsTheStream) {
  rpc::reg::Invoker inv(DialerOf("register"));
  peer_.SetConfig(Device("box1"));
  auto first = inv.MustRegister("box1", "sup", "arm64", "box", "1.0", "linux");
  ASSERT_TRUE(first) << first.error().msg;
  // The result is an optional inside a result: the call can succeed with no configuration to
  // return. Here one was stored beforehand, so it comes back with the registration.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->Vendor, "acme");
  // This refusal is final. The client returns it at once, unlike a session that is not ready or a
  // timeout, after which it tries again.
  auto again = inv.MustRegister("box1", "sup", "arm64", "box", "1.0", "linux");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "device already registered");

  auto req = peer_.Requests().front();
  ASSERT_TRUE(req.body);
  // The record is opened by hand because decoding into a struct would hide the order of its keys.
  // The map points into h, which must outlive it.
  auto h = msgpack::unpack(req.body->data(), req.body->size());
  const auto& m = h.get().via.map;
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < m.size; ++i) keys.push_back(m.ptr[i].key.as<std::string>());
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "SupplierID", "Os", "Arch", "Class", "Version"}));
  // MustRegister takes the architecture third and the system last, while the record has Os before
  // Arch. Checking both values catches a swap of the two strings.
  EXPECT_EQ(m.ptr[2].val.as<std::string>(), "linux");
  EXPECT_EQ(m.ptr[3].val.as<std::string>(), "arm64");
}

TEST(RegisterRetry, DialsAgainUntilTheSessionIsReady) {
  MgmtPeer peer;
  auto agent = tavlo::NewAgent("test", "box9", nullptr, peer.Dialer());
  // Made before the agent is started; it is first used on the third dial, when the session exists.
  auto real = agent->NewServerDialer(tavlo::mux::HashIndicator("register"));
  int fails = 2;
  // The first two dials fail as if there were no session yet, and the third goes to the real one.
  auto dialer = std::make_shared<tavlo::mux::funcDialer>([&]() -> Result<tavlo::mux::Conn> {
    if (fails > 0) {
      --fails;
      return tl::unexpected(tavlo::mux::ErrSessionNotReady());
    }
    return real->Dial();
  });
  rpc::reg::Invoker inv(dialer);
  std::vector<std::chrono::milliseconds> sleeps;
  auto clock = std::make_shared<FakeClock>();
  inv.clock = clock;
  // Runs at each wait on the fake clock, so the pauses take no real time. The session is brought
  // up inside the second pause, which guarantees that it is ready when the third dial comes.
  clock->AdvanceOnWait([&](Clock::duration d) {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    if (sleeps.size() == 2) {
      ASSERT_TRUE(agent->Start());
      ASSERT_TRUE(peer.WaitSession(10s));
      for (int i = 0; i < 500 && !agent->Session(); ++i) std::this_thread::sleep_for(10ms);
    }
  });
  auto r = inv.MustRegister("box9", "s", "arm64", "box", "1", "linux");
  ASSERT_TRUE(r) << r.error().msg;
  // No configuration was set for box9, so the registration succeeds with an empty optional.
  EXPECT_FALSE(r->has_value());
  // One pause per failed dial, both of the same length: the delay does not grow.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{5000ms, 5000ms}));
  (void)agent->Stop();
}

// A stop ends the dialing and the pause between dials at once, whatever the pause's length.
TEST(RegisterRetry, StopEndsThePauseBetweenDials) {
  std::atomic<int> dials{0};
  auto dialer = std::make_shared<tavlo::mux::funcDialer>([&]() -> Result<tavlo::mux::Conn> {
    ++dials;
    return tl::unexpected(tavlo::mux::ErrSessionNotReady());
  });
  rpc::reg::Invoker inv(dialer);
  inv.clock = std::make_shared<FakeClock>();  // never moves: only the stop ends the pause
  std::stop_source stop;
  inv.stop = stop.get_token();
  // Runs on its own thread, since the call would block the test until the stop it has yet to
  // request.
  auto r = std::async(std::launch::async, [&] { return inv.MustRegister("box9", "s", "arm64", "box", "1", "linux"); });
  // Waits for the first dial, so that the stop comes after an attempt has been made and not before
  // the client has started.
  for (int i = 0; i < 500 && dials.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(dials.load(), 1);
  stop.request_stop();
  ASSERT_EQ(r.wait_for(20s), std::future_status::ready);
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().msg, "context canceled");
  // The stop did not merely cut the pause short: no further dial followed it.
  EXPECT_EQ(dials.load(), 1);
}

TEST_F(InvokerTest, StateAndServerList) {
  rpc::state::Invoker st(DialerOf("state"));
  ASSERT_TRUE(st.SetState("box1", "web", "{\"type\":\"success\"}"));
  EXPECT_EQ(peer_.States("box1").at("web"), "{\"type\":\"success\"}");

  config::ConfigResult cr;
  cr.Name = "web";
  cr.Type = "changed";
  cr.Time = Time{1700000000, 5, 0};
  // The result is captured by value, so the handler does not depend on this function's local
  // variable.
  peer_.On("state", "QueryStates", [cr](const Request&) {
    rpc::state::queryStatesRes r;
    r.Results["web"] = cr;
    return std::vector<std::string>{MgmtPeer::Encode(r)};
  });
  auto all = st.QueryStates("box1");
  ASSERT_TRUE(all) << all.error().msg;
  ASSERT_EQ(all->count("web"), 1u);
  EXPECT_EQ(all->at("web").Type, "changed");
  EXPECT_EQ(all->at("web").Time.sec, 1700000000);

  // A plain status record is enough for DelState, and an error inside it fails the call although
  // the exchange itself went well.
  peer_.On("state", "DelState", [](const Request&) {
    return std::vector<std::string>{MgmtPeer::Encode(rpc::ServerRes{"locked"})};
  });
  auto del = st.DelState("box1", "web");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().msg, "remote error: locked");

  rpc::serverlist::Invoker sl(DialerOf("serverlist"));
  peer_.SetServerList({{1, "10.0.0.1", 7070}, {2, "10.0.0.2", 7071}});
  auto list = sl.List();
  ASSERT_TRUE(list) << list.error().msg;
  ASSERT_EQ(list->size(), 2u);
  // The list keeps the server's order; the second entry is checked so that a mix-up between
  // records would show.
  EXPECT_EQ((*list)[1].IP, "10.0.0.2");
  EXPECT_EQ((*list)[1].Port, 7071);
  EXPECT_TRUE(sl.Ping());
}

// A server that takes a call and never answers: the call fails with a timeout instead of
// holding its caller, and the registration asks again.
TEST_F(InvokerTest, ASilentServerFailsTheCallInsteadOfHoldingIt) {
  std::promise<void> release;
  // Shared, because several handlers wait for the same release.
  std::shared_future<void> released = release.get_future().share();
  auto hold = [released](const Request&) {
    // The 60s limit is far longer than the clients' 300ms, and it keeps a handler from waiting
    // forever should the release not come.
    released.wait_for(60s);
    return std::vector<std::string>{};
  };
  peer_.On("state", "SetState", hold);
  peer_.On("deviceconfig", "Content", hold);
  std::atomic<int> registers{0};
  peer_.On("register", "REGISTER", [&, released](const Request&) {
    // Only the first registration is held. The next one is answered at once, so the client
    // succeeds by asking again.
    if (registers++ == 0) released.wait_for(60s);
    return std::vector<std::string>{MgmtPeer::Encode(rpc::reg::registerRes{Device("box1"), ""})};
  });

  rpc::state::Invoker st(DialerOf("state"), 300ms);
  dc::Invoker cfg(DialerOf("deviceconfig"), 300ms);
  rpc::reg::Invoker reg(DialerOf("register"), 300ms);
  // Shortens the pause before the second attempt, which would otherwise make up most of the test's
  // time.
  reg.retry_delay = 10ms;
  auto set = std::async(std::launch::async, [&] { return st.SetState("box1", "web", "{}"); });
  auto get = std::async(std::launch::async, [&] { return cfg.Get("box1"); });
  auto registered = std::async(std::launch::async, [&] {
    return reg.MustRegister("box1", "sup", "arm64", "box", "1.0", "linux");
  });
  // Evaluated before the release, so a call that ended only because the server finally answered
  // would not count.
  const bool all_ended = set.wait_for(20s) == std::future_status::ready &&
                         get.wait_for(20s) == std::future_status::ready &&
                         registered.wait_for(20s) == std::future_status::ready;
  // Must come before the first assertion. A failed one leaves the function, and the destructors of
  // the futures then wait for their calls, which could still be stuck on a held handler.
  release.set_value();
  ASSERT_TRUE(all_ended);
  auto s = set.get();
  ASSERT_FALSE(s);
  EXPECT_TRUE(tavlo::rw::IsTimeout(s.error())) << s.error().msg;
  auto g = get.get();
  ASSERT_FALSE(g);
  EXPECT_TRUE(tavlo::rw::IsTimeout(g.error())) << g.error().msg;
  auto r = registered.get();
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Vendor, "acme");
  // One request that timed out and one that was answered.
  EXPECT_EQ(registers.load(), 2);
}

TEST_F(InvokerTest, StreamingMethods) {
  dc::Invoker inv(DialerOf("deviceconfig"));
  auto exec_frame = [](const std::string& type, const std::string& err) {
    rpc::ExecRet r;
    r.Type = type;
    r.Res.Error = err;
    return MgmtPeer::Encode(r);
  };
  struct Case {
    std::vector<std::string> frames;
    std::string error;  // "" for success
    size_t delivered;
  };
  // An error in an exec_step frame is passed on and the call continues to exec_end. An error in
  // exec_result ends the call with that error: two frames are delivered and the third is not. A
  // stream that ends without exec_end gives "EOF".
  const Case cases[] = {
      {{exec_frame("exec_step", "x"), exec_frame("exec_step", ""), exec_frame("exec_end", "")}, "", 3},
      {{exec_frame("exec_step", "x"), exec_frame("exec_result", "x"), exec_frame("exec_end", "")}, "x", 2},
      {{exec_frame("exec_step", "")}, "EOF", 1},
  };
  for (const auto& c : cases) {
    peer_.On("deviceconfig", "ListAndExec", [&](const Request&) { return c.frames; });
    // Holds more than the three frames of the longest case. The queue is read only after the call,
    // so a smaller one would block it.
    Queue<rpc::ExecRet> q(8);
    dc::listAndExecReq req;
    req.Action.Name = "reboot";
    auto r = inv.ListAndExec(req, q, {});
    EXPECT_EQ(r ? "" : r.error().msg, c.error);
    size_t n = 0;
    while (q.TryRecv()) ++n;
    // The frame that carries the fatal error is queued before the call returns, so it is counted
    // as well.
    EXPECT_EQ(n, c.delivered);
  }

  // The request is flat: filter, action and workers at the top level.
  auto last = peer_.Requests().back();
  auto h = msgpack::unpack(last.body->data(), last.body->size());
  // Nesting the filter or the action under a key of its own would give a smaller top-level map.
  EXPECT_EQ(h.get().via.map.size, 10u);

  // A full queue and a cancellation end the call.
  peer_.On("deviceconfig", "SelectTags", [](const Request&) {
    rpc::SelectRet r;
    r.Type = "select_item";
    return std::vector<std::string>(4, MgmtPeer::Encode(r));
  });
  // Room for one of the four items and nobody reading: the second one has to wait for space, and
  // the stop must end that wait.
  Queue<rpc::SelectRet> small(1);
  std::stop_source cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.request_stop();
  });
  auto r = inv.SelectTags({}, small, cancel.get_token());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");

  // A stop also ends a read that waits for a server that does not answer.
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  peer_.On("deviceconfig", "SelectTags", [answered](const Request&) {
    answered.wait();
    return std::vector<std::string>{};
  });
  // Has room to spare, so the call can wait only on the read and not on the queue.
  Queue<rpc::SelectRet> roomy(8);
  std::stop_source stop_read;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop_read.request_stop();
  });
  auto silent = std::async(std::launch::async, [&] { return inv.SelectTags({}, roomy, stop_read.get_token()); });
  const bool ended = silent.wait_for(30s) == std::future_status::ready;
  // Lets the server's handler go before anything is asserted. It waits without a limit, and the
  // future's destructor would wait for the call if that had not ended.
  answer.set_value();
  // A thread that is still joinable when destroyed terminates the process, so the join also
  // precedes the assertions.
  stopper.join();
  ASSERT_TRUE(ended) << "the read outlived the stop";
  auto rs = silent.get();
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().msg, "context canceled");

  peer_.On("deviceconfig", "Select", [](const Request&) {
    dc::selectRes a, b;
    a.Names = {"x", "y"};
    b.Names = {"z"};
    return std::vector<std::string>{MgmtPeer::Encode(a), MgmtPeer::Encode(b)};
  });
  auto names = inv.Select({});
  ASSERT_TRUE(names);
  // The names of both replies are joined in the order they came, until the server closes the
  // stream.
  EXPECT_EQ(*names, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(UpdateManyRequest, NestsTheFilter) {
  dc::updateManyReq req;
  req.Setter.Tags = {{"k", "v", "eq"}};
  req.Filter.Tags = {{"a", "b", "ne"}};
  auto bytes = EncodeMsgpack(req);
  ASSERT_TRUE(bytes);
  auto h = msgpack::unpack(bytes->data(), bytes->size());
  const auto& m = h.get().via.map;
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < m.size; ++i) keys.push_back(m.ptr[i].key.as<std::string>());
  // The setter's fields lie at the top level, while the filter is one entry under its own key.
  // Both have Tags, so a flat record would hold that key twice.
  EXPECT_EQ(keys, (std::vector<std::string>{"Tags", "Config", "DesiredVersion", "Extras",
                                            "ConfigExtras", "CommonFilterParams"}));
  EXPECT_EQ(m.ptr[5].val.type, msgpack::type::MAP);
  // The empty-record set is an empty map per key.
  rpc::CommonFilterParams f;
  f.NilRet["x"] = {};
  auto fb = EncodeMsgpack(f);
  auto back = DecodeMsgpack<rpc::CommonFilterParams>(*fb);
  ASSERT_TRUE(back);
  // A key with nothing behind it must survive encoding and decoding, since its presence is the
  // information.
  EXPECT_EQ(back->NilRet.count("x"), 1u);
}

// The state report as bytes on the stream.
TEST(StateBytes, SetStateCallOnTheWire) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto ours = std::make_shared<tavlo::rw::FdStream>(sv[0]);
  tavlo::rw::FdStream theirs(sv[1]);
  auto raw = std::make_shared<tavlo::mux::funcDialer>(
      [ours]() -> Result<tavlo::mux::Conn> { return tavlo::mux::Conn(ours); });
  // Writes the service's indicator in front of the call, as a dial through a session would, so the
  // bytes below start with it.
  rpc::state::Invoker inv(std::make_shared<tavlo::mux::uint32MuxDialer>(rpc::state::INDICATOR, raw));
  std::string seen;
  std::thread server([&] {
    char buf[4096];
    // Indicator, method frame and request frame come in one write.
    for (;;) {
      if (seen.size() >= 20) {
        uint32_t len = 0;
        // The request's length is the big-endian number in bytes 16 to 19, after 4 bytes of
        // indicator, 4 of method length and 8 of "SetState". Here it is 28, so the loop ends at 48
        // bytes.
        for (int i = 16; i < 20; ++i) len = len << 8 | static_cast<uint8_t>(seen[i]);
        if (seen.size() >= 20 + len) break;
      }
      // A stream socket may deliver the call in pieces, so reading goes on until the announced
      // length is there. The reply is sent only then.
      auto n = theirs.Read(buf, sizeof buf);
      if (!n) return;
      seen.append(buf, *n);
    }
    (void)tavlo::rw::WriteObject(theirs, rpc::ServerRes{});
  });
  ASSERT_TRUE(inv.SetState("box1", "web", "{}"));
  // The server thread fills the string, so it may be read here only after the join.
  server.join();
  // The length is given because the literal contains zero bytes, at which a plain C string would
  // end.
  const std::string head("\x4b\xa6\x97\x35\x00\x00\x00\x08SetState", 16);
  ASSERT_GE(seen.size(), head.size());
  EXPECT_EQ(seen.substr(0, 16), head);
  // Starts at the length and not at the record, because the reader expects a whole frame.
  auto body = tavlo::rw::BufferReader(std::string_view(seen).substr(16));
  rpc::state::setStateReq got;
  ASSERT_TRUE(tavlo::rw::ReadMsgpackObject(body, got));
  EXPECT_EQ(got.Name, "box1");
  EXPECT_EQ(got.Key, "web");
  EXPECT_EQ(got.Value, "{}");
  // 0x83 opens a map of three entries, and 0xa0 plus the length opens a short string. "box1" is a
  // separate literal because its 'b' is a hex digit and would be read as part of the escape before
  // it.
  const std::string expect_map = std::string("\x83\xa4Name\xa4") + "box1" + "\xa3Key\xa3web\xa5Value\xa2{}";
  EXPECT_EQ(seen.substr(20), expect_map);
}

}  // namespace
}  // namespace zorvane
