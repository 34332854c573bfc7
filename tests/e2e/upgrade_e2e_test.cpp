// Self-upgrade end to end: `zorvane-agent serve` under its supervisor, against the built
// `zorvane-devserver`, is told a desired version whose file (a copy of the agent stamped with
// another version) a loopback HTTP server serves.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "buildinfo.h"
#include "common/digest.h"
#include "support/testutil.h"

using zvtest::Child;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WaitFor;

using zvtest::Count;

namespace {

// The result is dereferenced without a check, so the path must name a file that can be read.
std::string Md5(const std::string& path) { return *zorvane::Md5OfFile(path); }

// Goes both into the stamp of v2_ and into device.yaml; the tests then find each stage of the
// upgrade by this text in the log.
constexpr const char* kNewVersion = "9.9.9-20991231000000";

// The HTTP server runs inside the test process, while the devserver and the agent are children
// that each test starts itself. That leaves a test room to fill env_, write settings or replace a
// served file before the agent first looks.
class SelfUpgrade : public ::testing::Test {
 protected:
  // Both ports are chosen before any child exists, because the agent's and the devserver's command
  // lines must name the same ones.
  SelfUpgrade() : port_(zvtest::ClosedPort()), http_(zvtest::ClosedPort()) {
    std::filesystem::copy(std::string(ZV_SOURCE_DIR) + "/examples", dir_ / "examples");
    std::filesystem::create_directory(dir_ / "bin");
    // The agent runs from a copy in its own bin folder, since an upgrade overwrites the file it
    // was started from.
    EXPECT_TRUE(zvtest::StampVersion(zvtest::AgentExe(), bin_, zorvane::build::Version));
    EXPECT_TRUE(zvtest::StampVersion(zvtest::AgentExe(), v2_, kNewVersion));
    files_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Requests are handled on the server's own threads while a test may be calling Serve.
      std::lock_guard<std::mutex> lk(mu_);
      auto it = served_.find(req.path);
      if (it == served_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(ReadFile(it->second), "application/octet-stream");
    });
    // Binding comes before Url is first used: the device.yaml written below needs the real port.
    files_port_ = files_.bind_to_any_port("127.0.0.1");
    files_thread_ = std::thread([this] { files_.listen_after_bind(); });
    Serve("/agent", v2_);
    zvtest::WriteFile(dir_ / "examples/device.yaml",
                      std::string("desiredVersion:\n  version: ") + kNewVersion + "\n  uri: " + Url("/agent") + "\n");
  }
  ~SelfUpgrade() override {
    // The agent goes first, so that it is no longer there to start another daemon after the
    // cleanup.
    agent_.reset();
    // The examples' scripts start a process-manager daemon for the workspace.
    zvtest::EndPmDaemon(ws_);
    dev_.reset();
    files_.stop();
    // listen_after_bind returns only after stop(), and destroying a thread that was not joined
    // would terminate the test program.
    files_thread_.join();
  }

  // A second call for the same path replaces the file behind it. The handler looks the path up and
  // reads the file on each request, so the change holds from the next download on.
  void Serve(const std::string& path, const std::string& file) {
    std::lock_guard<std::mutex> lk(mu_);
    served_[path] = file;
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(files_port_) + path; }

  // Can be called again for a restart on the same ports, where a running agent still looks. Reset
  // dev_ first: the new child is created before the assignment releases the old one, and the two
  // would want the same ports.
  void StartDevserver() {
    dev_ = std::make_unique<Child>(
        std::vector<std::string>{ZV_DEVSERVER_EXE, "-listen=127.0.0.1:" + std::to_string(port_),
                                 "-http=127.0.0.1:" + std::to_string(http_), "-folder=" + dir_ / "examples",
                                 "-control=" + dir_ / "ctl.sock"},
        std::map<std::string, std::string>{}, dir_ / "dev.out");
  }
  // The supervisor is not switched off here, so the pid of agent_ is the master's and signals sent
  // through it reach the master. Changes to env_ must be made before this call.
  void StartAgent() {
    std::vector<std::string> argv{bin_, "serve", "--daemon=false", "--pm.enabled=false", "-w", ws_,
                                  "--remote-servers", "127.0.0.1:" + std::to_string(port_), "--api-server",
                                  "http://127.0.0.1:" + std::to_string(http_)};
    env_["ZORVANE_WORKSPACE"] = ws_;
    agent_ = std::make_unique<Child>(argv, env_, dir_ / "agent.out");
  }
  // The agent has posted the desired version; the master is asked to check now rather than
  // at its next periodic check.
  void CheckWhenPosted(size_t posts = 1) {
    // The count runs over the whole log, so a later call passes 2: with 1 the line from the first
    // round would satisfy it at once. A failed assertion leaves only this helper, not the calling
    // test.
    ASSERT_TRUE(WaitLog(std::string("desired version ") + kNewVersion + " from ", posts)) << Log();
    agent_->Signal(SIGUSR1);
  }
  std::string Log() { return ReadFile(ws_ + "/zorvane.log"); }
  bool WaitLog(const std::string& text, size_t times = 1, int timeout_s = 60) {
    return WaitFor([&] { return Count(Log(), text) >= times; }, timeout_s);
  }

  // Must stay ahead of the paths below, which are built from it in declaration order.
  TempDir dir_;
  const std::string bin_ = dir_ / "bin/zorvane-agent";
  const std::string v2_ = dir_ / "zorvane-agent-v2";
  const std::string ws_ = dir_ / "ws";
  int port_, http_, files_port_ = 0;
  httplib::Server files_;
  std::thread files_thread_;
  std::mutex mu_;
  std::map<std::string, std::string> served_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> dev_, agent_;
};

TEST_F(SelfUpgrade, TheNewVersionReplacesTheFileAndReconnectsUnderTheSameMaster) {
  StartDevserver();
  StartAgent();
  ASSERT_TRUE(WaitLog("connected to server")) << Log();
  // Taken before the check is triggered, as the upgrade replaces bin_ and the old digest is part
  // of the expected log line.
  const std::string old = Md5(bin_);
  CheckWhenPosted();
  ASSERT_TRUE(WaitLog("upgraded binary (" + old + " -> " + Md5(v2_) + ")")) << Log();
  // The master's process runs the new file now; its new slave has its session up again.
  ASSERT_TRUE(WaitLog(std::string(kNewVersion) + " (runtime")) << Log();
  // The first of the two lines came from the old version's session.
  EXPECT_TRUE(WaitLog("connected to server", 2)) << Log();
  EXPECT_NE(Log().find("overseer upgraded"), std::string::npos) << Log();
  EXPECT_EQ(Md5(bin_), Md5(v2_));
  EXPECT_EQ(zvtest::Run({bin_, "--version"}).out, std::string("zorvane-agent version ") + kNewVersion + "\n");
  // Signal 0 delivers nothing and only tests that the process exists: the master has kept its pid
  // through the upgrade.
  EXPECT_EQ(::kill(agent_->pid(), 0), 0);
  // The new version is the one asked for: nothing more to do.
  CheckWhenPosted(2);
  EXPECT_TRUE(WaitLog(std::string("same version: ") + kNewVersion)) << Log();

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(60), 0) << Log();
}

TEST_F(SelfUpgrade, AVersionThatNeverGetsItsSessionUpIsRolledBackAndRefused) {
  // Sets the window that the failure message below reports as "within 5s"; it has to be in the
  // environment before the agent starts.
  env_["ZORVANE_TEST_OVERSEER_ROLLBACK_WINDOW"] = "5s";
  StartDevserver();
  StartAgent();
  // CheckWhenPosted does not fit here: the server must be up for the version to be posted, but
  // gone before the signal sets off the upgrade.
  ASSERT_TRUE(WaitLog(std::string("desired version ") + kNewVersion + " from ")) << Log();
  const std::string old = Md5(bin_);
  // The new version finds no server.
  dev_.reset();
  agent_->Signal(SIGUSR1);
  ASSERT_TRUE(WaitLog(std::string(kNewVersion) + " (runtime")) << Log();
  ASSERT_TRUE(WaitLog(std::string("upgrade to ") + kNewVersion + " failed: no session up within 5s, rolling back to " +
                      zorvane::build::Version))
      << Log();
  // Polled, because the log line announces the rollback and does not show that the file is back
  // yet.
  ASSERT_TRUE(WaitFor([&] { return Md5(bin_) == old; }, 60));
  // The old version's first start wrote this line once, so the second one is its return after the
  // rollback.
  ASSERT_TRUE(WaitLog(std::string(zorvane::build::Version) + " (runtime", 2)) << Log();
  // The previous version has its session again, and is offered the same file again.
  StartDevserver();
  ASSERT_TRUE(WaitLog("connected to server", 2)) << Log();
  CheckWhenPosted(2);
  // The refusal names the file's digest, not its version.
  EXPECT_TRUE(WaitLog("upgrade refused: " + Md5(v2_) + " was rolled back before")) << Log();
  EXPECT_EQ(Md5(bin_), old);
  EXPECT_EQ(::kill(agent_->pid(), 0), 0);
}

// Adds an Ed25519 key pair and puts the public half into the workspace settings. SetUp runs after
// the base constructor has made dir_ and before a test starts the agent, which finds the key at
// start-up.
class SignedSelfUpgrade : public SelfUpgrade {
 protected:
  void SetUp() override {
    const std::string key = dir_ / "upgrade.key";
    ASSERT_EQ(zvtest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).status, 0);
    auto pub = zvtest::Run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout"});
    ASSERT_EQ(pub.status, 0);
    std::filesystem::create_directory(ws_);
    std::string yaml = "upgrade_public_key: |\n";
    // A YAML block scalar needs every line indented, so the PEM text is copied line by line. For
    // "A\nB\n" the ends are 1 and 3, then p is 4, the size, and the loop stops without adding an
    // empty line. A last line without a newline ends at the size and is still copied.
    for (size_t p = 0, e; p < pub.out.size(); p = e + 1) {
      e = pub.out.find('\n', p);
      if (e == std::string::npos) e = pub.out.size();
      yaml += "  " + pub.out.substr(p, e - p) + "\n";
    }
    zvtest::WriteFile(ws_ + "/settings.yaml", yaml);
    // The agent reads settings only from a file that nobody else may write, whatever the umask
    // left here.
    ASSERT_EQ(::chmod((ws_ + "/settings.yaml").c_str(), 0600), 0);
  }
  // Ed25519 signs the message itself rather than a digest made beforehand, hence -rawin with the
  // whole file as input.
  void Sign(const std::string& file, const std::string& sig) {
    auto r = zvtest::Run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", dir_ / "upgrade.key", "-rawin", "-in", file,
                          "-out", sig});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(SignedSelfUpgrade, AGoodSignatureUpgradesAndABadOneDoesNot) {
  // First a signature of another file: refused, nothing installed.
  Sign(bin_, dir_ / "wrong.sig");
  Serve("/agent.sig", dir_ / "wrong.sig");
  StartDevserver();
  StartAgent();
  ASSERT_TRUE(WaitLog("connected to server")) << Log();
  const std::string old = Md5(bin_);
  CheckWhenPosted();
  ASSERT_TRUE(WaitLog("signature check failed: ")) << Log();
  EXPECT_EQ(Md5(bin_), old);
  EXPECT_EQ(Log().find("upgraded binary"), std::string::npos) << Log();

  // Then the right one.
  Sign(v2_, dir_ / "right.sig");
  // The agent keeps running and no new post is awaited: the next check downloads the signature
  // again. A failed signature, unlike a rollback, does not bar the same file from a later try.
  Serve("/agent.sig", dir_ / "right.sig");
  agent_->Signal(SIGUSR1);
  ASSERT_TRUE(WaitLog("upgraded binary (" + old + " -> " + Md5(v2_) + ")")) << Log();
  EXPECT_TRUE(WaitLog(std::string(kNewVersion) + " (runtime")) << Log();
  EXPECT_EQ(Md5(bin_), Md5(v2_));
}

}  // namespace
