// The services the agent serves: "exec" opened by the management server over the session,
// and the agent-control service on the local socket, with a real configuration manager and
// executor behind it; the tag-me tool and the uninstall command through the executable.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/control/control.h"
#include "agent/executor/executor.h"
#include "agent/manager/manager.h"
#include "embed/embed.h"
#include "psh/extension.h"
#include "psh/psh.h"
#include "psh/winsize.h"
#include "rpc/exec/exec.h"
#include "rpc/login/login.h"
#include "support/mgmt_peer.h"
#include "support/runtime.h"
#include "support/testutil.h"
#include "tavlo/apps/trigger/trigger.h"
#include "tavlo/daemon.h"
#include "timepoint/timepoint.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testpeer::MgmtPeer;
using testpeer::Request;

// Entry puts this between the header line and the script body. It ends in a newline so that the
// body starts on a line of its own.
constexpr const char* kFence = "# ----------------\n";

// The agent side the control service talks to: box id, the configuration client of the
// session, and uninstall through a real manager.
struct TestAgent : agent::control::AgentControl {
  std::string BoxID() const override { return "box1"; }
  std::shared_ptr<rpc::deviceconfig::Invoker> ConfigInvoker() override { return invoker; }
  // The count goes up before the manager runs, so a failed attempt is counted too. The text put
  // before the manager's error is part of what the client finally sees, and the uninstall test
  // matches it from the start of the message.
  Result<> Uninstall() override {
    ++uninstalls;
    auto r = mgr->Uninstall();
    if (!r) return Errf("failed to uninstall all config: {}", r.error().msg);
    return {};
  }
  bool UnderSupervisor() const override { return supervised; }

  std::shared_ptr<rpc::deviceconfig::Invoker> invoker;
  // Not owned. The fixture's mgr_ holds the manager, so the agent has to be stopped before that is
  // reset; TearDown keeps this order.
  agent::manager::Manager* mgr = nullptr;
  // Chooses the process a kill is aimed at: the parent when true, this process when false.
  bool supervised = false;
  std::atomic<int> uninstalls{0};
};

// One agent reached from both ends: peer_ plays the management server over the session, and local
// clients come in through the Unix socket. Requests on the control service go from handler_ to
// host_, and from there either to mgr_ or back over the session to peer_.
class HandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<zvtest::RuntimeWorkspace>(tmp_.path(), "box1", "sup7");
    ws_ = rt_->ws;
    factory_ = rt_->factory;
    mgr_ = std::make_unique<agent::manager::Manager>(agent::executor::New(factory_, ws_));

    agent_ = tavlo::NewAgent("test", "box1", std::make_shared<tavlo::UnixListener>(Sock()),
                             peer_.Dialer());
    host_ = std::make_shared<TestAgent>();
    host_->mgr = mgr_.get();
    // The invoker needs the agent and the agent's handler needs the host, so the host is filled in
    // between the two, before Start lets a request arrive. Calls on it travel over the session to
    // the "deviceconfig" service of peer_.
    host_->invoker = std::make_shared<rpc::deviceconfig::Invoker>(
        agent_->NewServerDialer(tavlo::mux::HashIndicator("deviceconfig")));
    handler_ = std::make_shared<agent::control::agentHandler>(host_);
    // Short enough that the tests can wait it out: the 200ms sleep after an uninstall without a
    // kill is four times this delay.
    handler_->kill_delay = 50ms;
    // Replaces the real termination, which would hit the test process itself or its parent. The
    // pid is only recorded.
    handler_->terminate = [this](pid_t pid) { killed_ = pid; };
    auto exec = rpc::exec::NewHandler(factory_);
    // The first argument picks the side a service is offered on: 0 for streams the server opens
    // over the session, 1 for the local socket. Exec is registered on both, the control service on
    // 1 alone, login and trigger on 0 alone.
    ASSERT_TRUE(agent_->RegisterHandler(0, rpc::exec::INDICATOR, exec));
    ASSERT_TRUE(agent_->RegisterHandler(1, rpc::exec::INDICATOR, exec));
    ASSERT_TRUE(agent_->RegisterHandler(1, agent::control::AGENT_INDICATOR, handler_));
    ASSERT_TRUE(agent_->RegisterHandler(0, rpc::login::INDICATOR, rpc::login::NewHandler(factory_)));
    ASSERT_TRUE(agent_->RegisterHandler(
        0, tavlo::apps::trigger::INDICATOR_TRIGGER,
        tavlo::apps::trigger::NewTriggerHandler([](const std::string& in) -> Result<std::string> {
          if (in == "sync") return std::string("synced");
          // The name is formatted as an empty string, so the message ends right after the colon
          // and its space, whatever method was asked for.
          return Errf("no such method: {}", "");
        })));
    ASSERT_TRUE(agent_->Start());
    // Start returns before the session is up. The server's end and the agent's end learn of it
    // separately, so both are awaited, and the socket file as well, since tests connect to it
    // straight away.
    ASSERT_TRUE(peer_.WaitSession(10s));
    ASSERT_TRUE(zvtest::WaitFor([&] { return agent_->Session() && fs::exists(Sock()); }, 10));
  }
  void TearDown() override {
    (void)agent_->Stop();
    // The manager goes only after the agent has stopped, because the control handler reaches it
    // through a raw pointer, and before the runtime it was built on.
    mgr_.reset();
    rt_.reset();
  }
  // The executable is given just the workspace and works out the socket path itself, so this name
  // must agree with the one it uses.
  std::string Sock() const { return ws_ + "/zorvane.sock"; }
  // Builds a version "1" entry, run at boot, whose script is a header line naming uninstall, the
  // fence, and then the given body.
  static config::NodeLevelConfig Entry(const std::string& name, const std::string& body) {
    config::NodeLevelConfig e;
    e.InlineConfig.Name = name;
    e.InlineConfig.Version = "1";
    e.InlineConfig.RunAt = {"@boot"};
    e.InlineConfig.Scripts = std::string("#  apis: uninstall\n") + kFence + body;
    return e;
  }
  // A raw connection to the local socket, opened with the agent-control indicator.
  tavlo::mux::Conn Local() {
    // A failed dial is reported here but does not end the test, so the caller must check the
    // result for null before using it.
    auto c = agent::control::NewAgentDialer(Sock())->Dial();
    EXPECT_TRUE(c);
    return c ? *c : nullptr;
  }

  // Declared first and so destroyed last: the workspace of rt_ and the socket lie below this
  // directory.
  zvtest::TempDir tmp_;
  std::unique_ptr<zvtest::RuntimeWorkspace> rt_;
  std::string ws_;
  MgmtPeer peer_;
  std::shared_ptr<psh::PshFactory> factory_;
  std::unique_ptr<agent::manager::Manager> mgr_;
  std::shared_ptr<tavlo::Agent> agent_;
  std::shared_ptr<TestAgent> host_;
  std::shared_ptr<agent::control::agentHandler> handler_;
  // Zero means no kill so far. It is atomic because the delayed kill does not run on the test's
  // thread.
  std::atomic<pid_t> killed_{0};
};

TEST_F(HandlersTest, ExecFromTheServer) {
  auto two = peer_.Exec("echo first; echo second");
  ASSERT_TRUE(two) << two.error().msg;
  // The line end after the last line is dropped and the one between the lines stays:
  // "first\nsecond\n" becomes "first\nsecond".
  EXPECT_EQ(two->Result, "first\nsecond");
  EXPECT_EQ(two->Error, "");

  // A script that fails is still an answered call: the failure is in the reply's Error field, and
  // what was printed before the exit is not returned.
  auto failed = peer_.Exec("echo partial; exit 3");
  ASSERT_TRUE(failed) << failed.error().msg;
  EXPECT_NE(failed->Error, "");
  EXPECT_EQ(failed->Result, "");

  // The script runs in the runtime: the device's variables and the workspace are there.
  auto env = peer_.Exec("echo $ZORVANE_DEVICE_ID $ZORVANE_WORKSPACE");
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Result, "box1 " + ws_);
}

// An output larger than one frame: the reply keeps the first whole lines that fit and says
// how much was cut, where the whole output could not be sent at all.
TEST_F(HandlersTest, ExecOutputCutToFitOneFrame) {
  const size_t limit = tavlo::rw::MAX_BYTES_LENGHT.load();
  // Each line takes 64 bytes, so the output comes to about three times the limit. With a limit of
  // 65536, for example, that is 3072 lines and 196608 bytes.
  const size_t lines = 3 * limit / 64;  // of 63 characters and a line end
  const std::string line(63, 'x');
  auto r = peer_.Exec("yes " + line + " | head -n " + std::to_string(lines));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Error, "");
  ASSERT_LT(r->Result.size(), limit);
  // The notice is the last line and has no line end of its own, so the last '\n' separates it from
  // the kept output.
  const auto cut = r->Result.rfind('\n');
  ASSERT_NE(cut, std::string::npos);
  const std::string kept = r->Result.substr(0, cut);
  // Without a lower bound, a reply that kept just a line or two would pass as well.
  EXPECT_GT(kept.size(), limit / 2);
  // n whole lines without the final line end are 64n - 1 bytes, which leaves 63 when divided by
  // 64. A cut inside a line would leave another remainder.
  EXPECT_EQ(kept.size() % 64, 63u) << "whole lines only";
  EXPECT_EQ(kept.substr(0, 128), line + "\n" + line + "\n");
  // The total is counted after the last line end was dropped, hence lines * 64 - 1.
  EXPECT_EQ(r->Result.substr(cut + 1), "[output truncated: first " + std::to_string(kept.size()) +
                                           " of " + std::to_string(lines * 64 - 1) + " bytes]");
}

TEST_F(HandlersTest, TriggerFromTheServer) {
  auto ok = peer_.Trigger("sync", false);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(*ok, "synced");
  auto bad = peer_.Trigger("hello", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "no such method: ");
}

TEST_F(HandlersTest, ExecRequestThatIsNotARecordIsClosedUnanswered) {
  auto c = peer_.Open("exec");
  ASSERT_TRUE(c);
  // 0xc1 is the one byte that msgpack never assigns. The frame around it is well formed, so the
  // request gets past the framing and fails in the decoding.
  ASSERT_TRUE(tavlo::rw::WriteBytes(**c, std::optional<std::string_view>(std::string_view("\xc1", 1))));
  char b;
  auto r = (*c)->Read(&b, 1);
  ASSERT_FALSE(r);
}

// The operator's terminal over the session: a nested yamux client on the "login" stream.
TEST_F(HandlersTest, LoginFromTheServer) {
  auto c = peer_.Login("op", "unchecked");
  ASSERT_TRUE(c) << c.error().msg;
  auto s = tavlo::yamux::Session::Client(*c, tavlo::yamux::DefaultConfig());
  ASSERT_TRUE(s);
  auto win = (*s)->OpenStream();
  ASSERT_TRUE(win);
  // A stream says what it is for in its first string: WINDOW is followed by a size record, PIPE by
  // the raw bytes of the terminal.
  ASSERT_TRUE(tavlo::rw::WriteString(**win, "WINDOW"));
  ASSERT_TRUE(tavlo::rw::WriteObject(**win, psh::WindowSize{30, 100, 0, 0}));
  // The size and the input travel on separate streams with no order between them. The pause lets
  // the size arrive before stty asks for it.
  std::this_thread::sleep_for(200ms);
  auto pipe = (*s)->OpenStream();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(tavlo::rw::WriteString(**pipe, "PIPE"));
  // The final exit ends the shell, and with it the stream the loop below reads from.
  const std::string in = "stty size; echo at-$ZORVANE_DEVICE_ID; exit\n";
  ASSERT_TRUE((*pipe)->Write(in.data(), in.size()));
  (*pipe)->SetReadDeadline(tavlo::rw::Clock::now() + 30s);
  std::string out;
  char buf[4096];
  // Reads until the stream ends or the 30s deadline passes; in both cases the checks below run on
  // what has arrived.
  for (;;) {
    auto n = (*pipe)->Read(buf, sizeof buf);
    if (!n) break;
    out.append(buf, *n);
  }
  // A terminal may echo its input and print prompts, so the output is searched, not compared.
  // Neither text occurs in the input as typed, so an echo alone cannot satisfy the checks.
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("at-box1"), std::string::npos) << out;
  (void)(*s)->Close();
}

TEST_F(HandlersTest, TagMeStopsAtTheFirstFailure) {
  peer_.On("deviceconfig", "SetTag", [](const Request&) {
    return std::vector<std::string>{MgmtPeer::Encode(rpc::ServerRes{"tag refused"})};
  });
  agent::control::agentInvoker inv(agent::control::NewAgentDialer(Sock()));
  auto r = inv.TagMe({{"a", "1"}, {"b", "2"}});
  ASSERT_FALSE(r);
  // Both hops leave their mark: "remote error: " comes from the agent's call to the server,
  // "remote err: " from the local client's call to the agent.
  EXPECT_EQ(r.error().msg, "remote err: remote error: tag refused");
  size_t settags = 0;
  for (const auto& q : peer_.Requests()) settags += q.method == "SetTag";
  // Two tags were given but one request reached the server, so the second was not sent after the
  // refusal.
  EXPECT_EQ(settags, 1u);
}

TEST_F(HandlersTest, UnknownMethodIsClosedWithoutReply) {
  tavlo::mux::Conn c = Local();
  ASSERT_TRUE(c);
  ASSERT_TRUE(tavlo::rw::WriteString(*c, "LIST"));
  char b;
  auto r = c->Read(&b, 1);
  ASSERT_FALSE(r);
  // An end of stream, not just some read error: the agent closed the connection without writing a
  // byte.
  EXPECT_TRUE(IsEOF(r.error())) << r.error().msg;
}

TEST_F(HandlersTest, UninstallRunsEveryUninstallAndKillsWhenAsked) {
  // The script's memory between runs: the first uninstall creates this file, and a later one finds
  // it and exits with 4.
  const std::string marker = tmp_.path() + "/uninstalled";
  // The first uninstall succeeds, later ones fail.
  ASSERT_TRUE(mgr_->Update({Entry("web", "if [ \"$1\" = uninstall ]; then [ -e " + marker +
                                              " ] && exit 4; echo gone > " + marker +
                                              "; fi\necho 'S|ok'\n")}));
  // The uninstall needs "web" to be a current config, so the test waits for the update to be taken
  // up and for its run to finish.
  ASSERT_TRUE(zvtest::WaitFor([&] { return mgr_->Idle() && !mgr_->CurrentConfigs().empty(); }, 20));

  agent::control::agentInvoker inv(agent::control::NewAgentDialer(Sock()));
  ASSERT_TRUE(inv.Uninstall(false));
  EXPECT_EQ(zvtest::ReadFile(marker), "gone\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(killed_.load(), 0);

  // A failing uninstall: the agent's error travels back; kill-me
  // targets this process (no supervisor) after the delay, with the reply written first.
  auto again = inv.Uninstall(true);
  ASSERT_FALSE(again);
  // rfind from position 0 returns 0 only when the message begins with the prefix. The rest depends
  // on the manager and is left open.
  EXPECT_EQ(again.error().msg.rfind("remote err: failed to uninstall all config: ", 0), 0u)
      << again.error().msg;
  ASSERT_TRUE(zvtest::WaitFor([&] { return killed_.load() != 0; }, 5));
  EXPECT_EQ(killed_.load(), ::getpid());

  host_->supervised = true;
  // Cleared so that the wait below sees the new kill and not the one recorded before.
  killed_ = 0;
  (void)inv.Uninstall(true);
  ASSERT_TRUE(zvtest::WaitFor([&] { return killed_.load() != 0; }, 5));
  // With a supervisor the target is the parent process. The reply was ignored because only the
  // target matters here.
  EXPECT_EQ(killed_.load(), ::getppid());
}

TEST_F(HandlersTest, TagMeAndUninstallThroughTheExecutable) {
  const std::string exe = zvtest::AgentExe();
  // A tag is split at its first '=', so "a=b=c" sets "a" to "b=c". The tool talks to the agent
  // over the socket in ws_, and the tags end up at the test server.
  auto ok = zvtest::Run({exe, ":::", "tagme", "-w", ws_, "a=b=c", "room=7"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(peer_.Tags("box1"), (std::map<std::string, std::string>{{"a", "b=c"}, {"room", "7"}}));

  auto bad = zvtest::Run({exe, ":::", "tagme", "-w", ws_, "a=1", "novalue"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid tag segs: novalue"), std::string::npos) << bad.err;

  // Without tags the tool prints its help to standard output and counts as successful.
  auto help = zvtest::Run({exe, ":::", "tagme"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("qzor tag me"), std::string::npos) << help.out;

  auto up = zvtest::Run({exe, "uninstall", "-w", ws_});
  EXPECT_EQ(up.status, 0) << up.err;
  EXPECT_NE(up.err.find("Uninstalling ...."), std::string::npos) << up.err;
  // Shows that the command went through the running agent's control service and did not uninstall
  // by itself.
  EXPECT_EQ(host_->uninstalls.load(), 1);
}

TEST(UninstallCommand, MissingSocketFailsAtOnce) {
  zvtest::TempDir tmp;
  auto r = zvtest::Run({zvtest::AgentExe(), "uninstall", "-workspace=" + tmp.path()});
  EXPECT_EQ(r.status, 1);
  // The whole of standard error is compared: the missing file ends the command with this one line,
  // with no progress text before it.
  EXPECT_EQ(r.err, "stat " + tmp.path() + "/zorvane.sock: no such file or directory\n");

  auto t = zvtest::Run({zvtest::AgentExe(), ":::", "tagme", "-w", tmp.path(), "a=b"});
  EXPECT_EQ(t.status, 1);
  EXPECT_NE(t.err.find("stat " + tmp.path() + "/zorvane.sock: no such file or directory"),
            std::string::npos)
      << t.err;
}

// A kill still pending when its handler goes is dropped with it: the timer must not run on
// into what the terminate function touches (here a local of this test).
TEST(AgentHandler, PendingKillEndsWithTheHandler) {
  // The least a host can be. No configuration client is needed, as the test calls nothing but
  // Uninstall.
  struct Host : agent::control::AgentControl {
    std::string BoxID() const override { return "box1"; }
    std::shared_ptr<rpc::deviceconfig::Invoker> ConfigInvoker() override { return nullptr; }
    Result<> Uninstall() override { return {}; }
    bool UnderSupervisor() const override { return false; }
  };
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> calls{0};
  auto handler = std::make_shared<agent::control::agentHandler>(std::make_shared<Host>());
  // Long enough for the reply to be read, the thread joined and the handler dropped while the kill
  // is still pending.
  handler->kill_delay = 1s;
  handler->terminate = [&calls](pid_t) { ++calls; };
  // Handle serves this one connection and returns. The lambda refers to the test's pointer instead
  // of copying it, so the reset below is not held up by a second owner.
  std::thread serve([&] { (void)handler->Handle(std::make_shared<tavlo::rw::FdStream>(sv[1])); });
  // Hands out the other end of the socket pair. There is just one such end, so this client is good
  // for a single call.
  agent::control::agentInvoker inv(std::make_shared<tavlo::mux::funcDialer>(
      [&]() -> Result<tavlo::mux::Conn> { return tavlo::mux::Conn(std::make_shared<tavlo::rw::FdStream>(sv[0])); }));
  EXPECT_TRUE(inv.Uninstall(true));
  // The handler may be dropped only once Handle has returned.
  serve.join();
  handler.reset();
  // Half a second past the moment the kill was due, so a timer that had survived would have
  // counted by now.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace zorvane
