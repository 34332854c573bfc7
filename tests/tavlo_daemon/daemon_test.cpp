#include "tavlo/daemon.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "support/testutil.h"
#include "tavlo/apps/trigger/trigger.h"
#include "tavlo/rw/object.h"
#include "tavlo/rw/rw.h"

namespace {

using namespace zorvane;
using namespace zorvane::tavlo;
using namespace std::chrono_literals;

// Blocks until a predicate over guarded state holds (or a generous bound passes).
class Signal {
 public:
  template <class F>
  bool WaitFor(F pred, std::chrono::seconds bound = 30s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, bound, pred);
  }
  void Notify() {
    std::lock_guard<std::mutex> l(mu);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
};

struct CountingDaemon : DaemonCallback {
  int starts = 0, runs = 0, stops = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Result<> OnStart() override {
    ++starts;
    std::lock_guard<std::mutex> l(mu);
    stop = false;
    return {};
  }
  Result<> OnRun() override {
    ++runs;
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [this] { return stop; });
    return {};
  }
  Result<> OnStop() override {
    ++stops;
    std::lock_guard<std::mutex> l(mu);
    stop = true;
    cv.notify_all();
    return {};
  }
};

TEST(DaemonState, StartAndStopAreIdempotentAndRestartable) {
  CountingDaemon d;
  DaemonState s(&d, logger::NewLogger("test-state"));
  EXPECT_FALSE(s.Running());
  EXPECT_TRUE(s.Stop());
  EXPECT_EQ(d.stops, 0);
  ASSERT_TRUE(s.Start());
  EXPECT_TRUE(s.Running());
  ASSERT_TRUE(s.Start());
  EXPECT_EQ(d.starts, 1);
  ASSERT_TRUE(s.Stop());
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(d.runs, 1);  // Stop returned after OnRun ended
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(d.stops, 1);
  EXPECT_TRUE(s.Wait());
  ASSERT_TRUE(s.Start());
  ASSERT_TRUE(s.Stop());
  EXPECT_EQ(d.starts, 2);
  EXPECT_EQ(d.runs, 2);
}

// A daemon whose OnStart waits until the test lets it go on, so that a Stop can be made to
// wait for the start's lock.
struct SlowStartDaemon : CountingDaemon {
  std::promise<void> entered;
  std::promise<void> proceed;
  Result<> OnStart() override {
    entered.set_value();
    proceed.get_future().wait();
    return CountingDaemon::OnStart();
  }
};

// A stop that comes while the start is still starting (the agent is told to stop during its
// own start) ends the daemon. It used to find the run task not yet running and join it under
// the lock that the task was about to take: both waited for ever.
TEST(DaemonState, AStopDuringTheStartEndsTheDaemon) {
  auto rounds = std::async(std::launch::async, [] {
    for (int i = 0; i < 20; ++i) {
      SlowStartDaemon d;
      DaemonState s(&d, logger::NewLogger("test-state"));
      std::thread starter([&] { (void)s.Start(); });
      d.entered.get_future().wait();
      std::thread stopper([&] { (void)s.Stop(); });
      // Nothing tells when the stopper waits for the start's lock: give it the time to get there.
      std::this_thread::sleep_for(20ms);
      d.proceed.set_value();
      starter.join();
      stopper.join();
      if (s.Running() || d.runs != d.stops) return false;
    }
    return true;
  });
  if (rounds.wait_for(60s) != std::future_status::ready) {
    std::fprintf(stderr, "a Stop during the Start did not return\n");
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_TRUE(rounds.get());
}

std::shared_ptr<mux::Dialer> Failing() {
  return std::make_shared<mux::funcDialer>([]() -> Result<mux::Conn> { return Err("connection refused"); });
}

TEST(SessionDaemon, ListenerPathThatCannotBeBound) {
  zvtest::TempDir dir;
  auto d = std::make_shared<ListenerSessionDaemon>(
      "test-bind", std::make_shared<UnixListener>(dir / "missing/zorvane.sock"),
      std::make_shared<mux::uint32MuxHandler>(), Failing(), std::make_shared<mux::uint32MuxHandler>());
  auto r = d->Start();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("no such file or directory"), std::string::npos) << r.error().msg;
  EXPECT_FALSE(d->Running());
  EXPECT_EQ(d->GetAcceptor(), nullptr);
}

// Always draws the top of the range and records the ranges asked for.
struct MaxRand : rand::Rand {
  std::vector<int64_t>* ranges;
  explicit MaxRand(std::vector<int64_t>* r) : ranges(r) {}
  int64_t Int63n(int64_t n) override {
    ranges->push_back(n);
    return n - 1;
  }
};

TEST(SessionDaemon, BackOffRangesGrowToTheCapAndAreNeverReset) {
  std::vector<int64_t> ranges;
  std::vector<std::chrono::nanoseconds> slept;
  Signal sig;
  int dials = 0;
  auto dialer = std::make_shared<mux::funcDialer>([&]() -> Result<mux::Conn> {
    std::lock_guard<std::mutex> l(sig.mu);
    ++dials;
    return Err("connection refused");
  });
  ListenerSessionDaemon d("test-backoff", nullptr, nullptr, dialer, nullptr);
  d.new_rand = [&] { return std::make_unique<MaxRand>(&ranges); };
  FakeClock clock;
  d.clock = &clock;
  clock.AdvanceOnWait([&](Clock::duration n) {
    std::unique_lock<std::mutex> l(sig.mu);
    slept.push_back(n);
    sig.cv.notify_all();
    // Hold the loop once enough was seen, until the test stops the daemon.
    if (slept.size() >= 27) sig.cv.wait_for(l, 20ms);
  });
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(sig.WaitFor([&] { return slept.size() >= 27; }));
  ASSERT_TRUE(d.Stop());
  EXPECT_FALSE(d.Running());

  std::lock_guard<std::mutex> l(sig.mu);
  for (size_t i = 0; i < 27; ++i) {
    const int64_t limit_s = std::min<int64_t>(5 + 5 * static_cast<int64_t>(i), 120);
    ASSERT_EQ(ranges[i], limit_s * 1000000000LL) << i;
    ASSERT_EQ(slept[i].count(), limit_s * 1000000000LL - 1) << i;
  }
  EXPECT_EQ(ranges[23], 120000000000LL);
  EXPECT_GE(dials, 27);
}

TEST(SessionDaemon, BackOffWithTheRealSourceStaysInRange) {
  std::vector<std::chrono::nanoseconds> slept;
  Signal sig;
  ListenerSessionDaemon d("test-backoff2", nullptr, nullptr, Failing(), nullptr);
  FakeClock clock;
  d.clock = &clock;
  clock.AdvanceOnWait([&](Clock::duration n) {
    std::unique_lock<std::mutex> l(sig.mu);
    slept.push_back(n);
    sig.cv.notify_all();
    if (slept.size() >= 30) sig.cv.wait_for(l, 20ms);
  });
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(sig.WaitFor([&] { return slept.size() >= 30; }));
  ASSERT_TRUE(d.Stop());
  std::lock_guard<std::mutex> l(sig.mu);
  for (size_t i = 0; i < 30; ++i) {
    const int64_t limit_s = std::min<int64_t>(5 + 5 * static_cast<int64_t>(i), 120);
    EXPECT_GE(slept[i].count(), 0);
    EXPECT_LT(slept[i].count(), limit_s * 1000000000LL);
  }
}

// A management server: reads the identity handshake, then speaks yamux as the server.
class FakeServer {
 public:
  FakeServer() {
    auto l = rw::FdListener::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    th_ = std::thread([this] { Loop(); });
  }
  ~FakeServer() {
    listener_->Close();
    th_.join();
    std::lock_guard<std::mutex> l(sig.mu);
    for (auto& s : sessions) (void)s->Close();
  }
  int Port() const { return listener_->Port(); }
  std::shared_ptr<tavlo::mux::Dialer> MakeDialer() {
    int port = Port();
    return std::make_shared<mux::funcDialer>([port]() -> Result<mux::Conn> {
      auto c = rw::DialTCP("127.0.0.1", port, 5000ms);
      if (!c) return tl::unexpected(c.error());
      return mux::Conn(std::move(*c));
    });
  }
  std::shared_ptr<yamux::Session> WaitSession(size_t n) {
    EXPECT_TRUE(sig.WaitFor([&] { return sessions.size() >= n; }));
    std::lock_guard<std::mutex> l(sig.mu);
    return sessions.size() >= n ? sessions[n - 1] : nullptr;
  }

  Signal sig;
  std::vector<std::shared_ptr<yamux::Session>> sessions;
  std::vector<mux::Identity> identities;
  std::vector<std::map<std::string, std::string>> metadata;

 private:
  void Loop() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) return;
      mux::Conn conn(std::move(*c));
      mux::Identity id;
      std::map<std::string, std::string> md;
      if (!rw::ReadMsgpackObject(*conn, id) || !rw::ReadMsgpackObject(*conn, md)) continue;
      auto s = yamux::Session::Server(conn, yamux::AgentServerConfig());
      if (!s) continue;
      std::lock_guard<std::mutex> l(sig.mu);
      identities.push_back(id);
      metadata.push_back(md);
      sessions.push_back(std::move(*s));
      sig.cv.notify_all();
    }
  }
  std::unique_ptr<rw::FdListener> listener_;
  std::thread th_;
};

struct Events : AgentCallback {
  Signal sig;
  std::vector<std::string> seen;
  std::vector<std::thread::id> threads;
  void Add(std::string e) {
    std::lock_guard<std::mutex> l(sig.mu);
    seen.push_back(std::move(e));
    threads.push_back(std::this_thread::get_id());
    sig.cv.notify_all();
  }
  size_t Count(const std::string& e) {
    std::lock_guard<std::mutex> l(sig.mu);
    return std::count(seen.begin(), seen.end(), e);
  }
  bool WaitCount(const std::string& e, size_t n, std::chrono::seconds bound = 30s) {
    return sig.WaitFor([&] { return static_cast<size_t>(std::count(seen.begin(), seen.end(), e)) >= n; }, bound);
  }
  void OnConnect(const std::string& n) override { Add("connect:" + n); }
  void OnDisconnect(const std::string& n) override { Add("disconnect:" + n); }
  void OnStart(const std::string& n) override { Add("start:" + n); }
  void OnStop(const std::string& n) override { Add("stop:" + n); }
};

int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Agent, SessionLocalSocketRoutingAndEvents) {
  zvtest::TempDir dir;
  FakeServer server;
  const std::string sock = dir / "zorvane.sock";
  auto a = NewAgent("test-agent", "box1", std::make_shared<UnixListener>(sock), server.MakeDialer(),
                    {}, {{"version", "1.0"}, {"class", "box"}});
  auto events = std::make_shared<Events>();
  a->SetCallback(events, false);

  auto local_calls = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(a->RegisterHandler(1, mux::HashIndicator("agent"),
                                 std::make_shared<mux::funcHandler>([local_calls](mux::Conn c) -> Result<> {
                                   ++*local_calls;
                                   auto r = rw::WriteString(*c, "hello");
                                   (void)c->Close();
                                   return r;
                                 })));
  ASSERT_TRUE(a->RegisterHandler(0, apps::trigger::INDICATOR_TRIGGER,
                                 apps::trigger::NewTriggerHandler([](const std::string& in) -> Result<std::string> {
                                   return "got " + in;
                                 })));
  auto bad = a->RegisterHandler(2, 1, std::make_shared<mux::uint32MuxHandler>());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid Category");

  auto dialer = a->NewServerDialer(mux::HashIndicator("state"));
  auto early = dialer->Dial();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().msg, "session not ready");

  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(a->Running());
  ASSERT_TRUE(events->WaitCount("connect:box1", 1));
  auto srv = server.WaitSession(1);
  ASSERT_TRUE(srv);
  {
    std::lock_guard<std::mutex> l(server.sig.mu);
    EXPECT_EQ(server.identities[0].Name, "agent@box1");
    EXPECT_TRUE(server.identities[0].IsValidAgent());
    EXPECT_EQ(server.metadata[0].at("class"), "box");
  }

  // Agent to server: the stream starts with the indicator.
  auto out = dialer->Dial();
  ASSERT_TRUE(out) << out.error().msg;
  auto in = srv->AcceptStream(rw::Clock::now() + 10s);
  ASSERT_TRUE(in);
  EXPECT_EQ(*rw::ReadUint32Alt(**in), mux::HashIndicator("state"));
  (void)(*out)->Close();

  // Server to agent: routed by category 0 to the trigger app.
  auto st = srv->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(rw::WriteUint32(**st, apps::trigger::INDICATOR_TRIGGER));
  ASSERT_TRUE(rw::WriteString(**st, "Trigger"));
  ASSERT_TRUE(rw::WriteObject(**st, apps::trigger::triggerReq{"sync", false}));
  apps::trigger::triggerRes res;
  ASSERT_TRUE(rw::ReadMsgpackObject(**st, res));
  EXPECT_EQ(res.Output, "got sync");

  // Local socket: owner-only, routed by category 1.
  struct stat sb;
  ASSERT_EQ(::stat(sock.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  int fd = ConnectUnix(sock);
  ASSERT_GE(fd, 0);
  rw::FdStream local(fd);
  ASSERT_TRUE(rw::WriteUint32(local, mux::HashIndicator("agent")));
  EXPECT_EQ(*rw::ReadStringAlt(local), "hello");

  // A peer of another user is closed without being served, even with the mode opened up.
  ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int c = ConnectUnix(sock);
    if (c < 0) ::_exit(3);
    (void)!::send(c, "\xd4\xf0\xbc\x5a", 4, MSG_NOSIGNAL);  // may find it closed already
    char b;
    ::_exit(::read(c, &b, 1) <= 0 ? 0 : 4);  // end of stream or reset: no reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(local_calls->load(), 1);

  // The server drops the session: one disconnect, then a new session after the back-off.
  (void)srv->Close();
  ASSERT_TRUE(events->WaitCount("disconnect:box1", 1));
  ASSERT_TRUE(events->WaitCount("connect:box1", 2, 30s));
  EXPECT_EQ(events->Count("disconnect:box1"), 1u);

  ASSERT_TRUE(a->Stop());
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(events->Count("disconnect:box1"), 2u);
  EXPECT_EQ(events->Count("start:box1"), 1u);
  EXPECT_EQ(events->Count("stop:box1"), 1u);
  EXPECT_EQ(a->Acceptor(), nullptr);
  EXPECT_EQ(dialer->Dial().error().msg, "session not ready");
}

// Clients of the local socket that say nothing, or name a service and then say nothing, do
// not keep the agent from stopping: every local connection is closed at Stop.
TEST(Agent, StopClosesIdleLocalConnections) {
  zvtest::TempDir dir;
  const std::string sock = dir / "zorvane.sock";
  auto a = NewAgent("test-idle", "box3", std::make_shared<UnixListener>(sock), Failing());
  auto reading = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(a->RegisterHandler(1, mux::HashIndicator("agent"),
                                 std::make_shared<mux::funcHandler>([reading](mux::Conn c) -> Result<> {
                                   ++*reading;
                                   char b;
                                   auto r = c->Read(&b, 1);  // waits for a method that never comes
                                   (void)c->Close();
                                   if (!r) return tl::unexpected(r.error());
                                   return {};
                                 })));
  ASSERT_TRUE(a->Start());
  const int silent = ConnectUnix(sock);
  const int named = ConnectUnix(sock);
  ASSERT_GE(silent, 0);
  ASSERT_GE(named, 0);
  ASSERT_EQ(::send(named, "\xd4\xf0\xbc\x5a", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(zvtest::WaitFor([&] { return reading->load() == 1; }, 10));

  auto stopped = std::async(std::launch::async, [&a] {
    (void)a->Stop();
    a.reset();  // joins every connection task
  });
  const bool ended = stopped.wait_for(20s) == std::future_status::ready;
  if (ended) {
    char b;
    EXPECT_EQ(::read(silent, &b, 1), 0);  // closed by the agent
    EXPECT_EQ(::read(named, &b, 1), 0);
  }
  ::close(silent);  // lets an agent that kept them return
  ::close(named);
  stopped.get();
  EXPECT_TRUE(ended);
}

// Stop returns only once the handlers of the server's streams have ended.
TEST(Agent, StopWaitsForTheServersStreamHandlers) {
  FakeServer server;
  auto a = NewAgent("test-streams", "box5", nullptr, server.MakeDialer());
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(a->RegisterHandler(0, mux::HashIndicator("slow"),
                                 std::make_shared<mux::funcHandler>([entered, ended](mux::Conn c) -> Result<> {
                                   *entered = true;
                                   char b;
                                   while (c->Read(&b, 1)) {
                                   }
                                   std::this_thread::sleep_for(300ms);  // its own clean-up
                                   *ended = true;
                                   return {};
                                 })));
  ASSERT_TRUE(a->Start());
  auto srv = server.WaitSession(1);
  ASSERT_TRUE(srv);
  auto st = srv->OpenStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE(rw::WriteUint32(**st, mux::HashIndicator("slow")));
  ASSERT_TRUE(zvtest::WaitFor([&] { return entered->load(); }, 10));
  ASSERT_TRUE(a->Stop());
  EXPECT_TRUE(ended->load());
}

TEST(Agent, AsyncCallbacksRunInTheirOwnTasks) {
  auto a = NewAgent("test-async", "box2", nullptr, Failing());
  auto events = std::make_shared<Events>();
  a->SetCallback(events, true);
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(events->WaitCount("start:box2", 1));
  ASSERT_TRUE(a->Stop());
  ASSERT_TRUE(events->WaitCount("stop:box2", 1));
  std::lock_guard<std::mutex> l(events->sig.mu);
  for (auto id : events->threads) EXPECT_NE(id, std::this_thread::get_id());
  a->SetCallback(nullptr, false);
}

// The routers are two by type: a list of another length, which used to end the process,
// no longer compiles; a router the caller leaves out is made, one it gives is used.
TEST(Agent, RoutersAreTwoByType) {
  using Routers = std::vector<std::shared_ptr<mux::uint32MuxHandler>>;
  static_assert(!std::is_invocable_v<decltype(&NewAgent), std::string, std::string, std::shared_ptr<Listener>,
                                     std::shared_ptr<mux::Dialer>, Routers, std::map<std::string, std::string>>);
  zvtest::TempDir dir;
  const std::string sock = dir / "zorvane.sock";
  auto local = std::make_shared<mux::uint32MuxHandler>();
  local->Register(mux::HashIndicator("agent"), std::make_shared<mux::funcHandler>([](mux::Conn c) -> Result<> {
                    auto r = rw::WriteString(*c, "mine");
                    (void)c->Close();
                    return r;
                  }));
  auto a = NewAgent("test-routers", "box4", std::make_shared<UnixListener>(sock), Failing(), {nullptr, local});
  ASSERT_TRUE(a->RegisterHandler(0, mux::HashIndicator("exec"), std::make_shared<mux::uint32MuxHandler>()));
  ASSERT_TRUE(a->Start());
  int fd = ConnectUnix(sock);
  ASSERT_GE(fd, 0);
  rw::FdStream conn(fd);
  ASSERT_TRUE(rw::WriteUint32(conn, mux::HashIndicator("agent")));
  auto got = rw::ReadStringAlt(conn);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "mine");
  ASSERT_TRUE(a->Stop());
}

}  // namespace
