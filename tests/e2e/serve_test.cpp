// `serve` as a box runs it: the identity from a platform on loopback, deployment settings
// from the workspace, and the bring-up's signal handling, all read back from the log.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/dns_responder.h"
#include "support/testutil.h"

using zvtest::AgentExe;
using zvtest::Child;
using zvtest::ReadFile;
using zvtest::WaitFor;

using zvtest::Count;

namespace {

constexpr const char* kDevice = "dev-e2e-1";

// The platform's identity service: records the token and body of every request.
class Platform {
 public:
  Platform() {
    srv_.Post("/boxmanager/v1/genid", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      auth_.push_back(req.get_header_value("Authorization"));
      bodies_.push_back(req.body);
      res.set_content(R"({"id":"boxE2E1","supplierId":"supE2E"})", "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~Platform() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> Auth() {
    std::lock_guard<std::mutex> lk(mu_);
    return auth_;
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lk(mu_);
    return bodies_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> auth_, bodies_;
};

class ServeRun : public ::testing::Test {
 protected:
  // An identity reset may leave a process-manager daemon for the workspace.
  ~ServeRun() override { zvtest::EndPmDaemon(ws_); }

  std::unique_ptr<Child> Start(int api_port, const std::string& device = kDevice) {
    return std::make_unique<Child>(
        std::vector<std::string>{AgentExe(), "serve", "--daemon=false", "--overseer.enabled=false",
                                 "--pm.enabled=false", "-w", ws_, "-n", device, "--remote-servers",
                                 server_, "--api-server", "127.0.0.1:" + std::to_string(api_port)},
        std::map<std::string, std::string>{{"ZORVANE_WORKSPACE", "\x01unset"}}, ws_ + ".out");
  }
  std::string Log() const { return ReadFile(ws_ + "/zorvane.log"); }
  // Waits until the log holds `what` at least n times.
  bool LogHas(const std::string& what, size_t n = 1, int timeout_s = 30) const {
    return WaitFor([&] { return Count(Log(), what) >= n; }, timeout_s);
  }
  std::string Diag() const { return Log() + ReadFile(ws_ + ".out"); }

  zvtest::TempDir dir_;
  const std::string ws_ = dir_ / "ws";
  const std::string server_ = "127.0.0.1:" + std::to_string(zvtest::ClosedPort());
};

TEST_F(ServeRun, IdentityFromThePlatformSettingsFileAndSignals) {
  Platform platform;
  auto agent = Start(platform.port());
  ASSERT_TRUE(LogHas("Use box ids: boxE2E1 supE2E " + std::string(kDevice) + " ")) << Diag();
  ASSERT_TRUE(LogHas("remote server list: [0:" + server_ + "]")) << Diag();
  // The agent task runs: stop signals from here on reach the bring-up's loop.
  ASSERT_TRUE(LogHas("Loading device config from local")) << Diag();
  ASSERT_EQ(ReadFile(ws_ + "/zorvane.pid"), std::to_string(agent->pid()));

  auto auth = platform.Auth();
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].size(), 32u) << auth[0];
  EXPECT_NE(platform.Bodies()[0].find(std::string("\"supplierBoxId\":\"") + kDevice + "\""),
            std::string::npos)
      << platform.Bodies()[0];
  EXPECT_EQ(ReadFile(ws_ + "/id"), "boxE2E1");
  EXPECT_EQ(ReadFile(ws_ + "/boxids").rfind("boxE2E1 supE2E " + std::string(kDevice) + " ", 0), 0u)
      << ReadFile(ws_ + "/boxids");

  // SIGUSR1 toggles debug and back, in that order.
  agent->Signal(SIGUSR1);
  ASSERT_TRUE(LogHas("Set log level to debug by SIGUSR1")) << Diag();
  agent->Signal(SIGUSR1);
  ASSERT_TRUE(LogHas("Set log level to info by SIGUSR1")) << Diag();
  std::string log = Log();
  EXPECT_LT(log.find("Set log level to debug by SIGUSR1"), log.find("Set log level to info by SIGUSR1"));

  // SIGHUP is taken and ignored: a later SIGUSR1 is answered (pending signals are taken
  // lowest number first), and the agent neither stops nor ends.
  agent->Signal(SIGHUP);
  agent->Signal(SIGUSR1);
  ASSERT_TRUE(LogHas("Set log level to debug by SIGUSR1", 2)) << Diag();
  EXPECT_EQ(agent->Wait(1), -1);
  EXPECT_EQ(Log().find("received signal"), std::string::npos) << Diag();

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30), 0) << Diag();

  // Deployment settings come from the workspace at start-up, only from a file that nobody
  // else may write: another identity salt changes the request token.
  const std::string settings = ws_ + "/settings.yaml";
  zvtest::WriteFile(settings, "identity_salt: \"e2e-Salt#0042\"\n");
  struct Case {
    mode_t mode;
    bool read;
  };
  for (Case c : {Case{0664, false}, Case{0600, true}}) {
    ASSERT_EQ(chmod(settings.c_str(), c.mode), 0);
    const size_t before = platform.Auth().size();
    auto again = Start(platform.port());
    // The stored identity is confirmed with the platform.
    ASSERT_TRUE(WaitFor([&] { return platform.Auth().size() == before + 1; }, 30)) << Diag();
    ASSERT_TRUE(LogHas("remote server list: ", before + 1)) << Diag();
    again->Signal(SIGTERM);
    EXPECT_EQ(again->Wait(30), 0) << Diag();
    const std::string token = platform.Auth().back();
    if (c.read) {
      EXPECT_NE(token, auth[0]) << "mode " << std::oct << c.mode;
    } else {
      EXPECT_EQ(token, auth[0]) << "mode " << std::oct << c.mode;
    }
    EXPECT_EQ(token.size(), 32u);
  }
  EXPECT_EQ(ReadFile(ws_ + "/id"), "boxE2E1");
}

// A serial number with bytes that are not UTF-8 (0xFF filler) is sent with each such byte
// as one U+FFFD, and the agent starts and keeps it as it is.
TEST_F(ServeRun, ADeviceIdThatIsNotUtf8) {
  Platform platform;
  const std::string device = "SN\xFF\xFF-caf\xE9";
  auto agent = Start(platform.port(), device);
  ASSERT_TRUE(LogHas("Use box ids: boxE2E1 supE2E " + device + " ")) << Diag();
  ASSERT_TRUE(LogHas("Loading device config from local")) << Diag();
  ASSERT_EQ(platform.Bodies().size(), 1u);
  EXPECT_NE(platform.Bodies()[0].find("\"supplierBoxId\":\"SN\xEF\xBF\xBD\xEF\xBF\xBD-caf\xEF\xBF\xBD\""),
            std::string::npos)
      << platform.Bodies()[0];
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(30), 0) << Diag();
}

// A stop during start-up ends serve at once, but never in the middle of the identity
// reset's own commands; and the platform's retries (minutes) do not hold it up.
TEST_F(ServeRun, StopDuringStartUp) {
  const int unreachable = zvtest::ClosedPort();
  for (const char* when : {"reset all services and configs", "attempts 60"}) {
    const size_t seen = Count(Log(), when);
    auto agent = Start(unreachable);
    ASSERT_TRUE(LogHas(when, seen + 1)) << Diag();
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(20), 0) << when << "\n" << Diag();
    EXPECT_EQ(Log().find("Use box ids"), std::string::npos) << Diag();
    EXPECT_FALSE(std::filesystem::exists(ws_ + "/boxids"));
    // What the reset started has settled: its daemon, if any, is the one on record.
    zvtest::EndPmDaemon(ws_);
    EXPECT_TRUE(WaitFor([&] { return zvtest::WorkspaceProcesses(ws_).empty(); }, 10)) << when;
  }
}

// An agent whose start fails ends `serve` with that error, logged once by the bring-up.
// The registration marker is a link to itself: the start's check of it fails at once.
TEST_F(ServeRun, AFailedStartEndsServeWithItsError) {
  Platform platform;
  {
    // A first run keeps the box ids, so that the second resets nothing (the marker stays).
    auto first = Start(platform.port());
    ASSERT_TRUE(LogHas("Loading device config from local")) << Diag();
    first->Signal(SIGTERM);
    ASSERT_EQ(first->Wait(30), 0) << Diag();
  }
  std::filesystem::create_symlink("registered", ws_ + "/registered");
  auto agent = Start(platform.port());
  EXPECT_EQ(agent->Wait(60), 1) << Diag();
  const std::string err = "stat " + ws_ + "/registered: too many levels of symbolic links";
  EXPECT_EQ(Count(Log(), "Failed to start agent: " + err + "\n"), 1u) << Diag();
  const std::string out = ReadFile(ws_ + ".out");
  ASSERT_GE(out.size(), err.size() + 1) << out;
  EXPECT_EQ(out.substr(out.size() - err.size() - 1), err + "\n") << out;
}

// Local clients that connect and then say nothing, or name the agent service and then say
// nothing, do not hold `serve` after SIGTERM.
TEST_F(ServeRun, IdleLocalClientsDoNotHoldTheStop) {
  Platform platform;
  auto agent = Start(platform.port());
  ASSERT_TRUE(LogHas("Loading device config from local")) << Diag();
  auto connect = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = ws_ + "/zorvane.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
    ::close(fd);
    return -1;
  };
  int silent = -1;
  ASSERT_TRUE(WaitFor([&] { return (silent = connect()) >= 0; }, 20)) << Diag();  // once it listens
  const int named = connect();
  ASSERT_GE(named, 0);
  ASSERT_EQ(::send(named, "\xd4\xf0\xbc\x5a", 4, MSG_NOSIGNAL), 4);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(20), 0) << Diag();
  ::close(silent);
  ::close(named);
}

// Under a service manager (systemd's Type=notify): READY=1 once the bring-up is done, then
// WATCHDOG=1 from the agent's loop, sent by the supervisor's child for its parent; the
// processes the agent starts do not get the notification socket.
TEST_F(ServeRun, TellsTheServiceManagerWhenUpAndWhileAlive) {
  Platform platform;
  const std::string path = dir_ / "notify.sock";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Child agent({AgentExe(), "serve", "--daemon=false", "--overseer.enabled=true", "-w", ws_, "-n", kDevice,
               "--remote-servers", server_, "--api-server", "127.0.0.1:" + std::to_string(platform.port())},
              {{"ZORVANE_WORKSPACE", "\x01unset"}, {"NOTIFY_SOCKET", path}, {"WATCHDOG_USEC", "400000"}},
              ws_ + ".out");
  std::vector<std::string> got;
  char buf[256];
  while (got.size() < 3) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_EQ(got.size(), 3u) << Diag();
  EXPECT_EQ(got[0], "READY=1");
  EXPECT_EQ(got[1], "WATCHDOG=1");
  EXPECT_EQ(got[2], "WATCHDOG=1");
  EXPECT_NE(Log().find("Loading device config from local"), std::string::npos) << "ready before the agent task ran";

  const std::string pm = ReadFile(ws_ + "/.pmgo/main.pid");
  ASSERT_FALSE(pm.empty()) << Diag();
  const std::string environ = ReadFile("/proc/" + std::to_string(std::atoi(pm.c_str())) + "/environ");
  EXPECT_NE(environ.find("ZORVANE_WORKSPACE="), std::string::npos) << "not the daemon's environment";
  EXPECT_EQ(environ.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(environ.find("WATCHDOG_USEC="), std::string::npos);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(30), 0) << Diag();
}

// A box without /etc/resolv.conf (Android) resolves names through the setting fallback_dns
// (the properties net.dns1..4 come first where the box has them); without either, the
// lookup says what it looked for.
TEST_F(ServeRun, NamesResolveThroughTheFallbackDnsWhereThereIsNoResolvConf) {
  const std::string script = std::string(ZV_SOURCE_DIR) + "/tests/e2e/without_resolv_conf.sh";
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (auto probe = zvtest::Run({"/bin/sh", script, "true"}); probe.status != 0) {
    GTEST_SKIP() << "no mount namespace here: " << probe.err;
  }
  Platform platform;
  zvtest::DnsResponder dns("mgmt.zorvane.test");
  const std::string server = "mgmt.zorvane.test:" + server_.substr(server_.rfind(':') + 1);
  auto run = [&] {
    Child agent({"/bin/sh", script, AgentExe(), "serve", "--daemon=false", "--overseer.enabled=false",
                 "--pm.enabled=false", "-w", ws_, "-n", kDevice, "--remote-servers", server, "--api-server",
                 "127.0.0.1:" + std::to_string(platform.port())},
                {{"ZORVANE_WORKSPACE", "\x01unset"}}, ws_ + ".out");
    const bool up = LogHas("Loading device config from local", Count(Log(), "Loading device config from local") + 1);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(30), 0) << Diag();
    return up;
  };
  ASSERT_TRUE(run()) << Diag();
  EXPECT_NE(Log().find("resolv " + server + " failed: lookup mgmt.zorvane.test: no DNS server: /etc/resolv.conf "
                       "names none, the properties net.dns1 to net.dns4 are unset and the setting fallback_dns is empty"),
            std::string::npos)
      << Diag();
  EXPECT_EQ(dns.queries(), 0);

  zvtest::WriteFile(ws_ + "/settings.yaml", "fallback_dns: \"127.0.0.1:" + std::to_string(dns.port()) + "\"\n");
  ASSERT_EQ(::chmod((ws_ + "/settings.yaml").c_str(), 0600), 0);
  ASSERT_TRUE(run()) << Diag();
  EXPECT_NE(Log().find("remote server list: [0:127.0.0.1:" + server_.substr(server_.rfind(':') + 1) + "]"),
            std::string::npos)
      << Diag();
  EXPECT_GT(dns.queries(), 0);
}

}  // namespace
