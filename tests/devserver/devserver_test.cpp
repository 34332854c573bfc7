// zorvane-devserver in process: the folder becomes the configuration the agent fetches (and
// follows its changes), agents with a bad identity are refused, and the platform paths.
#include <gtest/gtest.h>

#include <httplib.h>

#include <mutex>
#include <thread>

#include "common/codec.h"
#include "devserver/devserver.h"
#include "rpc/deviceconfig/deviceconfig.h"
#include "rpc/serverlist/serverlist.h"
#include "support/testutil.h"
#include "tavlo/daemon.h"

namespace zorvane::devserver {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeader = "#  runAt: @boot,10m\n#  timeout: 20s\n# ----------------\n";

std::string FakeToken(const std::string& sid, const std::string& did) { return "tok:" + sid + ":" + did; }

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = tmp_ / "conf";
    std::filesystem::create_directory(folder_);
    zvtest::WriteFile(folder_ + "/web.sh", std::string(kHeader) + "echo 'S|up'\n");
  }
  // before: settings of the server that must be made before it listens.
  void Start(const std::function<void(MgmtServer&)>& before = {}) {
    Options o{"127.0.0.1:0", "127.0.0.1:0", folder_, tmp_ / "ctl.sock", "100200"};
    ds_ = std::make_unique<DevServer>(o, FakeToken, [this](const std::string& l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.push_back(l);
    });
    if (before) before(ds_->server());
    auto r = ds_->Start();
    ASSERT_TRUE(r) << r.error().msg;
  }
  bool Printed(const std::string& part) {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::shared_ptr<tavlo::Agent> Agent(const std::string& box) {
    auto a = tavlo::NewAgent("test", box, nullptr, ds_->server().Dialer(), {}, {{"version", "1.2.3"}});
    EXPECT_TRUE(a->Start());
    return a;
  }

  zvtest::TempDir tmp_;
  std::string folder_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<DevServer> ds_;  // last: it prints into lines_ until it is gone
};

TEST(Examples, FolderOfTheRepositoryLoads) {
  auto fc = LoadFolder(std::string(ZV_SOURCE_DIR) + "/examples");
  ASSERT_TRUE(fc) << fc.error().msg;
  EXPECT_TRUE(fc->skipped.empty());
  std::vector<std::string> names;
  for (const auto& e : fc->device.ConfigBundle) names.push_back(e.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"heartbeat", "hello", "needs-license"}));
  EXPECT_EQ(fc->device.ConfigBundle[0].RunAt().Interval(), 30 * kSecond);
  EXPECT_TRUE(fc->device.ConfigBundle[1].InlineConfig.SupportsUninstall());
  EXPECT_EQ(fc->device.Extras.at("greeting"), "hello");
}

// What the agent fetches is the folder at the time of the fetch: scripts with their headers,
// device.yaml's values, and every later change; a broken device.yaml keeps the last good one.
TEST_F(DevServerTest, FetchFollowsTheFolder) {
  zvtest::WriteFile(folder_ + "/device.yaml",
                    "extras: {region: north}\n"
                    "desiredVersion: {version: 2.0.0, uri: http://x/agent}\n"
                    "executables:\n  - {name: zv-hi, content: \"#!/bin/sh\\necho hi\\n\"}\n"
                    "  - {name: zv-file, file: ext/tool}\n");
  std::filesystem::create_directory(folder_ + "/ext");
  zvtest::WriteFile(folder_ + "/ext/tool", "tool bytes");
  zvtest::WriteFile(folder_ + "/noheader.sh", "echo 'S|x'\n");
  Start();
  auto agent = Agent("box1");
  rpc::deviceconfig::Invoker inv(agent->NewServerDialer(tavlo::mux::HashIndicator("deviceconfig")));
  ASSERT_TRUE(zvtest::WaitFor([&] { return agent->Session() != nullptr; }, 10));

  auto dc = inv.Get("box1");
  ASSERT_TRUE(dc) << dc.error().msg;
  EXPECT_EQ(dc->ID, "box1");
  ASSERT_EQ(dc->ConfigBundle.size(), 1u);
  const auto& web = dc->ConfigBundle[0].InlineConfig;
  EXPECT_EQ(web.Name, "web");
  EXPECT_EQ(web.Scripts, std::string(kHeader) + "echo 'S|up'\n");
  EXPECT_EQ(web.RunAt, (config::RunAt{"@boot", "10m"}));
  EXPECT_EQ(web.Timeout, 20 * kSecond);
  EXPECT_EQ(web.Version.size(), 8u);
  EXPECT_EQ(dc->Extras.at("region"), "north");
  EXPECT_EQ(dc->DesiredVersion.Version, "2.0.0");
  ASSERT_EQ(dc->Extensions.ExecutableExtensions.size(), 2u);
  EXPECT_EQ(dc->Extensions.ExecutableExtensions[1].Name, "zv-file");
  EXPECT_EQ(std::string(dc->Extensions.ExecutableExtensions[1].Bytes.begin(),
                        dc->Extensions.ExecutableExtensions[1].Bytes.end()),
            "tool bytes");
  EXPECT_TRUE(Printed("folder skipped noheader.sh: missing head lines"));
  // The server list an agent gets back is the server it reached, so a reconnect returns here.
  rpc::serverlist::Invoker sl(agent->NewServerDialer(tavlo::mux::HashIndicator("serverlist")));
  auto servers = sl.List();
  ASSERT_TRUE(servers) << servers.error().msg;
  EXPECT_EQ(*servers, (std::vector<config::Server>{{1, "127.0.0.1", ds_->server().Port()}}));

  // A changed script and a new one reach the next fetch, with a new version for the change.
  const std::string old_version = web.Version;
  zvtest::WriteFile(folder_ + "/web.sh", std::string(kHeader) + "echo 'C|changed'\n");
  zvtest::WriteFile(folder_ + "/api.sh", "#  version: 7\n# ----------------\necho 'S|api'\n");
  std::optional<config::DeviceConfig> next;
  ASSERT_TRUE(zvtest::WaitFor([&] {
    auto d = inv.Get("box1");
    if (d && d->ConfigBundle.size() == 2) next = *d;
    return next.has_value();
  }, 15));
  EXPECT_EQ(next->ConfigBundle[0].Name(), "api");
  EXPECT_EQ(next->ConfigBundle[0].Version(), "7");
  EXPECT_NE(next->ConfigBundle[1].Version(), old_version);
  EXPECT_NE(next->ConfigBundle[1].Scripts().find("C|changed"), std::string::npos);

  // Comments only: no device values.
  zvtest::WriteFile(folder_ + "/device.yaml", "# nothing yet\n");
  ASSERT_TRUE(zvtest::WaitFor([&] {
    auto d = inv.Get("box1");
    return d && d->Extras.empty() && d->Extensions.ExecutableExtensions.empty();
  }, 15));

  zvtest::WriteFile(folder_ + "/device.yaml", "extras: [not, a, map]\n");
  std::filesystem::remove(folder_ + "/api.sh");
  ASSERT_TRUE(zvtest::WaitFor([&] { return Printed("folder error: device.yaml"); }, 15));
  auto kept = inv.Get("box1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ConfigBundle.size(), 2u);
  (void)agent->Stop();
}

// Only agents whose token matches their name under the identity salt get a session.
TEST_F(DevServerTest, BadIdentityIsRefused) {
  Start();
  struct Case {
    std::string name, token;
  } cases[] = {
      {"agent@box1", "bad"},
      {"agent@box1", tavlo::mux::NewAgentIdentity("box2").Token},
      {"box1", tavlo::mux::IdentityEncode("box1")},
  };
  for (const auto& c : cases) {
    auto conn = tavlo::rw::DialTCP("127.0.0.1", ds_->server().Port(), 5000ms);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tavlo::rw::WriteObject(**conn, tavlo::mux::Identity{c.name, c.token}));
    ASSERT_TRUE(tavlo::rw::WriteObject(**conn, std::map<std::string, std::string>{}));
    (*conn)->SetReadDeadline(tavlo::rw::Clock::now() + 10s);
    char b;
    auto r = (*conn)->Read(&b, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(IsEOF(r.error())) << r.error().msg;
  }
  EXPECT_TRUE(zvtest::WaitFor([&] { return Printed("refused name=\"box1\""); }, 10));
  EXPECT_TRUE(ds_->server().Boxes().empty());

  auto agent = Agent("box3");
  ASSERT_TRUE(zvtest::WaitFor([&] { return ds_->server().Boxes().size() == 1; }, 10));
  auto boxes = ds_->server().Boxes();
  EXPECT_EQ(boxes[0].ID, "box3");
  EXPECT_EQ(boxes[0].Metadata.at("version"), "1.2.3");
  EXPECT_TRUE(Printed("connect box=box3"));
  (void)agent->Stop();
  EXPECT_TRUE(zvtest::WaitFor([&] { return Printed("disconnect box=box3"); }, 10));
}

// What a connection sends before its identity is checked costs little and does not stay: a
// handshake frame longer than an agent's ends the connection at once (16 MiB each used to
// be allocated and waited for), one that sends nothing ends when the handshake time is up,
// and refused handshakes are not kept (ten of them grew the server by 260 MB).
TEST_F(DevServerTest, HandshakesOfStrangersAreCappedTimedAndNotKept) {
  Start([](MgmtServer& s) { s.handshake_timeout = 6s; });
  const uint32_t port = ds_->server().Port();
  auto dial = [&] {
    auto c = tavlo::rw::DialTCP("127.0.0.1", static_cast<int>(port), 5000ms);
    EXPECT_TRUE(c);
    return std::move(*c);
  };
  // Ends with EOF before the deadline: the server closed the connection.
  auto closed_within = [](tavlo::rw::FdStream& c, std::chrono::seconds d) {
    c.SetReadDeadline(tavlo::rw::Clock::now() + d);
    char b;
    auto r = c.Read(&b, 1);
    return !r && IsEOF(r.error());
  };
  const std::string megabyte_announced = tavlo::rw::Uint32ToBytes(1 << 20);
  {
    auto c = dial();
    ASSERT_TRUE(c->Write(megabyte_announced.data(), 4));
    EXPECT_TRUE(closed_within(*c, 3s)) << "identity frame";
  }
  {
    auto c = dial();
    ASSERT_TRUE(tavlo::rw::WriteObject(*c, tavlo::mux::NewAgentIdentity("box1")));
    ASSERT_TRUE(c->Write(megabyte_announced.data(), 4));
    EXPECT_TRUE(closed_within(*c, 3s)) << "metadata frame";
  }
  {
    auto c = dial();
    EXPECT_TRUE(closed_within(*c, 30s)) << "silent connection";
  }

  for (int i = 0; i < 3; i++) {
    auto c = dial();
    ASSERT_TRUE(tavlo::rw::WriteObject(*c, tavlo::mux::Identity{"agent@box1", "bad"}));
    ASSERT_TRUE(tavlo::rw::WriteObject(*c, std::map<std::string, std::string>{{"filler", std::string(60000, 'x')}}));
    EXPECT_TRUE(closed_within(*c, 10s));
  }
  EXPECT_TRUE(ds_->server().Identities().empty());
  EXPECT_TRUE(ds_->server().Metadata().empty());
  auto agent = Agent("box3");
  ASSERT_TRUE(zvtest::WaitFor([&] { return ds_->server().Boxes().size() == 1; }, 10));
  ASSERT_EQ(ds_->server().Identities().size(), 1u);
  EXPECT_EQ(ds_->server().Identities()[0].Name, "agent@box3");
  EXPECT_EQ(ds_->server().Metadata().at(0).at("version"), "1.2.3");
  (void)agent->Stop();
}

TEST_F(DevServerTest, PlatformPaths) {
  Start();
  httplib::Client cli("127.0.0.1", ds_->HTTPPort());
  struct Case {
    std::string body, token;
    int status;
    std::string id, supplier;
  } cases[] = {
      {R"({"supplierId":"s1","supplierBoxId":"vdbox1","extraInfo":"null"})", FakeToken("s1", "vdbox1"), 200,
       BoxIDFor("vdbox1"), "s1"},
      // No supplier named: the server's own supplier id.
      {R"({"supplierBoxId":"vdbox1","extraInfo":"null"})", FakeToken("", "vdbox1"), 200, BoxIDFor("vdbox1"),
       "100200"},
      {R"({"supplierId":"s1","supplierBoxId":"vdbox1"})", FakeToken("s2", "vdbox1"), 401, "", ""},
      {R"({"supplierId":"s1","supplierBoxId":"vdbox1"})", "", 401, "", ""},
      {R"({"supplierId":"s1"})", FakeToken("s1", ""), 400, "", ""},
  };
  for (const auto& c : cases) {
    httplib::Headers h;
    if (!c.token.empty()) h.emplace("Authorization", c.token);
    auto res = cli.Post("/boxmanager/v1/genid", h, c.body, "application/json");
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    auto j = ParseJson(res->body);
    ASSERT_TRUE(j) << res->body;  // errors too: the agent decodes every answer
    if (c.status == 200) {
      EXPECT_EQ((*j)["id"], c.id);
      EXPECT_EQ((*j)["supplierId"], c.supplier);
    }
  }
  EXPECT_EQ(BoxIDFor("vdbox1").size(), 15u);
  EXPECT_NE(BoxIDFor("vdbox1"), BoxIDFor("vdbox2"));

  auto ev = cli.Post("/boxmanager/v1/ev_tracking/no_auth",
                     R"({"time":1700000000,"event":"record_time","kvs":{"box_id":"b1","biz_name":"web"}})",
                     "application/json");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->status, 200);
  EXPECT_TRUE(Printed("event box=b1 event=record_time time=1700000000 biz_name=\"web\""));
  // The sender's texts reach the operator's console quoted: no control sequence of its own.
  auto esc = cli.Post("/boxmanager/v1/ev_tracking/no_auth",
                      R"({"time":1700000001,"event":"x\u001b]0;owned\u0007","kvs":{"box_id":"b1\u001b[2J","k\u001b[31m":"v"}})",
                      "application/json");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->status, 200);
  EXPECT_TRUE(Printed(R"(event box="b1\x1b[2J" event="x\x1b]0;owned\a" time=1700000001 "k\x1b[31m"="v")"));
  EXPECT_FALSE(Printed("\x1b"));
  auto bad = cli.Post("/boxmanager/v1/ev_tracking/no_auth", "{", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace zorvane::devserver
