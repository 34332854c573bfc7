// The built zorvane-devserver with its operator commands, against a fake agent made of the
// session library's agent side with handlers for trigger, exec and login.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "common/codec.h"
#include "psh/winsize.h"
#include "rpc/exec/exec.h"
#include "rpc/login/login.h"
#include "rpc/register/register.h"
#include "rpc/state/state.h"
#include "support/testutil.h"
#include "tavlo/apps/trigger/trigger.h"
#include "tavlo/daemon.h"
#include "tavlo/rw/object.h"
#include "tavlo/yamux/yamux.h"

namespace zorvane {
namespace {

using namespace std::chrono_literals;
using tavlo::mux::Conn;

// The login side of the fake agent: the remote terminal protocol, with a "shell" that
// answers every input line in capitals and starts by telling the size it was given.
Result<> FakeTerminal(Conn c) {
  rpc::login::loginReq req;
  if (auto r = tavlo::rw::ReadMsgpackObject(*c, req); !r) return r;
  auto s = tavlo::yamux::Session::Server(c, tavlo::yamux::DefaultConfig());
  if (!s) return tl::unexpected(s.error());
  psh::WindowSize size;
  for (int i = 0; i < 2; i++) {
    auto st = (*s)->AcceptStream();
    if (!st) break;
    auto purpose = tavlo::rw::ReadStringAlt(**st);
    if (purpose && *purpose == "WINDOW") {
      (void)tavlo::rw::ReadMsgpackObject(**st, size);
      continue;
    }
    std::string greet = "size " + std::to_string(size.Rows) + "x" + std::to_string(size.Cols) + "\n";
    (void)(*st)->Write(greet.data(), greet.size());
    char buf[256];
    for (;;) {
      auto n = (*st)->Read(buf, sizeof buf);
      if (!n) break;
      std::string up(buf, *n);
      for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      (void)(*st)->Write(up.data(), up.size());
    }
    (void)(*st)->Close();
  }
  (void)(*s)->Close();
  return {};
}

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = tmp_ / "ctl.sock";
    log_ = tmp_ / "devserver.out";
    server_ = std::make_unique<zvtest::Child>(
        std::vector<std::string>{ZV_DEVSERVER_EXE, "-listen=127.0.0.1:0", "--http", "127.0.0.1:0",
                                 "-folder=" + std::string(ZV_SOURCE_DIR) + "/examples", "-control=" + sock_},
        std::map<std::string, std::string>{}, log_);
    std::smatch m;
    ASSERT_TRUE(zvtest::WaitFor([&] {
      out_ = zvtest::ReadFile(log_);
      return std::regex_search(out_, m, std::regex("listening agents=127.0.0.1:(\\d+)"));
    }, 20)) << out_;
    port_ = std::stoi(m[1]);

    int port = port_;
    auto dialer = std::make_shared<tavlo::mux::funcDialer>([port]() -> Result<Conn> {
      auto c = tavlo::rw::DialTCP("127.0.0.1", port, 5000ms);
      if (!c) return tl::unexpected(c.error());
      return Conn(std::move(*c));
    });
    agent_ = tavlo::NewAgent("test", "box7", nullptr, dialer, {}, {{"version", "9.9"}, {"class", "box"}});
    ASSERT_TRUE(agent_->RegisterHandler(
        0, tavlo::apps::trigger::INDICATOR_TRIGGER,
        tavlo::apps::trigger::NewTriggerHandler([this](const std::string& in) -> Result<std::string> {
          triggers_.push_back(in);
          if (in == "sync") return std::string();
          return Errf("no such method: {}", "");
        })));
    ASSERT_TRUE(agent_->RegisterHandler(0, rpc::exec::INDICATOR, std::make_shared<tavlo::mux::funcHandler>([](Conn c) {
      rpc::exec::execReq q;
      if (tavlo::rw::ReadMsgpackObject(*c, q)) {
        (void)tavlo::rw::WriteObject(*c, rpc::exec::execRes{"ran: " + q.Cmd, ""});
      }
      return c->Close();
    })));
    ASSERT_TRUE(agent_->RegisterHandler(0, rpc::login::INDICATOR,
                                        std::make_shared<tavlo::mux::funcHandler>(FakeTerminal)));
    ASSERT_TRUE(agent_->Start());
    ASSERT_TRUE(Printed("connect box=box7"));
    ASSERT_TRUE(zvtest::WaitFor([&] { return agent_->Session() != nullptr; }, 10));
  }
  void TearDown() override {
    if (agent_) (void)agent_->Stop();
  }
  zvtest::RunResult Cmd(std::vector<std::string> words, const std::string& input = "") {
    words.insert(words.begin(), {ZV_DEVSERVER_EXE, "-control=" + sock_});
    return zvtest::Run(words, {}, 60, input);
  }
  bool Printed(const std::string& part) {
    return zvtest::WaitFor([&] { return (out_ = zvtest::ReadFile(log_)).find(part) != std::string::npos; }, 15);
  }

  zvtest::TempDir tmp_;
  std::string sock_, log_, out_;
  int port_ = 0;
  std::unique_ptr<zvtest::Child> server_;
  std::shared_ptr<tavlo::Agent> agent_;
  std::vector<std::string> triggers_;  // written by the agent's trigger tasks, one at a time
};

TEST_F(ControlTest, OperatorCommands) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out, err;
  } cases[] = {
      {{"trigger", "box7", "sync"}, 0, "ok\n", ""},
      {{"trigger", "box7", "hello"}, 1, "", "no such method: "},
      {{"exec", "box7", "--", "ls", "-l", "/"}, 0, "ran: ls -l /\n", ""},
      {{"exec", "box8", "true"}, 1, "", "box box8 is not connected"},
      {{"exec", "box7"}, 2, "", "usage: zorvane-devserver exec"},
      {{"reboot", "box7"}, 2, "", "unknown command \"reboot\""},
  };
  for (const auto& c : cases) {
    auto r = Cmd(c.words);
    EXPECT_EQ(r.status, c.status) << c.words[0] << " " << r.err;
    EXPECT_EQ(r.out, c.out) << c.words[0];
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(triggers_, (std::vector<std::string>{"sync", "hello"}));
  EXPECT_TRUE(Printed("operator trigger box=box7 input=\"sync\" ok"));
  EXPECT_TRUE(Printed("operator exec box=box7 input=\"ls -l /\" ok"));
}

// Registration and state reports show as one line each, and the last states in "boxes".
TEST_F(ControlTest, ReportsAndBoxes) {
  rpc::reg::Invoker reg(agent_->NewServerDialer(tavlo::mux::HashIndicator("register")));
  auto cfg = reg.MustRegister("box7", "sup1", "arm64", "box", "9.9", "linux");
  ASSERT_TRUE(cfg) << cfg.error().msg;
  ASSERT_TRUE(cfg->has_value());
  EXPECT_EQ((*cfg)->ConfigBundle.size(), 3u);  // the example folder
  EXPECT_TRUE(Printed("register box=box7 supplier=sup1 class=box version=9.9 os=linux arch=arm64"));

  config::ConfigResult cr;
  cr.Name = "hello";
  cr.Version = "v1";
  cr.Type = "failed";
  cr.Reason = "disk full";
  cr.Time = Now();
  rpc::state::Invoker st(agent_->NewServerDialer(tavlo::mux::HashIndicator("state")));
  ASSERT_TRUE(st.SetState("box7", "hello", EncodeJSON(cr)));
  EXPECT_TRUE(Printed("state box=box7 config=hello version=v1 result=failed reason=\"disk full\""));

  auto r = Cmd({"boxes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("box7  addr=127.0.0.1:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("version=9.9"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"disk full\""), std::string::npos) << r.out;
}

// The terminal's bytes go both ways through the server, the window size reaches the box,
// and the end of the operator's input ends the terminal.
TEST_F(ControlTest, Login) {
  auto r = Cmd({"login", "box7"}, "hello there\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("size 24x80"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HELLO THERE"), std::string::npos) << r.out;
  EXPECT_TRUE(Printed("operator logout box=box7"));

  auto missing = Cmd({"login", "nobox"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("box nobox is not connected"), std::string::npos) << missing.err;
}

TEST_F(ControlTest, StopsOnSigtermAndOnlyOneServesASocket) {
  auto second = zvtest::Run({ZV_DEVSERVER_EXE, "-listen=127.0.0.1:0", "-http=127.0.0.1:0",
                             "-folder=" + std::string(ZV_SOURCE_DIR) + "/examples", "-control=" + sock_});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another zorvane-devserver answers on " + sock_), std::string::npos) << second.err;

  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(20), 0);
  EXPECT_FALSE(std::filesystem::exists(sock_));
}

}  // namespace
}  // namespace zorvane
