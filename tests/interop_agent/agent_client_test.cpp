// The agent's "exec" and "login" services on its local socket, driven by a client built on
// the Go reference yamux and MessagePack libraries.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "embed/embed.h"
#include "psh/extension.h"
#include "psh/psh.h"
#include "rpc/exec/exec.h"
#include "rpc/login/login.h"
#include "support/runtime.h"
#include "support/testutil.h"
#include "tavlo/daemon.h"

namespace zorvane {
namespace {

namespace fs = std::filesystem;

// Serves the two handlers on a Unix socket inside a temporary workspace and lets a separate client
// process talk to them. One thread accepts connections and hands each to its own task, where the
// router passes it to a handler. SetUp builds the workspace first, since both handlers take its
// factory; TearDown undoes this in the order the threads need.
class AgentClientInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_unique<zvtest::RuntimeWorkspace>(tmp_.path(), "box1", "sup7");
    ws_ = rt_->ws;
    // An agent started by an init system carries TERM=dumb; a remote shell must still get
    // its terminal's own screen-256color.
    if (const char* t = std::getenv("TERM")) saved_term_ = t;
    setenv("TERM", "dumb", 1);
    auto factory = rt_->factory;
    router_ = std::make_shared<tavlo::mux::uint32MuxHandler>();
    router_->Register(rpc::exec::INDICATOR, rpc::exec::NewHandler(factory));
    router_->Register(rpc::login::INDICATOR, rpc::login::NewHandler(factory));
    auto acc = tavlo::UnixListener(Sock()).Listen();
    ASSERT_TRUE(acc) << acc.error().msg;
    acceptor_ = *acc;
    loop_ = std::thread([this] {
      for (;;) {
        auto c = acceptor_->Accept();
        if (!c) return;
        tasks_.Go([this, conn = *c] { (void)router_->Handle(conn); });
      }
    });
  }
  // Closing the acceptor makes Accept fail, which ends the loop. The loop is joined before the
  // tasks so that no task can be added during JoinAll, and the workspace goes last because the
  // handlers were made with its factory.
  void TearDown() override {
    (void)acceptor_->Close();
    loop_.join();
    tasks_.JoinAll();
    rt_.reset();
    if (saved_term_) {
      setenv("TERM", saved_term_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }
  std::string Sock() const { return ws_ + "/zorvane.sock"; }

  zvtest::TempDir tmp_;
  std::unique_ptr<zvtest::RuntimeWorkspace> rt_;
  std::string ws_;
  std::shared_ptr<tavlo::mux::uint32MuxHandler> router_;
  std::shared_ptr<tavlo::Acceptor> acceptor_;
  std::thread loop_;
  TaskGroup tasks_;
  std::optional<std::string> saved_term_;
};

TEST_F(AgentClientInterop, Exec) {
  auto r = zvtest::Run({ZV_AGENT_CLIENT, "exec", Sock(), "echo one; echo two"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The client prints the result quoted, so the line break shows as a backslash and an n; the
  // newline after "two" is not part of the result.
  EXPECT_EQ(r.out, "RESULT \"one\\ntwo\"\nERROR \"\"\n");
}

TEST_F(AgentClientInterop, Login) {
  auto r = zvtest::Run(
      {ZV_AGENT_CLIENT, "login", Sock(), "stty size; echo T=$TERM D=$ZORVANE_DEVICE_ID; exit\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  // stty prints rows before columns: 40 rows, 120 columns.
  EXPECT_NE(r.out.find("40 120"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("T=screen-256color D=box1"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zorvane
