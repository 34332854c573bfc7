// The built zorvane-devserver with its operator commands, against a fake agent made of the
// session library's agent side with handlers for trigger, exec and login.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <regex>

#include "common/codec.h"
#include "devserver/control.h"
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
          {
            std::lock_guard l(triggers_mu_);
            triggers_.push_back(in);
          }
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
                                        std::make_shared<tavlo::mux::funcHandler>([this](Conn c) {
                                          return login_(std::move(c));
                                        })));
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
  // Written by the agent's trigger tasks; the reply reaches the test through a socket, which
  // orders nothing for a race detector.
  std::mutex triggers_mu_;
  std::vector<std::string> triggers_;
  std::vector<std::string> Triggers() {
    std::lock_guard l(triggers_mu_);
    return triggers_;
  }
  std::function<Result<>(Conn)> login_ = FakeTerminal;  // set before a test logs in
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
  EXPECT_EQ(Triggers(), (std::vector<std::string>{"sync", "hello"}));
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

// A box that ends its terminal right after writing: the operator gets all of it and then the
// end, and a write of its own still on the way (a window size) does not fail. A failed write
// ended the operator's session, which then dropped the output it had not read yet.
TEST_F(ControlTest, LoginRelayDeliversTheEndBeforeClosing) {
  login_ = [](Conn c) -> Result<> {
    rpc::login::loginReq req;
    ZTRY(tavlo::rw::ReadMsgpackObject(*c, req));
    const std::string last = "last words\n";
    ZTRY(c->Write(last.data(), last.size()));
    return c->Close();
  };
  auto op = tavlo::rw::DialUnix(sock_);
  ASSERT_TRUE(op) << op.error().msg;
  ASSERT_TRUE(tavlo::rw::WriteObject(**op, devserver::controlReq{"login", "box7", ""}));
  devserver::controlRes res;
  ASSERT_TRUE(tavlo::rw::ReadMsgpackObject(**op, res));
  EXPECT_EQ(res.Error, "");
  (*op)->SetReadDeadline(tavlo::rw::Clock::now() + 20s);
  std::string got;
  char buf[256];
  for (;;) {
    auto n = (*op)->Read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(IsEOF(n.error())) << n.error().msg;
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "last words\n");
  auto late = (*op)->Write("late", 4);
  EXPECT_TRUE(late) << late.error().msg;
  (void)(*op)->Close();
  EXPECT_TRUE(Printed("operator logout box=box7"));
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

constexpr uid_t kNobody = 65534;

// A listener of another user where the operator's client connects: it must get nothing, not
// the command and not a root shell's keystrokes. The socket is bound here and listened on by
// a child that has become another user (SO_PEERCRED names whoever called listen); the child
// tells how many bytes each connection brought before it went quiet or hung up.
TEST(Control, ClientTalksOnlyToItsOwnUserOrRoot) {
  zvtest::TempDir tmp;
  const std::string sock = tmp / "ctl.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const std::vector<std::vector<std::string>> commands = {{"exec", "box7", "--", "id"}, {"login", "box7"}};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0 || ::listen(fd, 4) != 0)
      ::_exit(2);
    (void)!::write(report[1], "L", 1);
    for (size_t i = 0; i < commands.size(); i++) {
      int c = ::accept(fd, nullptr, nullptr);
      uint32_t got = 0;
      char buf[4096];
      pollfd p{c, POLLIN, 0};
      while (::poll(&p, 1, got ? 1000 : 20000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
      }
      (void)!::write(report[1], &got, sizeof got);
      ::close(c);
    }
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(fd);
  ::close(report[1]);
  auto read_report = [&](void* p, size_t n) {
    pollfd q{report[0], POLLIN, 0};
    return ::poll(&q, 1, 30000) > 0 && ::read(report[0], p, n) == static_cast<ssize_t>(n);
  };
  char ready = 0;
  EXPECT_TRUE(read_report(&ready, 1));
  for (const auto& words : commands) {
    std::vector<std::string> argv = {ZV_DEVSERVER_EXE, "-control=" + sock};
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = zvtest::Run(argv, {}, 60);
    EXPECT_EQ(r.status, 1) << words[0];
    EXPECT_NE(r.err.find("it runs as uid 65534"), std::string::npos) << r.err;
    uint32_t got = 1;
    EXPECT_TRUE(read_report(&got, sizeof got)) << words[0];
    EXPECT_EQ(got, 0u) << words[0] << ": the other user's listener received the request";
  }
  ::close(report[0]);
  int st = 0;
  if (!zvtest::WaitFor([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, 20)) {
    ::kill(pid, SIGKILL);  // still our unreaped child
    ::waitpid(pid, &st, 0);
  }
}

// Without a usable XDG_RUNTIME_DIR (root through su or sudo keeps the user's, cron has none),
// the socket goes into a folder of its own in TMPDIR that the server makes owner-only; a
// folder of that name that someone else made, or made open, is refused.
TEST(Control, DefaultSocketIsInAnOwnerOnlyFolder) {
  zvtest::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string tmpdir = tmp / "tmp";
  const std::string foreign_run = tmp / "run";
  fs::create_directory(tmpdir);
  fs::permissions(tmpdir, fs::perms(0755));
  fs::create_directory(foreign_run);
  fs::permissions(foreign_run, fs::perms(0700));
  ASSERT_EQ(::chown(foreign_run.c_str(), kNobody, kNobody), 0);
  const std::string dir = tmpdir + "/zorvane-devserver-" + std::to_string(::geteuid());
  const std::map<std::string, std::string> env = {{"XDG_RUNTIME_DIR", foreign_run}, {"TMPDIR", tmpdir}};
  const std::vector<std::string> serve = {ZV_DEVSERVER_EXE, "-listen=127.0.0.1:0", "-http=127.0.0.1:0",
                                          "-folder=" + std::string(ZV_SOURCE_DIR) + "/examples"};
  {
    const std::string log = tmp / "server.out";
    zvtest::Child server(serve, env, log);
    std::string out;
    std::smatch m;
    ASSERT_TRUE(zvtest::WaitFor([&] {
      out = zvtest::ReadFile(log);
      return std::regex_search(out, m, std::regex("control=(\\S+)"));
    }, 20)) << out;
    EXPECT_EQ(m[1].str(), dir + "/zorvane-devserver.sock");
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    auto boxes = zvtest::Run({ZV_DEVSERVER_EXE, "boxes"}, env, 30);
    EXPECT_EQ(boxes.status, 0) << boxes.err;
    EXPECT_EQ(boxes.out, "no box connected\n");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20), 0);
  }

  struct Case {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"another user's folder", [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0700));
         ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       }},
      {"a folder others may write", [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0777));
       }},
      {"a link to an owner-only folder", [&] {
         fs::create_directory(tmp / "elsewhere");
         fs::permissions(tmp / "elsewhere", fs::perms(0700));
         fs::create_directory_symlink(tmp / "elsewhere", dir);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::remove_all(tmp / "elsewhere");
    c.plant();
    auto r = zvtest::Run(serve, env, 20);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find("insecure directory " + dir), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(fs::exists(dir + "/zorvane-devserver.sock")) << c.what;
  }
}

}  // namespace
}  // namespace zorvane
