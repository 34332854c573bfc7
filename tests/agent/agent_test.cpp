#include "agent/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "common/device.h"
#include "common/fileutil.h"
#include "common/log.h"
#include "common/codec.h"
#include "common/utf8.h"
#include "support/mgmt_peer.h"
#include "support/runtime.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace std::chrono_literals;
using zorvane::agent::AgentOptions;

namespace {

// A configuration whose reconcile touches a file and ends with the given result line.
config::NodeLevelConfig Script(const std::string& name, const std::string& result_line) {
  config::NodeLevelConfig n;
  n.InlineConfig.Name = name;
  n.InlineConfig.Version = "1";
  n.InlineConfig.RunAt = {"@boot"};
  n.InlineConfig.Scripts = "#!/bin/bash\n"
                           "[ \"$1\" = reconcile ] || exit 0\n"
                           "echo \"$ZORVANE_GREETING\" > \"$ZORVANE_WORKSPACE/ran-" + name + "\"\n"
                           "echo '" + result_line + "'\n";
  return n;
}

config::DeviceConfig Device(const std::string& id, std::vector<config::NodeLevelConfig> bundle) {
  config::DeviceConfig d;
  d.ID = id;
  d.Extras = {{"greeting", "hi"}};
  for (auto& n : bundle) d.ConfigBundle.push_back(std::move(n));
  return d;
}

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : rt_(dir_.path(), "boxT", "sup1") {
    log_ = dir_ / "agent.log";
    EXPECT_TRUE(logging::LogToFile(log_, logging::RotateOptions{64 << 20, 1, 0, false}));
    std::filesystem::create_directories(dir_ / "leds/sys/class/leds/led1");
    std::filesystem::create_directories(dir_ / "leds/sys/class/leds/led2");
    SetDeviceRootForTest(dir_ / "leds");
  }
  ~AgentTest() override {
    StopAgent();
    logging::LogToStderr();
    SetDeviceRootForTest("");
  }

  std::unique_ptr<agent::DeviceAgent> NewAgent(const std::string& supplier = "sup1", int port = -1) {
    AgentOptions o;
    o.start_pause = 0ms;
    o.fetch_retry = 200ms;
    o.register_retry = 100ms;
    o.reconnect_close_delay = 50ms;
    o.timepoint_reporter = false;
    std::vector<config::Server> servers{{0, "127.0.0.1", port < 0 ? peer_.Port() : port}};
    return agent::DeviceAgent::New("boxT", supplier, "box", rt_.ws, servers, "1.0.0-20240101000000", o);
  }

  // The fixture owns the agent; the test keeps a plain pointer.
  agent::DeviceAgent* StartAgent(std::unique_ptr<agent::DeviceAgent> a) {
    agent_ = std::move(a);
    started_ = std::async(std::launch::async, [a = agent_.get()] { return a->Start(); });
    return agent_.get();
  }
  // Stops the agent and ends it, unless the test still calls it after the stop.
  void StopAgent(bool keep = false) {
    if (!agent_) return;
    EXPECT_TRUE(agent_->Stop());
    ASSERT_EQ(started_.wait_for(30s), std::future_status::ready);
    if (!keep) agent_.reset();
  }

  std::string Log() {
    logging::Flush();
    return zvtest::ReadFile(log_);
  }
  bool LogHas(const std::string& text, int timeout_s = 20) {
    return zvtest::WaitFor([&] { return Log().find(text) != std::string::npos; }, timeout_s);
  }
  // The last result reported for a configuration, decoded.
  std::optional<config::ConfigResult> Reported(const std::string& name) {
    auto states = peer_.States("boxT");
    auto it = states.find(name);
    if (it == states.end()) return std::nullopt;
    auto r = DecodeJSON<config::ConfigResult>(it->second);
    return r ? std::optional(*r) : std::nullopt;
  }

  zvtest::TempDir dir_;
  zvtest::RuntimeWorkspace rt_;
  std::string log_;
  testpeer::MgmtPeer peer_;
  std::unique_ptr<agent::DeviceAgent> agent_;
  std::future<Result<>> started_;
};

TEST_F(AgentTest, FirstStartRegistersAppliesCachesAndReports) {
  peer_.SetConfig(Device("boxT", {Script("a", "S|done"), Script("b", "F|broken pipe")}));
  StartAgent(NewAgent());
  ASSERT_TRUE(zvtest::WaitFor([&] { return Reported("a") && Reported("b"); }, 30)) << Log();
  EXPECT_EQ(Reported("a")->Type, "success");
  EXPECT_EQ(Reported("a")->Reason, "done");
  EXPECT_EQ(Reported("b")->Type, "failed");
  EXPECT_EQ(zvtest::ReadFile(rt_.ws + "/ran-a"), "hi\n");  // device extras merged in
  EXPECT_TRUE(FileExists(rt_.ws + "/registered"));
  EXPECT_NE(Log().find("Current config state: Local FAIL, Remote OK"), std::string::npos);
  EXPECT_EQ(peer_.Metadata().back().at("supplier-id"), "sup1");

  // The cache is only for root: it holds scripts that run at the next start.
  struct stat st {};
  ASSERT_EQ(stat(agent_->CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(DirName(agent_->CachePath()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto cached = DecodeYAML<config::DeviceConfig>(zvtest::ReadFile(agent_->CachePath()));
  ASSERT_TRUE(cached) << cached.error().msg;
  EXPECT_EQ(cached->ConfigBundle.size(), 2u);
  EXPECT_EQ(cached->ConfigBundle[0].InlineConfig.Extras.at("greeting"), "hi");
  const std::string yaml = zvtest::ReadFile(agent_->CachePath());
  EXPECT_LT(yaml.find("configBundle"), yaml.find("extras:"));  // keys in sorted order
  EXPECT_LT(yaml.find("desiredVersion"), yaml.find("id:"));

  // The LED turns green when the session is up.
  EXPECT_TRUE(zvtest::WaitFor([&] { return zvtest::ReadFile(dir_ / "leds/sys/class/leds/led2/brightness") == "1"; }, 10));
}

// The start state from what the cache and the server have; in every state the configuration
// that was there runs, and without a server configuration a fetch keeps trying.
TEST(AgentStartState, LocalAndRemoteTable) {
  struct Case {
    bool local, server;
    const char* text;
    bool fetches;
  } cases[] = {
      {true, true, "Local OK, Remote OK", false},
      {true, false, "Local OK, Remote FAIL", true},
      {false, true, "Local FAIL, Remote OK", false},
      {false, false, "Local FAIL, Remote FAIL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    zvtest::TempDir dir;
    zvtest::RuntimeWorkspace rt(dir.path(), "boxS", "sup1");
    const std::string log = dir / "agent.log";
    ASSERT_TRUE(logging::LogToFile(log, logging::RotateOptions{64 << 20, 1, 0, false}));
    zvtest::WriteFile(rt.ws + "/registered", "");
    if (c.local) {
      std::filesystem::create_directories(rt.ws + "/config");
      zvtest::WriteFile(rt.ws + "/config/config.yaml", EncodeYAML(Device("boxS", {Script("cached", "S|c")})));
    }
    testpeer::MgmtPeer peer;
    if (c.server) {
      peer.SetConfig(Device("boxS", {Script("served", "S|s")}));
    } else {
      // Every fetch fails: the server knows no configuration for the box.
      peer.On("deviceconfig", "Content", [](const testpeer::Request&) {
        return std::vector<std::string>{testpeer::MgmtPeer::Encode(rpc::deviceconfig::contentRes{{"no such device"}, ""})};
      });
    }
    AgentOptions o;
    o.start_pause = std::chrono::milliseconds(300);  // the session is up before the first Get
    o.fetch_retry = std::chrono::milliseconds(100);
    o.timepoint_reporter = false;
    auto a = agent::DeviceAgent::New("boxS", "sup1", "box", rt.ws, {{0, "127.0.0.1", peer.Port()}}, "1.0.0-20240101000000", o);
    auto started = std::async(std::launch::async, [a = a.get()] { return a->Start(); });
    auto has = [&](const std::string& t) {
      return zvtest::WaitFor([&] { logging::Flush(); return zvtest::ReadFile(log).find(t) != std::string::npos; }, 20);
    };
    EXPECT_TRUE(has(std::string("Current config state: ") + c.text)) << zvtest::ReadFile(log);
    // With a server configuration as well, the cached one is replaced at once and may be
    // uninstalled before it ever runs.
    if (c.local && !c.server) {
      EXPECT_TRUE(zvtest::WaitFor([&] { return FileExists(rt.ws + "/ran-cached"); }, 20));
    }
    if (c.server) {
      EXPECT_TRUE(zvtest::WaitFor([&] { return FileExists(rt.ws + "/ran-served"); }, 20));
    }
    if (c.fetches) {
      EXPECT_TRUE(has("Failed to fetch config from server, retry in 30s, err: remote error: no such device"));
    }
    EXPECT_TRUE(a->Stop());
    EXPECT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    logging::LogToStderr();
  }
}

TEST_F(AgentTest, CachedConfigurationRunsAtOnceWhileTheServerIsDown) {
  // A previous start left the marker and the cache.
  zvtest::WriteFile(rt_.ws + "/registered", "");
  std::filesystem::create_directories(rt_.ws + "/config");
  zvtest::WriteFile(rt_.ws + "/config/config.yaml",
                    EncodeYAML(Device("boxT", {Script("cached", "S|from cache")})));
  int closed = 0;
  {
    testpeer::MgmtPeer gone;
    closed = gone.Port();
  }
  StartAgent(NewAgent("sup1", closed));
  ASSERT_TRUE(zvtest::WaitFor([&] { return FileExists(rt_.ws + "/ran-cached"); }, 30)) << Log();
  EXPECT_NE(Log().find("Current config state: Local OK, Remote FAIL"), std::string::npos);
  EXPECT_TRUE(LogHas("Failed to fetch config from server, retry in 30s")) << Log();
}

TEST_F(AgentTest, TriggerCommands) {
  peer_.SetConfig(Device("boxT", {Script("a:b", "S|ok")}));
  agent::DeviceAgent* a = StartAgent(NewAgent());
  ASSERT_TRUE(zvtest::WaitFor([&] { return Reported("a:b").has_value(); }, 30)) << Log();

  const size_t before = peer_.Requests().size();
  ASSERT_TRUE(peer_.Trigger("sync-now", false));  // any text starting with "sync"
  size_t contents = 0;
  for (size_t i = before; i < peer_.Requests().size(); ++i) {
    if (peer_.Requests()[i].method == "Content") contents++;
  }
  EXPECT_EQ(contents, 1u);

  auto r = a->OnTrigger("reconcile:a:b");  // the name is everything after the first ":"
  EXPECT_TRUE(r) << r.error().msg;
  r = a->OnTrigger("reconcile:zzz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "config zzz not found");
  auto over = peer_.Trigger("hello", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().msg, "no such method: ");

  StopAgent(/*keep=*/true);
  auto after = a->OnTrigger("sync");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().msg, "the device was shutdown");
}

TEST_F(AgentTest, TwoSyncsAtOnceFetchOnce) {
  peer_.SetConfig(Device("boxT", {}));
  agent::DeviceAgent* a = StartAgent(NewAgent());
  ASSERT_TRUE(LogHas("Current config state:")) << Log();
  // When the first Get came before the session was up, a start-up fetch is still retrying;
  // a sync during it would be refused before the held one is reached.
  ASSERT_TRUE(zvtest::WaitFor([&] { return a->FetchIdle() && a->Manager().Idle(); }, 10)) << Log();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  peer_.On("deviceconfig", "Content", [&](const testpeer::Request&) {
    held++;
    released.wait();
    return std::vector<std::string>{testpeer::MgmtPeer::Encode(rpc::deviceconfig::contentRes{
        {}, EncodeJSON(Device("boxT", {}))})};
  });
  auto first = std::async(std::launch::async, [&] { return a->OnTrigger("sync"); });
  ASSERT_TRUE(zvtest::WaitFor([&] { return held.load() == 1; }, 10));
  auto second = a->OnTrigger("sync");  // answered at once while the first still waits
  EXPECT_TRUE(second);
  EXPECT_TRUE(LogHas("fetchOnce is not allowed, other calling is on the fly"));
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(held.load(), 1);
}

// A server that keeps a fetch or a report waiting for ever neither wedges the single fetch
// (and with it every later "sync") nor the manager's only worker.
TEST_F(AgentTest, ASilentServerWedgesNeitherTheFetchNorTheReports) {
  zvtest::WriteFile(rt_.ws + "/registered", "");
  const auto device = Device("boxT", {Script("a", "S|a"), Script("b", "S|b")});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hooks may still run while the fixture stops the agent: they own what they use.
  auto contents = std::make_shared<std::atomic<int>>(0);
  auto states = std::make_shared<std::atomic<int>>(0);
  peer_.On("deviceconfig", "Content", [device, contents, released](const testpeer::Request&) {
    if ((*contents)++ == 0) released.wait_for(60s);
    return std::vector<std::string>{testpeer::MgmtPeer::Encode(rpc::deviceconfig::contentRes{{}, EncodeJSON(device)})};
  });
  peer_.On("state", "SetState", [states, released](const testpeer::Request&) {
    if ((*states)++ == 0) released.wait_for(60s);
    return std::vector<std::string>{testpeer::MgmtPeer::Encode(rpc::ServerRes{})};
  });
  AgentOptions o;
  o.start_pause = 300ms;  // the session is up before the first Get
  o.fetch_retry = 100ms;
  o.call_timeout = 500ms;
  o.timepoint_reporter = false;
  StartAgent(agent::DeviceAgent::New("boxT", "sup1", "box", rt_.ws, {{0, "127.0.0.1", peer_.Port()}},
                               "1.0.0-20240101000000", o));
  const bool both_reported = peer_.WaitRequests("state", "SetState", 2, 30s);
  release.set_value();
  EXPECT_TRUE(both_reported) << Log();
  EXPECT_GE(contents->load(), 2);
  // The held Get is the start-up one, or the first of the fetch when the session came late.
  const std::string log = Log();
  EXPECT_TRUE(log.find("Failed to get config from server: i/o deadline reached") != std::string::npos ||
              log.find("Failed to fetch config from server, retry in 30s, err: i/o deadline reached") !=
                  std::string::npos)
      << log;
  EXPECT_TRUE(LogHas("failed to notify: i/o deadline reached")) << Log();
}

// The owner lets go of the agent while the manager's worker waits inside a report: the agent
// and its manager end on the owner's side, never on the worker inside its reporter call.
TEST_F(AgentTest, LettingGoDuringAReportEndsTheAgentOnTheOwnersSide) {
  zvtest::WriteFile(rt_.ws + "/registered", "");
  peer_.SetConfig(Device("boxT", {Script("a", "S|a")}));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  peer_.On("state", "SetState", [released](const testpeer::Request&) {
    released.wait_for(60s);
    return std::vector<std::string>{testpeer::MgmtPeer::Encode(rpc::ServerRes{})};
  });
  auto a = NewAgent();
  started_ = std::async(std::launch::async, [raw = a.get()] { return raw->Start(); });
  ASSERT_TRUE(peer_.WaitRequests("state", "SetState", 1, 30s)) << Log();
  auto gone = std::async(std::launch::async, [&a] { a.reset(); });
  const bool let_go = gone.wait_for(30s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(let_go) << Log();  // the report in flight did not hold the owner up
  ASSERT_EQ(started_.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(started_.get());
  EXPECT_TRUE(LogHas("[name:a ver:1] failed to notify")) << Log();
}

TEST_F(AgentTest, ReportedReasonIsCutAtSixtyFourBytes) {
  peer_.SetConfig(Device("boxT", {}));
  agent::DeviceAgent* a = StartAgent(NewAgent());
  ASSERT_TRUE(LogHas("Current config state:")) << Log();
  config::ConfigResult r;
  r.Name = "long";
  r.Type = "failed";
  r.Reason = std::string(100, 'x');
  ASSERT_TRUE(a->Notify(r));
  EXPECT_EQ(Reported("long")->Reason, std::string(64, 'x'));
  // A character that crosses byte 64 is left out whole.
  r.Name = "wide";
  r.Reason = std::string(63, 'x') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(a->Notify(r));
  EXPECT_EQ(Reported("wide")->Reason, std::string(63, 'x'));
  EXPECT_NE(Log().find("ConfigResults: long reason too long, truncated: " + std::string(100, 'x')), std::string::npos);
  // Text that is not UTF-8 keeps its 64 bytes, each reported as U+FFFD.
  r.Name = "latin";
  r.Reason = std::string(100, '\xB0');  // Latin-1 degree signs
  ASSERT_TRUE(a->Notify(r));
  EXPECT_EQ(Reported("latin")->Reason, ToValidUtf8(std::string(64, '\xB0')));
}

// The cut leaves out at most the one well-formed character that crosses it.
TEST(ReasonCut, StepsBackOnlyOverACharacterThatCrossesTheCut) {
  const std::string x60(60, 'x');
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {x60 + "abc\xC3\xA9tail", 63},          // two-byte character across the cut
      {x60 + "ab\xE2\x82\xACtail", 62},       // three bytes
      {x60 + "a\xF0\x9F\x98\x80tail", 61},    // four bytes
      {x60 + "abcd\xC3\xA9", 64},             // starts at the cut: nothing to leave out
      {x60 + "ab\xC3\xA9\xC3\xA9", 64},       // a whole character ends at the cut
      {std::string(100, '\xB0'), 64},          // Latin-1: continuation bytes only
      {x60 + "\xE9\xB0\xB0\xB0\xB0\xB0", 64},  // Latin-1 letter and signs
      {x60 + "abc\xE2\x82x", 64},             // a cut-short sequence is no character
      {x60 + "abc\xC3\xC3\xA9", 64},          // a lone lead byte before the cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::CutUtf8(c.in, 64), c.in.substr(0, c.want)) << c.in;
  }
  EXPECT_EQ(agent::CutUtf8("short", 64), "short");
}

TEST_F(AgentTest, TemporaryIdentityNeverTurnsGreen) {
  peer_.SetConfig(Device("boxT", {}));
  ASSERT_TRUE(SetStatusLed("red"));  // as the bring-up leaves it
  StartAgent(NewAgent("999999"));
  ASSERT_TRUE(LogHas("connected to server: 0:127.0.0.1:" + std::to_string(peer_.Port()))) << Log();
  EXPECT_EQ(zvtest::ReadFile(dir_ / "leds/sys/class/leds/led1/brightness"), "1");
  EXPECT_NE(zvtest::ReadFile(dir_ / "leds/sys/class/leds/led2/brightness"), "1");
}

TEST_F(AgentTest, AnEmptyServerListKeepsTheCurrentOne) {
  peer_.SetConfig(Device("boxT", {}));
  agent::DeviceAgent* a = StartAgent(NewAgent());
  ASSERT_TRUE(LogHas("Already connected to the best server(")) << Log();
  EXPECT_EQ(a->ServerDialer().GetCurrentServer().Port, peer_.Port());
}

TEST_F(AgentTest, ReconnectStaysOnTheBestServerAndMovesOtherwise) {
  peer_.SetConfig(Device("boxT", {}));
  peer_.SetServerList({{3, "127.0.0.1", peer_.Port()}});
  agent::DeviceAgent* a = StartAgent(NewAgent());
  // The first connection fetches the server's list and finds itself on its best server.
  ASSERT_TRUE(LogHas("Already connected to the best server(0:127.0.0.1:" + std::to_string(peer_.Port()) + ")")) << Log();
  auto session = peer_.WaitSession(5s);
  // Asked again with the same list: the session stays.
  ASSERT_TRUE(a->Reconnect());
  std::this_thread::sleep_for(300ms);  // longer than the close delay: nothing may happen
  EXPECT_EQ(peer_.WaitSession(5s), session);

  // A list whose best server is another one: the session is closed and dialed again.
  testpeer::MgmtPeer other;
  other.SetConfig(Device("boxT", {}));
  peer_.SetServerList({{4, "127.0.0.1", other.Port()}});
  ASSERT_TRUE(a->Reconnect());
  EXPECT_TRUE(LogHas("is not best, reconnect...")) << Log();
  EXPECT_TRUE(other.WaitSession(20s) != nullptr) << Log();
}

}  // namespace
