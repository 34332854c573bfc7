// `fetch` and `verifyhash` as scripts call them: the built executable against loopback
// servers, in a temporary workspace.
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "funcs/fetch_server.h"
#include "support/dns_responder.h"
#include "support/testutil.h"

namespace {

using fetchtest::FileServer;
using zvtest::ReadFile;
using zvtest::RunResult;

std::string Md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  size_t len = 0;
  EVP_Q_digest(nullptr, "MD5", nullptr, s.data(), s.size(), d, &len);
  // The buffer holds 32 hex digits and a terminating zero. Each snprintf writes two digits and a
  // zero, which the next round overwrites.
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Gives a correct checksum in the wrong letter case, to show that fetch and verifyhash compare
// case-sensitively.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(toupper(c));
  return s;
}

// Each test runs the real executable against its own workspace and server, so tokens, cache and
// request counts start fresh. The member order matters: ws_ is built from dir_, so dir_ must be
// declared first. The checksum at "/a.md5" ends in CRLF, which fetch has to tolerate when it is
// used with --hash.
class Fetch : public ::testing::Test {
 protected:
  Fetch() : ws_(dir_ / "ws"), body_(Blob(200000, 7)) {
    srv_.Put("/a.bin", body_);
    srv_.Put("/a.bin.md5", Md5(body_) + "  a.bin\n");
    srv_.Put("/a.md5", Md5(body_) + "\r\n");
  }
  static std::string Blob(size_t n, unsigned seed) {
    std::string s(n, '\0');
    // The content is the same on every run and depends on the seed. With seed 7 the first bytes
    // are 0, 4 and 8, and the pattern repeats after 2048 bytes.
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + seed) >> 3);
    return s;
  }
  RunResult Run(const std::string& fn, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // For "fetch" the command becomes the executable, ":::", "fetch" and then the caller's
    // arguments.
    args.insert(args.begin(), {zvtest::AgentExe(), ":::", fn});
    // emplace does not replace an existing key, so a caller could pass its own workspace.
    env.emplace("ZORVANE_WORKSPACE", ws_);
    return zvtest::Run(args, env);
  }
  RunResult Fetch_(std::vector<std::string> args) { return Run("fetch", std::move(args)); }
  // The cache file is named after the MD5 of the URL, not of the content, so the same path on
  // another port is another entry.
  std::string Cache(const std::string& url) { return ws_ + "/.fetch/" + Md5(url); }
  std::string State() { return ReadFile(ws_ + "/.fetch/.fetch_config.yaml"); }
  // Files left in the download directory.
  size_t TmpFiles() {
    // With the error code a missing directory counts as zero files instead of throwing.
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(ws_ + "/.tmp", ec); !ec && it != std::filesystem::directory_iterator(); ++it) n++;
    return n;
  }

  zvtest::TempDir dir_;
  std::string ws_;
  std::string body_;
  FileServer srv_;
};

// The dated error line of a built-in function: "yyyy/mm/dd hh:mm:ss <text>".
::testing::AssertionResult EndsWithError(const RunResult& r, const std::string& text) {
  if (r.status != 1) return ::testing::AssertionFailure() << "status " << r.status << "\n" << r.err;
  // Starting two characters before the end skips the final newline, so the search finds the one
  // before the last line. For empty output the subtraction wraps to a huge position, the search
  // finds nothing, and the length check below fails the assertion.
  auto nl = r.err.rfind('\n', r.err.size() - 2);
  std::string last = r.err.substr(nl == std::string::npos ? 0 : nl + 1);
  // The date, a space, the time and another space take 10 + 1 + 8 + 1 = 20 characters, so the
  // message starts at index 20. The slashes at 4 and 7 check the date's form.
  if (last.size() > 20 && last[4] == '/' && last[7] == '/' && last.substr(20) == text + "\n") {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "last line: " << last << "\nstderr:\n" << r.err;
}

TEST_F(Fetch, DownloadsThroughTheCacheAndSpendsATokenPerDownload) {
  // A checksum file to standard output, as the utility script reads it.
  auto r = Fetch_({srv_.Url("/a.md5")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Md5(body_) + "\r\n");

  // Neither "out" nor "sub" exists yet, so fetch has to create the directories.
  const std::string out = dir_ / "out/sub/a.bin";
  r = Fetch_({"-o", out, "--hash", srv_.Url("/a.md5"), srv_.Url("/a.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(out) == body_);
  EXPECT_TRUE(ReadFile(Cache(srv_.Url("/a.bin"))) == body_);
  EXPECT_EQ(srv_.Gets("/a.bin"), 1);
  EXPECT_EQ(TmpFiles(), 0u);
  // A new URI starts with ten tokens and this download spends one, leaving 9. The search text
  // spans two lines so that the count is tied to this URI's entry.
  EXPECT_NE(State().find("Tokens: 9\n    Uri: " + srv_.Url("/a.bin") + "\n"), std::string::npos) << State();
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The output already holds the checksum: nothing is downloaded or written.
  r = Fetch_({"-o", out, "-m", Md5(body_), srv_.Url("/a.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(srv_.Gets("/a.bin"), 1);

  // A cache hit: only the checksum URL is asked.
  const std::string other = dir_ / "other.bin";
  // Earlier runs already asked for the checksum, so the check below compares with this count
  // rather than with a fixed number.
  const int md5_gets = srv_.Gets("/a.md5");
  r = Fetch_({"--output=" + other, "--hash=" + srv_.Url("/a.md5"), srv_.Url("/a.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cache match, copy from cache\n"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadFile(other) == body_);
  EXPECT_EQ(srv_.Gets("/a.bin"), 1);
  EXPECT_EQ(srv_.Gets("/a.md5"), md5_gets + 1);

  // Without a checksum the URI is downloaded every time.
  ASSERT_EQ(Fetch_({"-o", other, srv_.Url("/a.bin")}).status, 0);
  EXPECT_EQ(srv_.Gets("/a.bin"), 2);
}

TEST_F(Fetch, AWrongChecksumLeavesCacheAndOutputAndTriesTheNextUri) {
  srv_.Put("/b.bin", "something else");
  const std::string out = dir_ / "out.bin";
  // The old output and old cache entry are put there so that any overwrite or removal by a failed
  // download shows.
  zvtest::WriteFile(out, "old output");
  std::filesystem::create_directories(ws_ + "/.fetch");
  zvtest::WriteFile(ws_ + "/.fetch/" + Md5(srv_.Url("/b.bin")), "old cache");

  // The checksum belongs to the served content but is in upper case, and it is still refused.
  auto r = Fetch_({"-o", out, "-m", Upper(Md5("something else")), srv_.Url("/b.bin")});
  EXPECT_TRUE(EndsWithError(r, "file " + ws_ + "/.tmp/" + Md5(srv_.Url("/b.bin")) + " wrong md5"));
  EXPECT_EQ(ReadFile(out), "old output");
  EXPECT_EQ(ReadFile(Cache(srv_.Url("/b.bin"))), "old cache");
  EXPECT_EQ(TmpFiles(), 0u);

  // The first URI's content does not match, so the second has to supply the output. The failed
  // URI's cache entry must stay as it was.
  r = Fetch_({"-o", out, "-m", Md5(body_), srv_.Url("/b.bin"), srv_.Url("/a.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("download " + srv_.Url("/b.bin") + " failed, expectHash=(" + Md5(body_) + "), error: file "),
            std::string::npos) << r.err;
  EXPECT_TRUE(ReadFile(out) == body_);
  EXPECT_EQ(ReadFile(Cache(srv_.Url("/b.bin"))), "old cache");
}

TEST_F(Fetch, ServerFaults) {
  srv_.RefuseHead("/a.bin");
  auto r = Fetch_({"-o", dir_ / "x", srv_.Url("/a.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  // When HEAD is refused, fetch goes on with an assumed size of 52428800 bytes, which is 50 * 1024
  // * 1024, and the download still succeeds.
  EXPECT_NE(r.err.find("uri " + srv_.Url("/a.bin") + " get size failed : url(" + srv_.Url("/a.bin") +
                       ") status code is 405 assume as 52428800 \n"), std::string::npos) << r.err;

  srv_.Fail("/e", 500, "broken today");
  r = Fetch_({"-o", dir_ / "e", srv_.Url("/e")});
  EXPECT_TRUE(EndsWithError(r, "response code 500"));
  EXPECT_NE(r.err.find("broken today"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "e"));

  srv_.Put("/slow", std::string(100, 's'));
  // The whole body would take about 10 seconds, well over the one-second timeout. The cut-off run
  // must leave neither an output nor a temporary file.
  srv_.Slow("/slow", 100);
  r = Fetch_({"--timeout", "1", "-o", dir_ / "slow", srv_.Url("/slow")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("download " + srv_.Url("/slow") + " failed"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "slow"));
  EXPECT_EQ(TmpFiles(), 0u);

  // Every URI passes its size probe and fails a space check.
  for (const char* p : {"/huge1", "/huge2"}) {
    srv_.Put(p, "small really");
    // HEAD announces 2^60 bytes, more than the space check can accept, while a GET would send 12
    // bytes. The zero GET count below shows that the refusal comes before any download.
    srv_.DeclareSize(p, uint64_t{1} << 60);
  }
  // The unsupported scheme sits between the two large files. The message about the last URI proves
  // that neither kind of refusal stops the loop.
  r = Fetch_({"-o", dir_ / "big", srv_.Url("/huge1"), "ftp://elsewhere/a.bin", srv_.Url("/huge2")});
  EXPECT_TRUE(EndsWithError(r, "download failed"));
  EXPECT_NE(r.err.find("uri " + srv_.Url("/huge2") + " space check failed \n"), std::string::npos) << r.err;
  EXPECT_EQ(srv_.Gets("/huge1") + srv_.Gets("/huge2"), 0);
  EXPECT_NE(r.err.find("unsupported uri scheme: ftp://elsewhere/a.bin \n"), std::string::npos) << r.err;
}

TEST_F(Fetch, TokensRunOutAfterTenDownloadsAndRefillAfterADay) {
  const std::string url = srv_.Url("/a.bin");
  // These ten runs use up the URI's tokens. The eleventh is refused before any GET, so the
  // server's count stays at 10.
  for (int i = 0; i < 10; i++) ASSERT_EQ(Fetch_({"-o", dir_ / "t", url}).status, 0) << i;
  auto r = Fetch_({"-o", dir_ / "t", url});
  EXPECT_TRUE(EndsWithError(r, "no token"));
  EXPECT_NE(r.err.find("token check failed : no token\n"), std::string::npos);
  EXPECT_EQ(srv_.Gets("/a.bin"), 10);
  ASSERT_EQ(Fetch_({"--ignore-token", "-o", dir_ / "t", url}).status, 0);
  // A white-listed ending needs no token once its entry exists.
  srv_.Put("/list.json", "{}");
  // Twelve runs are more than the ten tokens an ordinary URI gets, so a limit on this ending would
  // fail the loop.
  for (int i = 0; i < 12; i++) ASSERT_EQ(Fetch_({"-o", dir_ / "j", srv_.Url("/list.json")}).status, 0) << i;

  // The window started more than a day ago: ten tokens again.
  std::string state = State();
  // Within an entry TokenTime stands above Uri, so searching backwards from this URI's line finds
  // its own time and not that of the other entry.
  auto at = state.rfind("TokenTime: ", state.find("Uri: " + url + "\n"));
  ASSERT_NE(at, std::string::npos);
  state.replace(at, state.find('\n', at) - at, "TokenTime: 2020-01-01T00:00:00Z");
  // Keys are read without regard to letter case.
  for (const char* key : {"ConfigPath:", "Configs:", "TokenTime:", "Tokens:", "Uri:"}) {
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(tolower(c));
    // The lowered key no longer matches the search text, so searching again from the same position
    // moves on and the loop ends.
    for (size_t p = state.find(key); p != std::string::npos; p = state.find(key, p)) state.replace(p, lower.size(), lower);
  }
  zvtest::WriteFile(ws_ + "/.fetch/.fetch_config.yaml", state);
  ASSERT_EQ(Fetch_({"-o", dir_ / "t", url}).status, 0);
  // The refill gives ten tokens and the download spends one. The other URI's entry must survive
  // the rewrite of the state file.
  EXPECT_NE(State().find("Tokens: 9\n    Uri: " + url + "\n"), std::string::npos) << State();
  EXPECT_NE(State().find("Uri: " + srv_.Url("/list.json") + "\n"), std::string::npos) << State();
}

TEST_F(Fetch, NamesThroughAGivenDnsServerAndIpVersions) {
  zvtest::DnsResponder dns("files.zorvane.test");
  const std::string url = srv_.Url("/a.bin", "files.zorvane.test");
  auto r = Fetch_({"--dns", "127.0.0.1:" + std::to_string(dns.port()), "-o", dir_ / "d", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir_ / "d") == body_);
  // A query at the responder proves that the given server was used for the lookup, not just that
  // the download worked.
  EXPECT_GT(dns.queries(), 0);

  // IPv6 only, against a server that listens on IPv4 only.
  r = Fetch_({"--proto", "tcp6", "-o", dir_ / "v6", srv_.Url("/a.bin", "localhost")});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("download " + srv_.Url("/a.bin", "localhost") + " failed"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "v6"));
}

TEST_F(Fetch, HttpsWithTheTrustedTestCertificate) {
  FileServer tls(true);
  tls.Put("/s.bin", body_);
  // The test certificate itself serves as the trust store for the child process, through
  // SSL_CERT_FILE.
  const std::string cert = std::string(ZV_SOURCE_DIR) + "/tests/funcs/fixtures/test-cert.pem";
  auto r = Run("fetch", {"-o", dir_ / "s", "-m", Md5(body_), tls.Url("/s.bin")}, {{"SSL_CERT_FILE", cert}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir_ / "s") == body_);
  // Not trusted without it.
  r = Run("fetch", {"-o", dir_ / "s2", tls.Url("/s.bin")}, {{"SSL_CERT_FILE", dir_ / "none.pem"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s2"));
}

TEST_F(Fetch, ASecondDownloadWaitsForTheLock) {
  // The first download creates the lock file, because the open below does not pass O_CREAT and
  // would fail without it.
  ASSERT_EQ(Fetch_({"-o", dir_ / "first", srv_.Url("/a.bin")}).status, 0);
  // Close-on-exec matters here: a descriptor inherited by the child would share this lock and keep
  // it held after the test closes its own copy.
  int fd = open((ws_ + "/.fetch/fetch.lock").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  zvtest::Child waiting({zvtest::AgentExe(), ":::", "fetch", "-o", dir_ / "second", srv_.Url("/a.bin")},
                        {{"ZORVANE_WORKSPACE", ws_}});
  sleep(1);
  // Wait(0) returns -1 for a child that is still running. The unchanged GET count shows that it
  // waits before downloading, not after.
  EXPECT_EQ(waiting.Wait(0), -1) << "finished while the lock was held";
  EXPECT_EQ(srv_.Gets("/a.bin"), 1);
  // Closing the last descriptor of this open file releases the lock and lets the child go on.
  close(fd);
  EXPECT_EQ(waiting.Wait(30), 0);
  EXPECT_TRUE(ReadFile(dir_ / "second") == body_);
}

TEST_F(Fetch, OutputOnAnotherFileSystemAppearsWhole) {
  struct stat a {}, b {};
  // The workspace must exist before stat can compare its device number with that of /dev/shm.
  std::filesystem::create_directories(ws_);
  if (stat("/dev/shm", &b) != 0 || stat(ws_.c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "/dev/shm is missing or on the workspace's file system";
  }
  // The process id keeps runs of the test apart, since this directory lies outside the fixture's
  // temporary one.
  const std::string dir = "/dev/shm/zv-fetch-" + std::to_string(getpid());
  const std::string out = dir + "/a.bin";
  auto r = Fetch_({"-o", out, srv_.Url("/a.bin")});
  // Results are collected and the directory removed before the assertions, so a failed ASSERT
  // cannot leave files in /dev/shm. A rename cannot cross file systems, so the output has to be
  // copied, and the ".progressing" name must be gone afterwards.
  std::string got = ReadFile(out);
  std::error_code ec;
  bool progressing = std::filesystem::exists(out + ".progressing");
  std::filesystem::remove_all(dir, ec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(got == body_);
  EXPECT_FALSE(progressing);
}

TEST_F(Fetch, ProgressOnlyOnATerminal) {
  // 3 << 20 is 3145728 bytes, which the progress line must show as "3.0 MiB".
  srv_.Put("/big", Blob(3 << 20, 1));
  int master = -1;
  // The child gets a new terminal as standard input, output and error, and the parent reads what
  // it prints through master.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("ZORVANE_WORKSPACE", ws_.c_str(), 1);
    // The strings are kept in variables because execl takes bare pointers, which must stay valid
    // until the call.
    const std::string out = dir_ / "big", url = srv_.Url("/big"), exe = zvtest::AgentExe();
    execl(exe.c_str(), exe.c_str(), ":::", "fetch", "-o", out.c_str(), url.c_str(), nullptr);
    // Reached only if execl fails. _exit leaves without running the test process's exit handlers
    // in the forked copy.
    _exit(127);
  }
  std::string acc;
  zvtest::ReadUntil(master, "100%", acc, 30);
  int st = 0;
  waitpid(pid, &st, 0);
  close(master);
  EXPECT_EQ(WEXITSTATUS(st), 0) << acc;
  EXPECT_NE(acc.find("3.0 MiB"), std::string::npos) << acc;
  EXPECT_NE(acc.find("100%"), std::string::npos) << acc;
  // Not a terminal: standard error holds no progress line.
  auto r = Fetch_({"-o", dir_ / "big2", srv_.Url("/big")});
  ASSERT_EQ(r.status, 0);
  // A carriage return would be the sign of a progress line that redraws itself.
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
}

// Runs of the same URI at once, each copying the cache to its own output: neither may take
// or remove the other's temporary copy.
TEST_F(Fetch, ConcurrentCacheHitsToOtherOutputsBothComplete) {
  const std::string url = "http://127.0.0.1:1/big.bin";  // never asked: the cache holds it
  // At 24 MiB each copy takes long enough for the two runs to overlap, and four rounds give the
  // race more chances.
  const std::string body = Blob(24 << 20, 3);
  std::filesystem::create_directories(ws_ + "/.fetch");
  zvtest::WriteFile(Cache(url), body);
  const std::string sum = Md5(body);
  for (int round = 0; round < 4; round++) {
    std::vector<std::unique_ptr<zvtest::Child>> runs;
    for (int i = 0; i < 2; i++) {
      const std::string out = dir_ / ("out" + std::to_string(round) + "_" + std::to_string(i));
      // Both children are started before either is waited for; waiting inside this loop would run
      // them one after the other. Each has its own log, so a failure can be told apart.
      runs.push_back(std::make_unique<zvtest::Child>(
          std::vector<std::string>{zvtest::AgentExe(), ":::", "fetch", "-o", out, "-m", sum, url},
          std::map<std::string, std::string>{{"ZORVANE_WORKSPACE", ws_}}, out + ".log"));
    }
    for (int i = 0; i < 2; i++) {
      const std::string out = dir_ / ("out" + std::to_string(round) + "_" + std::to_string(i));
      ASSERT_EQ(runs[i]->Wait(60), 0) << ReadFile(out + ".log");
      EXPECT_TRUE(ReadFile(out) == body) << out;
    }
  }
  // The temporary copies must not remain in the cache directory either.
  for (const auto& e : std::filesystem::directory_iterator(ws_ + "/.fetch")) {
    EXPECT_EQ(e.path().string().find(".progressing"), std::string::npos) << e.path();
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // The mask drops the file type and keeps the permission bits. A missing file gives 0, which
  // matches none of the expected modes.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Downloads, copies and the token state take a plain create's mode less the umask and are
// never writable by group or others: under serve's umask they are not readable by everyone.
TEST_F(Fetch, ModesFollowTheUmaskAndAreNeverGroupOrOtherWritable) {
  struct Case {
    // With umask 027, 0666 becomes 0640 for files and 0777 becomes 0750 for the state. With umask
    // 0 the group and other write bits are still removed, giving 0644 and 0755 instead of 0666 and
    // 0777.
    mode_t umask, file, state;
  } cases[] = {{027, 0640, 0750}, {0, 0644, 0755}, {077, 0600, 0700}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
    const std::string name = "/m" + std::to_string(c.umask) + ".bin";
    srv_.Put(name, "secret " + name);
    const std::string out = dir_ / ("m" + std::to_string(c.umask));
    // Child processes inherit the umask, so it is changed here and put back before the assertions,
    // which could otherwise leave the test with it changed.
    const mode_t old = umask(c.umask);
    auto r = Fetch_({"-o", out, srv_.Url(name)});
    // The second run passes the checksum, so its output comes from the cache and the copying path
    // is checked as well.
    auto hit = Fetch_({"-o", out + ".again", "-m", Md5("secret " + name), srv_.Url(name)});
    umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(hit.status, 0) << hit.err;
    EXPECT_EQ(ModeOf(out), c.file);
    EXPECT_EQ(ModeOf(out + ".again"), c.file);
    EXPECT_EQ(ModeOf(Cache(srv_.Url(name))), c.file);
    EXPECT_EQ(ModeOf(ws_ + "/.fetch/.fetch_config.yaml"), c.state);
  }
}

// One entry of the token state with a value of the wrong type costs only that entry.
TEST_F(Fetch, AMistypedTokenEntryDropsOnlyThatEntry) {
  const std::string url = srv_.Url("/a.bin");
  std::filesystem::create_directories(ws_ + "/.fetch");
  const std::string now = "2099-01-01T00:00:00Z";  // the window never ends in this test
  zvtest::WriteFile(ws_ + "/.fetch/.fetch_config.yaml",
                    "ConfigPath: " + ws_ + "/.fetch/.fetch_config.yaml\n"
                    "Configs:\n"
                    "  - TokenTime: " + now + "\n    Tokens: 3\n    Uri: " + url + "\n"
                    "  - TokenTime: " + now + "\n    Tokens: many\n    Uri: http://bad.example/x\n"
                    "  - TokenTime: " + now + "\n    Tokens: 7\n    Uri: http://kept.example/y\n");
  auto r = Fetch_({"-o", dir_ / "a", url});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Unmarshal config file failed : "), std::string::npos) << r.err;
  const std::string state = State();
  // The valid entry goes from 3 to 2 through this download, the untouched one stays at 7, and the
  // one with "many" is gone. The mistyped entry causes a message but does not fail the run.
  EXPECT_NE(state.find("Tokens: 2\n    Uri: " + url + "\n"), std::string::npos) << state;
  EXPECT_NE(state.find("Tokens: 7\n    Uri: http://kept.example/y\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("bad.example"), std::string::npos) << state;
}

// A redirect to a server that cannot be reached is no accepted response: no token is spent.
TEST_F(Fetch, ARedirectWhoseNextHopFailsSpendsNoToken) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(zvtest::ClosedPort()) + "/gone.bin";
  srv_.Redirect("/moved.bin", dead);
  const std::string url = srv_.Url("/moved.bin");
  auto r = Fetch_({"-o", dir_ / "moved", url});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("download " + url + " failed"), std::string::npos) << r.err;
  // The entry is created with its full ten tokens even though the download failed.
  EXPECT_NE(State().find("Tokens: 10\n    Uri: " + url + "\n"), std::string::npos) << State();

  // A redirect that ends in a file is accepted and spends one.
  srv_.Redirect("/to-a.bin", srv_.Url("/a.bin"));
  ASSERT_EQ(Fetch_({"-o", dir_ / "a", srv_.Url("/to-a.bin")}).status, 0);
  EXPECT_TRUE(ReadFile(dir_ / "a") == body_);
  // The token is charged to the URI given on the command line, not to the redirect's target.
  EXPECT_NE(State().find("Tokens: 9\n    Uri: " + srv_.Url("/to-a.bin") + "\n"), std::string::npos) << State();
}

// A checksum URL is a short text: a body past the cap is refused, not read whole.
TEST_F(Fetch, AnOversizedChecksumFileIsRefused) {
  // The body starts with the correct checksum, and 2 MiB of spaces push it past the cap of 1048576
  // bytes. Reading just the start and accepting it would therefore fail this test.
  srv_.Put("/huge.md5", Md5(body_) + std::string(2 << 20, ' '));
  auto r = Fetch_({"-o", dir_ / "a", "-m", srv_.Url("/huge.md5"), srv_.Url("/a.bin")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("get md5sum copy io failed : Get \"" + srv_.Url("/huge.md5") +
                       "\": response body larger than 1048576 bytes\n"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(Fetch, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "invalid args"},
      {{"--proto", "udp", "http://x/"}, "unsupported proto: udp"},
      {{"--dns", "8.8.8.8", "http://x/"}, "8.8.8.8 is not dns address, example: 8.8.8.8:53"},
      {{"--timeout", "soon", "http://x/"}, "invalid value \"soon\" for flag -timeout: parse error"},
  };
  // These command lines are refused with exit status 1, and the last line of standard error names
  // the reason.
  for (const auto& c : cases) {
    auto r = Fetch_(c.args);
    EXPECT_TRUE(EndsWithError(r, c.error)) << c.error;
  }
  // With no arguments the help goes to standard output, while the error stays on standard error.
  EXPECT_NE(Fetch_({}).out.find("output path"), std::string::npos);  // the help
}

TEST_F(Fetch, Verifyhash) {
  const std::string f = dir_ / "f";
  zvtest::WriteFile(f, "content");
  EXPECT_EQ(Run("verifyhash", {f, Md5("content")}).status, 0);
  // Upper-case digits of the right checksum are reported as a wrong one, just as in fetch.
  EXPECT_TRUE(EndsWithError(Run("verifyhash", {f, Upper(Md5("content"))}), "file " + f + " wrong md5"));
  EXPECT_TRUE(EndsWithError(Run("verifyhash", {f}), "usage: verify <file> <md5>"));
  // A file that cannot be opened is reported with the system's reason, not as a checksum mismatch.
  EXPECT_TRUE(EndsWithError(Run("verifyhash", {dir_ / "missing", Md5("")}),
                            "open " + dir_ / "missing" + ": no such file or directory"));
}

}  // namespace
