#include "app/identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/bringup.h"
#include "common/device.h"
#include "common/fileutil.h"
#include "common/settings.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::app;

namespace {

// Known deployment values, so that hashes and tokens can be written down here.
class KnownSettings {
 public:
  KnownSettings() {
    std::string f = dir_ / "settings.yaml";
    zvtest::WriteFile(f,
                      "identity_salt: abcdefghijklm\n"
                      "boxids_salt: salt0008\n"
                      "token_alphabet: bcdfghjkmnpqrstvwxz23456789\n");
    chmod(f.c_str(), 0600);
    EXPECT_TRUE(LoadSettings(dir_.path()));
  }
  ~KnownSettings() { (void)LoadSettings(zvtest::TempDir().path()); }

 private:
  zvtest::TempDir dir_;
};

// The platform's identity service on loopback.
class Platform {
 public:
  Platform() {
    srv_.Post(kGenIDPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      bodies_.push_back(req.body);
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SetPlatformApiServer("127.0.0.1:" + std::to_string(port_));
  }
  ~Platform() {
    srv_.stop();
    thread_.join();
  }
  void Reply(int status, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lk(mu_);
    return bodies_;
  }
  std::vector<std::string> Auth() {
    std::lock_guard<std::mutex> lk(mu_);
    return auth_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_ = R"({"id":"boxP1","supplierId":"sup1"})";
  std::vector<std::string> bodies_, auth_;
};

// A platform that takes connections and never answers them.
class SilentPlatform {
 public:
  SilentPlatform() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard<std::mutex> lk(mu_);
        held_.push_back(c);
      }
    });
    SetPlatformApiServer("127.0.0.1:" + std::to_string(port_));
  }
  ~SilentPlatform() { Close(); }
  // Stops listening and drops every connection: later requests fail at once.
  void Close() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
    std::lock_guard<std::mutex> lk(mu_);
    for (int c : held_) ::close(c);
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> lk(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

struct Fixture {
  KnownSettings settings;
  zvtest::TempDir ws;
  std::atomic<int> removed{0};
  std::atomic<int> waits{0};
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  IdentityDeps deps;
  Fixture() {
    deps.sources.box_sn = [] { return std::string("SN42"); };
    deps.attempts = 3;
    deps.clock = clock;
    clock->AdvanceOnWait([this](Clock::duration d) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 5);
      waits++;
    });
    deps.removeAllServices = [this](const std::string&) { removed++; };
  }
  std::string Boxids() { return FileExists(ws / "boxids") ? zvtest::ReadFile(ws / "boxids") : "<none>"; }
};

TEST(BoxIDS, FileFormatAndItsErrors) {
  KnownSettings s;
  zvtest::TempDir ws;
  BoxIDS ids{"boxA", "sup1", "SN42"};
  // The check value ties the three ids to the deployment's salt.
  EXPECT_EQ(ids.Hash(), "b9f785c6830dbca2038d9fad2349bc52dac4ba03eafa2b9c866f2407fc602888");
  ASSERT_TRUE(ids.Save(ws / "boxids"));
  EXPECT_EQ(zvtest::ReadFile(ws / "boxids"), "boxA sup1 SN42 " + ids.Hash() + "\n");
  struct stat st {};
  ASSERT_EQ(stat((ws / "boxids").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  BoxIDS back;
  ASSERT_TRUE(back.Load(ws / "boxids"));
  EXPECT_EQ(back.String(), ids.String());

  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {"boxA sup1  SN42 " + ids.Hash() + "\n", "invalid boxids file, segments count != 4"},
      {"boxA sup1 SN42\n", "invalid boxids file, segments count != 4"},
      {"boxA sup1 SN43 " + ids.Hash() + "\n", "invalid boxids file, hash mismatch"},
  };
  for (const auto& c : cases) {
    zvtest::WriteFile(ws / "boxids", c.content);
    auto r = BoxIDS{}.Load(ws / "boxids");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().msg, c.error);
  }
  auto missing = BoxIDS{}.Load(ws / "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg.rfind("failed to read boxids file: open ", 0), 0u) << missing.error().msg;

  BoxIDS partial{"boxA", "", "SN42"};
  EXPECT_EQ(partial.String(), "boxA  SN42");
  auto r = partial.Save(ws / "boxids2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid boxids: {BoxID:boxA SupplierID: SupplierDeviceID:SN42}");
  EXPECT_FALSE(FileExists(ws / "boxids2"));
}

TEST(BoxIDS, AnotherSaltIsAHashMismatch) {
  zvtest::TempDir ws;
  {
    KnownSettings s;
    ASSERT_TRUE((BoxIDS{"boxA", "sup1", "SN42"}).Save(ws / "boxids"));
  }
  auto r = BoxIDS{}.Load(ws / "boxids");  // build defaults: another salt
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid boxids file, hash mismatch");
}

TEST(SupplierDeviceID, SourcesInOrder) {
  KnownSettings s;
  zvtest::TempDir d;
  const std::string serial40(40, 'S');
  struct Case {
    std::string option, sn, cpuinfo, want;
  } cases[] = {
      {"opt", "SN", "Serial\t: 1234\n", "opt"},
      {"", "SN", "Serial\t: 1234\n", "SN"},
      {"", "", "processor\t: 0\nSerial\t\t: 00000000abcd1234  \n", "vdbox00000000abcd1234"},
      {"", "", "Serial\t: " + serial40 + "\n", "vdbox" + serial40.substr(0, 32)},
      // Not "key: value": skipped, the next line counts.
      {"", "", "Serial without colon\nSerial: 77\n", "vdbox77"},
      {"", "", "Seria: 1\nSerial:\n", ""},  // empty value: random
  };
  for (const auto& c : cases) {
    zvtest::WriteFile(d / "cpuinfo", c.cpuinfo);
    DeviceIDSources src{[&] { return c.sn; }, d / "cpuinfo"};
    std::string got = CurrentSupplierDeviceID(c.option, d.path(), src);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.cpuinfo;
      continue;
    }
    ASSERT_EQ(got.size(), 17u) << got;
    EXPECT_EQ(got.substr(0, 5), "vdbox");
    for (char ch : got.substr(5)) EXPECT_NE(GetSettings().token_alphabet.find(ch), std::string::npos) << got;
  }
  // No serial anywhere: a new random value at every start.
  DeviceIDSources none{[] { return std::string(); }, d / "missing"};
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.insert(CurrentSupplierDeviceID("", d.path(), none));
  EXPECT_EQ(seen.size(), 5u);
}

TEST(PlatformToken, KnownValues) {
  KnownSettings s;
  // "s1" "d1" "abcdefghijklm" reversed is "mlkjihgfedcba1d1s": 17 code points. The digest
  // of the empty input, e3 b0 c4 42 98 fc 1c 14 9a fb f4 c8 99 6f b9 24 ..., decodes as
  // FFFD FFFD FFFD 'B' FFFD FFFD 1c 14 FFFD FFFD FFFD U+0219 'o' FFFD '$' ... (c8 99 is the
  // one valid two-byte sequence). Each code point modulo 27 picks a letter; 32 are kept.
  EXPECT_EQ(PlatformToken("s1", "d1"), "cb98765432zxw525kgggrggc3ggg7fgn");
  // Reversal is by code point: the two bytes of "ñ" stay in order.
  EXPECT_EQ(PlatformToken("", "vdbox\xc3\xb1" "1"), "cb98765432zxw58rfx2pgggrggc3ggg7");
  EXPECT_EQ(platformIdentifyGenerator("s1", "d1").token(), PlatformToken("s1", "d1"));
}

TEST(PlatformIdentity, RequestBodyAndHeaders) {
  EXPECT_EQ(IdentityRequestBody("", "vdbox1"), R"({"supplierBoxId":"vdbox1","extraInfo":"null"})");
  EXPECT_EQ(IdentityRequestBody("s1", "vdbox1"),
            R"({"supplierId":"s1","supplierBoxId":"vdbox1","extraInfo":"null"})");

  KnownSettings s;
  Platform p;
  auto r = fetchBoxIdsFromPlatform("box", "s1", "d1", "/nowhere");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->BoxID, "boxP1");
  EXPECT_EQ(r->SupplierID, "sup1");
  EXPECT_EQ(r->SupplierDeviceID, "d1");
  ASSERT_EQ(p.Auth().size(), 1u);
  EXPECT_EQ(p.Auth()[0], "cb98765432zxw525kgggrggc3ggg7fgn");

  // An empty supplier id from the platform keeps the given one.
  p.Reply(200, R"({"id":"boxP2"})");
  r = fetchBoxIdsFromPlatform("box", "s1", "d1", "/nowhere");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SupplierID, "s1");

  p.Reply(403, R"({"error":"bad token"})");
  r = fetchBoxIdsFromPlatform("box", "s1", "d1", "/nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, R"(invalid response code: 403, res: {"error":"bad token"})");
}

// The answer is read up to a cap, and an error answer's body is cut in the error text.
TEST(PlatformIdentity, AnswersAreCappedAndErrorBodiesCut) {
  KnownSettings s;
  Platform p;
  p.Reply(200, R"({"id":")" + std::string(2 << 20, 'x') + R"("})");
  auto r = fetchBoxIdsFromPlatform("box", "s1", "d1", "/nowhere");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("response body larger than 1048576 bytes"), std::string::npos) << r.error().msg;
  EXPECT_EQ(p.Bodies().size(), 1u);  // not retried

  const std::string long_error = "\"" + std::string(4000, 'e') + "\"";
  p.Reply(500, long_error);
  r = fetchBoxIdsFromPlatform("box", "s1", "d1", "/nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid response code: 500, res: " + long_error.substr(0, 512));
}

TEST(PlatformIdentity, UnreachableIsRetriedThenGivesUp) {
  KnownSettings s;
  SetPlatformApiServer("127.0.0.1:" + std::to_string(zvtest::ClosedPort()));
  platformIdentifyGenerator gen("s1", "d1");
  gen.attempts = 4;
  std::vector<std::chrono::seconds> waits;
  auto clock = std::make_shared<FakeClock>();
  gen.clock = clock;
  clock->AdvanceOnWait([&](Clock::duration d) { waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d)); });
  auto r = gen.Generate(GetPlatformApiAddr(kGenIDPath, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "reached max attempts");
  EXPECT_EQ(waits, std::vector<std::chrono::seconds>(4, std::chrono::seconds(5)));
}

// A platform that never answers costs each attempt its limit, not the box for ever.
TEST(PlatformIdentity, SilentPlatformEndsEachAttemptAtItsLimit) {
  using namespace std::chrono_literals;
  KnownSettings s;
  SilentPlatform p;
  platformIdentifyGenerator gen("s1", "d1");
  gen.attempts = 2;
  gen.request_timeout = 500ms;
  std::atomic<int> waits{0};
  auto clock = std::make_shared<FakeClock>();
  gen.clock = clock;
  clock->AdvanceOnWait([&](Clock::duration) { waits++; });
  auto r = std::async(std::launch::async, [&] { return gen.Generate(GetPlatformApiAddr(kGenIDPath, false)); });
  const bool ended = r.wait_for(20s) == std::future_status::ready;
  if (!ended) p.Close();  // lets a request without a limit fail
  ASSERT_TRUE(ended);
  auto res = r.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().msg, "reached max attempts");
  EXPECT_EQ(waits.load(), 2);
  EXPECT_TRUE(zvtest::WaitFor([&] { return p.Accepted() == 2; }, 10)) << p.Accepted();
}

// A stop ends a request in flight and a pause between attempts at once.
TEST(PlatformIdentity, StopEndsTheAttemptsAndThePauses) {
  using namespace std::chrono_literals;
  KnownSettings s;
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "request in flight" : "pause after a refused connection");
    SilentPlatform p;
    if (!silent) p.Close();
    std::stop_source stop;
    platformIdentifyGenerator gen("s1", "d1");
    gen.attempts = 3;
    gen.stop = stop.get_token();
    auto r = std::async(std::launch::async, [&] { return gen.Generate(GetPlatformApiAddr(kGenIDPath, false)); });
    if (silent) {
      ASSERT_TRUE(zvtest::WaitFor([&] { return p.Accepted() == 1; }, 10));
    } else {
      std::this_thread::sleep_for(300ms);  // the first attempt has failed; the pause runs
    }
    stop.request_stop();
    const bool ended = r.wait_for(10s) == std::future_status::ready;
    p.Close();
    ASSERT_TRUE(ended);
    auto res = r.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, ECANCELED) << res.error().msg;
    EXPECT_NE(res.error().msg.find("context canceled"), std::string::npos) << res.error().msg;
  }
}

// Stopping the identity watcher in the middle of a check against a silent platform.
TEST(IdentityWatcher, StopEndsARoundAtOnce) {
  using namespace std::chrono_literals;
  KnownSettings s;
  zvtest::TempDir ws;
  SilentPlatform p;
  std::jthread watcher([&](std::stop_token st) {
    WatchIdentity(st, "box", BoxIDS{"boxW", "supW", "devW"}, ws.path(), 0ms);
  });
  ASSERT_TRUE(zvtest::WaitFor([&] { return p.Accepted() == 1; }, 10));
  auto stopped = std::async(std::launch::async, [&] {
    watcher.request_stop();
    watcher.join();
  });
  const bool ended = stopped.wait_for(10s) == std::future_status::ready;
  p.Close();
  EXPECT_TRUE(ended);
}

TEST(ResolveIdentity, FirstStartAsksThePlatformAndSaves) {
  Fixture f;
  Platform p;
  BoxIDS ids = ResolveIdentity("box", "", "", f.ws.path(), f.deps);
  EXPECT_EQ(ids.String(), (BoxIDS{"boxP1", "sup1", "SN42"}).String());
  EXPECT_EQ(f.Boxids(), ids.String() + "\n");
  EXPECT_EQ(zvtest::ReadFile(f.ws / "id"), "boxP1");
  EXPECT_EQ(f.removed, 1);  // nothing valid was stored: a reset

  // Next start: stored and confirmed, nothing reset.
  zvtest::WriteFile(f.ws / "registered", "");
  ids = ResolveIdentity("box", "", "", f.ws.path(), f.deps);
  EXPECT_EQ(ids.BoxID, "boxP1");
  EXPECT_EQ(f.removed, 1);
  EXPECT_TRUE(FileExists(f.ws / "registered"));
  EXPECT_EQ(p.Bodies().size(), 2u);

  // The platform now knows the box by another id: reset and take it.
  p.Reply(200, R"({"id":"boxP9","supplierId":"sup1"})");
  ids = ResolveIdentity("box", "", "", f.ws.path(), f.deps);
  EXPECT_EQ(ids.BoxID, "boxP9");
  EXPECT_EQ(f.removed, 2);
  EXPECT_FALSE(FileExists(f.ws / "registered"));
  EXPECT_EQ(f.Boxids(), ids.String() + "\n");
}

// "boxids" and "id" take their modes less the umask and are never writable by group or
// others: under serve's umask they are not readable by every user.
TEST(ResolveIdentity, FileModesFollowTheUmask) {
  struct Case {
    mode_t umask, boxids, id;
  } cases[] = {{027, 0640, 0750}, {0, 0644, 0755}, {077, 0600, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    Fixture f;
    Platform p;
    const mode_t old = umask(c.umask);
    BoxIDS ids = ResolveIdentity("box", "", "", f.ws.path(), f.deps);
    umask(old);
    ASSERT_TRUE(ids.IsAllSet());
    struct stat st {};
    ASSERT_EQ(stat((f.ws / "boxids").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.boxids);
    ASSERT_EQ(stat((f.ws / "id").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.id);
  }
}

TEST(ResolveIdentity, UnreachablePlatformGivesATemporaryIdentity) {
  Fixture f;
  SetPlatformApiServer("127.0.0.1:" + std::to_string(zvtest::ClosedPort()));
  BoxIDS ids = ResolveIdentity("box", "", "", f.ws.path(), f.deps);
  EXPECT_EQ(ids.BoxID, "box999999SN42");
  EXPECT_EQ(ids.SupplierID, "999999");
  EXPECT_EQ(ids.SupplierDeviceID, "SN42");
  EXPECT_EQ(f.Boxids(), "<none>");
  EXPECT_EQ(zvtest::ReadFile(f.ws / "id"), "box999999SN42");
  EXPECT_EQ(f.waits, 3);
}

TEST(ResolveIdentity, StoredFilesOfOlderAgentsAndOtherClasses) {
  Fixture f;
  Platform p;
  // A temporary id of an older agent is not converted.
  zvtest::WriteFile(f.ws / "id", "box999999SN42");
  auto ids = ResolveIdentity("box", "sup1", "", f.ws.path(), f.deps);
  EXPECT_EQ(ids.BoxID, "boxP1");  // from the platform after the reset
  EXPECT_EQ(p.Bodies().size(), 1u);

  // A permanent one becomes "boxids" and is used as it is (a supplier id was given, so the
  // platform is not asked).
  zvtest::TempDir ws2;
  zvtest::WriteFile(ws2 / "id", "boxOLD\n");
  ids = ResolveIdentity("box", "sup1", "", ws2.path(), f.deps);
  EXPECT_EQ(ids.String(), (BoxIDS{"boxOLD", "sup1", "SN42"}).String());
  EXPECT_EQ(zvtest::ReadFile(ws2 / "boxids"), ids.String() + "\n");
  EXPECT_EQ(p.Bodies().size(), 1u);
  EXPECT_EQ(f.removed, 1);

  // Class other than "box": no request; the machine id, supplier "qzor".
  zvtest::TempDir ws3;
  ids = ResolveIdentity("edge", "", "", ws3.path(), f.deps);
  std::string machine = GetMachineID();
  EXPECT_EQ(ids.BoxID, machine.empty() ? "SN42" : machine);
  EXPECT_EQ(ids.SupplierID, "qzor");
  EXPECT_EQ(p.Bodies().size(), 1u);
}

}  // namespace
