// The master's check end to end: a copy of the supervised program, the real endpoint and
// client, new program files served from loopback, and the master's log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "agent/upgrade_client.h"
#include "buildinfo.h"
#include "common/device.h"
#include "support/testutil.h"

using zvtest::Count;

namespace {

// Serves files from memory and counts the requests of each path.
class FileServer {
 public:
  // The handler runs on the server's own threads while the test calls Put and Gets, so all three
  // take mu_ before touching the maps.
  FileServer() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      // Counted before the lookup, so a request answered with 404 counts as well.
      ++gets_[req.path];
      auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        res.set_content("nope", "text/plain");
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Bound is listening: connections wait in the backlog until the loop runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // Started in the body, not the initialiser list: mu_, files_ and gets_ are declared after
    // thread_ and must exist before a request comes in.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // listen_after_bind returns once the server is stopped, so stop has to come before join.
  ~FileServer() {
    srv_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  void Put(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> lk(mu_);
    files_[path] = std::move(body);
  }
  // A path that was never requested gets a zero entry from operator[], so the answer is 0.
  int Gets(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return gets_[path];
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> gets_;
};

std::string Md5(const std::string& path) { return *zorvane::FileMD5(path); }

// A test puts its files and env_ entries in place, calls Start, then Desire, and follows the
// outcome through the master's log, the event file and the hash of bin_. Each test has its own
// folder, file server and master.
class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "bin").c_str(), 0755), 0);
    ASSERT_TRUE(zvtest::StampVersion(ZV_OVERSEER_PROG, bin_, v1_));
  }

  // A copy of the program that reports another version, served at path.
  std::string Offer(const std::string& path, const std::string& version) {
    // The name depends on the version alone, so a second offer of the same version writes the same
    // file. The returned path is what tests hash or sign.
    const std::string file = dir_ / ("offer-" + version);
    EXPECT_TRUE(zvtest::StampVersion(ZV_OVERSEER_PROG, file, version));
    files_.Put(path, zvtest::ReadFile(file));
    return file;
  }

  // env_ is handed over when the child is created, so a test sets its variables before this call.
  // A failed ASSERT in here leaves only this helper; the test body goes on.
  void Start(const std::string& workspace = "") {
    env_["PROG_LOG"] = dir_ / "events";
    env_["PROG_FETCHER_SOCK"] = sock_;
    env_["PROG_TERMINATE_TIMEOUT"] = "2s";
    env_["ZORVANE_WORKSPACE"] = workspace.empty() ? dir_.path() : workspace;
    master_ = std::make_unique<zvtest::Child>(std::vector<std::string>{bin_, "serve"}, env_, dir_ / "master.log");
    ASSERT_TRUE(WaitStarts(1)) << Log();
    // Waiting for the first check to finish keeps it apart from the one Desire asks for, and it
    // accounts for the first "no updates ..." in later counts.
    ASSERT_TRUE(WaitLog("no updates ...")) << Log();
  }

  // Posts the desired version as the agent does, then asks the master to check now.
  void Desire(const std::string& path, const std::string& version) {
    zorvane::agent::OverseerHttpClient client("unix", sock_, "/upgrade");
    // The version must be accepted before the signal goes out, or the check could run without it.
    ASSERT_TRUE(client.SetDesiredVersion(files_.Url(path), version));
    master_->Signal(SIGUSR1);
  }

  // Counts over the whole test, the first start included: after Start, WaitStarts(2) waits for one
  // more.
  size_t Starts() { return Count(zvtest::ReadFile(dir_ / "events"), "start "); }
  bool WaitStarts(size_t n) {
    return zvtest::WaitFor([&] { return Starts() >= n; }, 30);
  }
  std::string Log() { return zvtest::ReadFile(dir_ / "master.log"); }
  // Counts from the beginning of the log, not from the last action, so a repeated message needs a
  // higher times: 2 for its second appearance.
  bool WaitLog(const std::string& text, size_t times = 1) {
    return zvtest::WaitFor([&] { return Count(Log(), text) >= times; }, 30);
  }
  std::string VersionOf(const std::string& file) { return zvtest::Run({file, "--version"}).out; }

  // Declared first because bin_ and sock_ are built from it.
  zvtest::TempDir dir_;
  const std::string bin_ = dir_ / "bin/prog";
  const std::string sock_ = dir_ / "overseer.sock";
  const std::string v1_ = "1.0.0-20260101000000";
  FileServer files_;
  std::map<std::string, std::string> env_;
  // Declared last, so it is destroyed first, while the folder and the file server still exist.
  std::unique_ptr<zvtest::Child> master_;
};

TEST_F(Upgrade, TheRunningVersionDownloadsNothing) {
  Offer("/v1", v1_);
  Start();
  Desire("/v1", v1_);
  EXPECT_TRUE(WaitLog("same version: " + v1_)) << Log();
  // Means something only after the log line above: the check runs in another process, and before
  // it the count would be 0 anyway. The file is really on offer, so a download would show.
  EXPECT_EQ(files_.Gets("/v1"), 0);
}

TEST_F(Upgrade, AMissingFileFailsTheCheckWithTheServersAnswer) {
  Start();
  Desire("/missing", "2.0.0");
  EXPECT_TRUE(WaitLog("fetcher failed, request download url (" + files_.Url("/missing") +
                      ") failed code (404) err (nope)"))
      << Log();
}

TEST_F(Upgrade, TheRunningFileIsSkippedAndKeptAsTheCache) {
  // The running program's own bytes under a different desired version: the version comparison
  // cannot end the check, so the hash has to.
  files_.Put("/same", zvtest::ReadFile(bin_));
  Start();
  Desire("/same", "9.9.9");
  ASSERT_TRUE(WaitLog("hash match - skip")) << Log();
  EXPECT_EQ(Md5(dir_ / ".tmp/overseer.tmp.bin"), Md5(bin_));
  EXPECT_EQ(Starts(), 1u);
  EXPECT_EQ(Log().find("triggerRestart"), std::string::npos) << Log();
}

TEST_F(Upgrade, AFileOfTheDesiredVersionIsTakenFromTheCache) {
  Offer("/v2", "2.0.0");
  env_["PROG_VETO"] = "1";  // keeps the new file in the cache
  Start();
  Desire("/v2", "2.0.0");
  ASSERT_TRUE(WaitLog("user cancelled upgrade: vetoed")) << Log();
  // No new Desire: the second check works with the version posted before. Two vetoes with one
  // download show that the cache was used.
  master_->Signal(SIGUSR1);
  ASSERT_TRUE(WaitLog("user cancelled upgrade: vetoed", 2)) << Log();
  EXPECT_NE(Log().find("cacheBinVersion=2.0.0"), std::string::npos) << Log();
  EXPECT_NE(Log().find("cachebin match, no need download"), std::string::npos) << Log();
  EXPECT_EQ(Count(Log(), "start download to"), 1u) << Log();
}

TEST_F(Upgrade, ANewFileThatDoesNotAnswerItsVersionIsNotInstalled) {
  for (const std::string version : {"exit-2.0.0", "hang-2.0.0"}) {
    SCOPED_TRACE(version);
    Offer("/" + version, version);
  }
  Start();
  const std::string before = Md5(bin_);
  Desire("/exit-2.0.0", "exit-2.0.0");
  EXPECT_TRUE(WaitLog("failed to run temp binary")) << Log();
  Desire("/hang-2.0.0", "hang-2.0.0");
  EXPECT_TRUE(WaitLog("sanity check against fetched executable timed-out, check overseer is running")) << Log();
  // The log is cumulative: the first line came from the exit version, the second belongs to the
  // hang version.
  EXPECT_TRUE(WaitLog("failed to run temp binary", 2)) << Log();
  EXPECT_EQ(Md5(bin_), before);
  EXPECT_EQ(Starts(), 1u);
}

TEST_F(Upgrade, ANewVersionReplacesTheFileAndTheMasterKeepsItsPid) {
  const std::string offered = Offer("/v2", "2.0.0");
  Start();
  const std::string old = Md5(bin_);
  Desire("/v2", "2.0.0");
  ASSERT_TRUE(WaitLog("upgraded binary (" + old + " -> " + Md5(offered) + ")")) << Log();
  ASSERT_TRUE(WaitStarts(2)) << Log();
  EXPECT_EQ(Md5(bin_), Md5(offered));
  EXPECT_EQ(Md5(bin_ + ".previous"), old);
  EXPECT_EQ(VersionOf(bin_), "prog version 2.0.0\n");
  // The same master, now the new version: it checks again and supervises on.
  EXPECT_EQ(::kill(master_->pid(), 0), 0);
  EXPECT_TRUE(WaitLog("no updates ...", 2)) << Log();
}

TEST_F(Upgrade, AcrossFileSystemsTheSwapCopiesNextToTheProgram) {
  // A workspace whose temporary folder is on another file system.
  const std::string ws = "/dev/shm/zv-upgrade-" + std::to_string(::getpid());
  if (::mkdir(ws.c_str(), 0700) != 0) GTEST_SKIP() << "no /dev/shm to put a workspace on";
  struct stat a {}, b {};
  ::stat(ws.c_str(), &a);
  ::stat(bin_.c_str(), &b);
  // A rename works within one file system only, so on the same device the copying path would not
  // be reached.
  if (a.st_dev == b.st_dev) {
    zvtest::Run({"rm", "-rf", ws});
    GTEST_SKIP() << "/dev/shm is on the same file system as " << bin_;
  }
  const std::string offered = Offer("/v2", "2.0.0");
  Start(ws);
  Desire("/v2", "2.0.0");
  // Kept in a bool and checked with EXPECT, so that a failure still reaches the removal of ws,
  // which lies outside dir_.
  const bool upgraded = WaitLog("upgraded binary") && WaitStarts(2);
  EXPECT_TRUE(upgraded) << Log();
  EXPECT_NE(Log().find("copying instead"), std::string::npos) << Log();
  EXPECT_EQ(Md5(bin_), Md5(offered));
  EXPECT_FALSE(zorvane::FileExists(bin_ + ".progressing"));
  zvtest::Run({"rm", "-rf", ws});
}

TEST_F(Upgrade, AVersionThatKeepsCrashingIsRolledBackAndRefused) {
  const std::string offered = Offer("/bad", "crash-2.0.0");
  Start();
  const std::string old = Md5(bin_);
  Desire("/bad", "crash-2.0.0");
  // The first 3 is the exit status, the second the number of crashes.
  ASSERT_TRUE(WaitLog("upgrade to crash-2.0.0 failed: exited with 3 3 times, rolling back to " + v1_)) << Log();
  // The old version again, in the same master, whose slave runs on.
  ASSERT_TRUE(zvtest::WaitFor([&] { return Md5(bin_) == old; }, 30));
  ASSERT_TRUE(WaitLog("no updates ...", 3)) << Log();  // start, the new image, the old again
  ASSERT_TRUE(WaitStarts(5)) << Log();  // the first, three crashes, the old version again
  EXPECT_EQ(VersionOf(bin_), "prog version " + v1_ + "\n");
  EXPECT_EQ(::kill(master_->pid(), 0), 0);
  // Taken once the old version runs again, so any start caused by the refused offer would show as
  // a difference.
  const size_t starts = Starts();
  Desire("/bad", "crash-2.0.0");
  EXPECT_TRUE(WaitLog("upgrade refused: " + Md5(offered) + " was rolled back before")) << Log();
  EXPECT_EQ(Md5(bin_), old);
  EXPECT_EQ(Starts(), starts);
}

TEST_F(Upgrade, AVersionThatNeverGetsItsSessionUpIsRolledBack) {
  Offer("/mute", "mute-2.0.0");
  env_["PROG_SESSION_UP"] = "1";
  // The same 3s comes back in the rollback message below.
  env_["PROG_ROLLBACK_WINDOW"] = "3s";
  Start();
  const std::string old = Md5(bin_);
  ASSERT_TRUE(WaitLog("has its session up")) << Log();
  Desire("/mute", "mute-2.0.0");
  ASSERT_TRUE(WaitLog("upgrade to mute-2.0.0 failed: no session up within 3s, rolling back to " + v1_)) << Log();
  EXPECT_TRUE(zvtest::WaitFor([&] { return Md5(bin_) == old; }, 30));
}

class SignedUpgrade : public Upgrade {
 protected:
  void SetUp() override {
    // The base creates the folder's contents first; the public key then enters env_ before a test
    // calls Start.
    Upgrade::SetUp();
    const std::string key = dir_ / "upgrade.key";
    ASSERT_EQ(zvtest::Run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key}).status, 0);
    ASSERT_EQ(zvtest::Run({"/usr/bin/openssl", "pkey", "-in", key, "-pubout", "-out", dir_ / "upgrade.pub"}).status, 0);
    env_["PROG_PUBKEY_FILE"] = dir_ / "upgrade.pub";
  }
  std::string Sign(const std::string& file) {
    const std::string sig = file + ".sig";
    // Ed25519 signs the message itself and not a digest made beforehand, hence -rawin.
    auto r = zvtest::Run({"/usr/bin/openssl", "pkeyutl", "-sign", "-inkey", dir_ / "upgrade.key", "-rawin", "-in", file,
                          "-out", sig});
    EXPECT_EQ(r.status, 0) << r.err;
    return zvtest::ReadFile(sig);
  }
};

TEST_F(SignedUpgrade, AWellSignedFileIsInstalled) {
  const std::string offered = Offer("/v2", "2.0.0");
  // The signature is served at the file's own path with .sig added.
  files_.Put("/v2.sig", Sign(offered));
  Start();
  Desire("/v2", "2.0.0");
  EXPECT_TRUE(WaitLog("upgraded binary")) << Log();
  EXPECT_TRUE(WaitStarts(2)) << Log();
  EXPECT_EQ(Md5(bin_), Md5(offered));
}

TEST_F(SignedUpgrade, AnUnsignedOrWronglySignedFileIsRefused) {
  const std::string offered = Offer("/v2", "2.0.0");
  const std::string other = Offer("/v3", "3.0.0");
  // Made with the right key, so only the mismatch with the content of /v3 can fail it.
  files_.Put("/v3.sig", Sign(offered));  // the signature of another file
  Start();
  const std::string before = Md5(bin_);
  Desire("/v2", "2.0.0");  // no signature at all
  EXPECT_TRUE(WaitLog("signature check failed: ")) << Log();
  Desire("/v3", "3.0.0");
  EXPECT_TRUE(WaitLog("signature check failed: ", 2)) << Log();
  EXPECT_EQ(Md5(bin_), before);
  // Unlike a file that matches the running one, a refused file does not stay in the cache.
  EXPECT_FALSE(zorvane::FileExists(dir_ / ".tmp/overseer.tmp.bin"));
  EXPECT_EQ(Log().find("upgraded binary"), std::string::npos) << Log();
}

}  // namespace
