// The utility script's functions, run by the embedded bash with the embedded BusyBox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embed/embed.h"
#include "embed_testutil.h"

using namespace zorvane::embed;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using zvtest::ReadFile;
using zvtest::RunResult;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// The tool directory is built once and shared by the whole suite, while gtest makes a new fixture
// object for each test, so work_ and the log file in it start fresh every time. A test may
// therefore write freely in work_ but must leave bin_ unchanged for the tests after it.
class QZUtils : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    bin_ = *dir_ / "bin";
    // bash runs the snippets by its full path; busyboxqz is what the script's wrappers look up on
    // PATH, so it gets an explicit executable mode. The script itself is only sourced and needs
    // none.
    ASSERT_TRUE(ShellAssets().RestoreAsset(bin_, "bash"));
    ASSERT_TRUE(ToolAssets().RestoreAssetMode(bin_, "busyboxqz", 0755));
    WriteFile(bin_ + "/qzutils.sh", std::string(QZUtilsScript()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the snippet after sourcing the script; PATH holds the tool directory first.
  RunResult Sh(const std::string& snippet, std::map<std::string, std::string> env = {}) {
    // emplace does nothing when the key is already there, so a PATH, logfile or QZBOX passed in by
    // the test wins over these defaults.
    env.emplace("PATH", bin_ + ":/usr/bin:/bin");
    env.emplace("logfile", logfile());
    // The hex escape ends at "u", which is no hex digit, so the value is byte 1 followed by
    // "unset". A word starting with a to f would be swallowed into the escape.
    env.emplace("QZBOX", "\x01unset");
    // The newline puts the snippet on its own line after the source command. The status returned
    // is that of the snippet's last command, and functions the snippet defines replace those of
    // the script.
    return zvtest::Run({bin_ + "/bash", "-c", "source " + bin_ + "/qzutils.sh\n" + snippet}, env);
  }
  std::string logfile() { return work_ / "log"; }
  std::string Log() { return ReadFile(logfile()); }
  // An executable shell script in the test's own directory.
  std::string Script(const std::string& name, const std::string& body) {
    std::string p = work_ / name;
    WriteFile(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  // Held by pointer so that set-up and tear-down bound its life, not static construction and
  // destruction.
  static TempDir* dir_;
  static std::string bin_;
  TempDir work_;
};
TempDir* QZUtils::dir_ = nullptr;
std::string QZUtils::bin_;

// Accepts one HTTP request on loopback and answers 200.
class OneShotHttp {
 public:
  // The socket is already listening before the thread starts, so a client can connect as soon as
  // the constructor returns, even if Serve() has not reached accept yet.
  OneShotHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // sin_port was left 0, which lets the kernel pick a free port; getsockname reads back the one
    // it chose.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    th_ = std::thread([this] { Serve(); });
  }
  // If no client ever came, Serve() still sits in accept; shutting down the listening socket wakes
  // it, so that the join can end. The descriptor is closed only after the join, when the thread no
  // longer uses it.
  ~OneShotHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    th_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Waits for the request to be read completely.
  std::string Request() {
    // Once the thread has ended, req_ can be read without a lock.
    th_.join();
    // The destructor joins th_ again, and joining a thread that is not joinable throws. An empty
    // thread keeps that second join valid.
    th_ = std::thread([] {});
    return req_;
  }

 private:
  void Serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // npos means the end of the head has not been seen yet; after that, want is the full size of
    // the request in bytes. With the blank line found at 100 and a Content-Length of 20 it becomes
    // 100 + 4 + 20 = 124.
    size_t want = std::string::npos;
    while (true) {
      // A request can arrive in several pieces, so each piece is appended and the whole text
      // searched again.
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req_.append(buf, n);
      auto end = req_.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        std::smatch m;
        // Only the head is searched, so text in the body cannot pass for a header. The copy needs
        // a name because the match results point into it.
        std::string head = req_.substr(0, end);
        if (std::regex_search(head, m, std::regex("Content-Length: *([0-9]+)", std::regex::icase)))
          want = end + 4 + std::stoul(m[1]);
        else
          want = end + 4;
      }
      if (want != std::string::npos && req_.size() >= want) break;
    }
    // The size written leaves out the literal's closing NUL; the declared length of 2 covers just
    // "ok".
    const char resp[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::write(c, resp, sizeof resp - 1);
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread th_;
  std::string req_;
};

TEST_F(QZUtils, ConstantsAndVersion) {
  // The values overlap without clashing: the ERR_ numbers are return codes, while the two SUCCESS_
  // numbers are what fetch_with_md5file prints when it returns 0.
  auto r = Sh("echo $QZUtilsVersion $ERR_NO $ERR_MD5_DOWNLOAD_FAIL $ERR_DOWNLOAD_FAIL "
              "$ERR_MD5_VERIFY_FAIL $SUCCESS_NOTHING_CHANGED $SUCCESS_SOMETHING_CHANGED");
  EXPECT_EQ(r.out, "1.0.1 0 1 2 3 0 1\n");
}

// Configuration scripts often run with "set -eu": an expected miss inside a helper must not
// end them.
TEST_F(QZUtils, HelpersSurviveStrictMode) {
  // Strict mode is switched on after the script is sourced, so it covers only the calls. Any
  // helper that returned non-zero or read an unset variable would end the shell before "end" is
  // printed.
  auto r = Sh("set -eu\n"
              "get_file_size /no/such/file\n"
              "get_net_dev >/dev/null\n"
              "gen_ks_guid >/dev/null\n"
              "random_port 2 >/dev/null\n"
              "get_test_bw\n"
              "get_android_sdk_version\n"
              "join_by , a\n"
              "echo end",
              {{"ZORVANE_WORKSPACE", work_.path()}, {"ZORVANE_ARCH", "\x01unset"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only three lines come out: the size 0 of the missing file, the single joined element, and the
  // marker. The bandwidth and SDK helpers find nothing here and print nothing.
  EXPECT_EQ(r.out, "0\na\nend\n");
}

TEST_F(QZUtils, EveryWrapperRunsTheEmbeddedApplet) {
  const char* tools[] = {"uname", "tr",    "wc",   "df",      "lsof",     "netstat", "sort",
                         "seq",   "head",  "awk",  "grep",    "hexdump",  "sed",     "tar",
                         "tail",  "date",  "stat", "ps",      "ip",       "bc",      "mv",
                         "cp",    "basename", "dirname", "md5sum", "id", "pgrep", "mount"};
  for (const char* t : tools) {
    SCOPED_TRACE(t);
    // A BusyBox applet answers --help with its banner.
    auto r = Sh(std::string("_") + t + " --help 2>&1 | head -n 1");
    // The pipeline's status would be that of head, so the banner is what proves that the applet
    // ran.
    EXPECT_THAT(r.out, HasSubstr("BusyBox v")) << r.err;
  }
  // Chains several wrappers to show that they pass standard input and output through: 1 2 3 is
  // reversed and its newlines become spaces, then the digest of empty input follows on the same
  // line.
  auto r = Sh("_seq 3 | _sort -r | _tr '\\n' ' '; _md5sum </dev/null");
  EXPECT_EQ(r.out, "3 2 1 d41d8cd98f00b204e9800998ecf8427e  -\n");
}

TEST_F(QZUtils, WrappersFallBackToBusyboxThenTheSystem) {
  // This directory holds nothing but a fake busybox that prints its arguments, so the output shows
  // which applet name and options a wrapper hands over. bash is started by its full path because
  // PATH no longer leads to it.
  TempDir only;
  std::string p = only / "busybox";
  WriteFile(p, "#!/bin/sh\necho \"busybox $*\"\n");
  ::chmod(p.c_str(), 0755);
  std::string bash = bin_ + "/bash";
  std::string src = "source " + bin_ + "/qzutils.sh\n";
  // No busyboxqz on PATH: a "busybox" serves, except for netstat.
  auto r = zvtest::Run({bash, "-c", src + "_uname -m; _netstat -h >/dev/null 2>&1 || echo no-netstat"},
               {{"PATH", only.path()}});
  EXPECT_EQ(r.out, "busybox uname -m\nno-netstat\n");
  // Neither: the system command.
  struct utsname u {};
  ::uname(&u);
  r = zvtest::Run({bash, "-c", src + "_uname -m"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(r.out, std::string(u.machine) + "\n");
}

TEST_F(QZUtils, TextHelpers) {
  // A quotient has two decimals and keeps its leading zero. join_by takes a separator of several
  // characters, leaves elements with spaces whole, and prints just a newline when there is nothing
  // to join.
  struct Case {
    const char* snippet;
    const char* want;
  } cases[] = {
      {"float_division 10 3", "3.33\n"},
      {"float_division 1 4", "0.25\n"},
      {"float_division -7 2", "-3.50\n"},
      {"join_by , a b c", "a,b,c\n"},
      {"join_by ' - ' 'x y'", "x y\n"},
      {"join_by ' - ' a 'b c'", "a - b c\n"},
      {"join_by ,", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sh(c.snippet).out, c.want) << c.snippet;
  // MatchesRegex must match the whole output, so extra text or a missing newline fails too.
  EXPECT_THAT(Sh("now").out, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
}

TEST_F(QZUtils, LogFunctionsAppendToLogfile) {
  // The line already in the file must survive, which shows that the functions append rather than
  // truncate.
  WriteFile(logfile(), "earlier\n");
  auto r = Sh("log_info 'started x'; log_warn \"it's odd\"; log_error failed");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  // The pattern covers the whole file, so it also fixes the order of the entries and rules out
  // stray lines.
  EXPECT_THAT(Log(), MatchesRegex("earlier\n" + ts + " \\[I\\] started x\n" + ts +
                                  " \\[W\\] it's odd\n" + ts + " \\[E\\] failed\n"));
}

TEST_F(QZUtils, NotifyFeishuPostsJsonWithSystemCurl) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl on this machine";
  OneShotHttp server;
  // Holds a double quote, a newline and a backslash, each of which must be escaped inside a JSON
  // string.
  std::string text = "disk \"full\"\nline\\2";
  // The text travels in an environment variable, so the quoting of the snippet cannot alter it.
  auto r = Sh("notify_feishu \"$TEXT\" http://127.0.0.1:" + std::to_string(server.port()) + "/hook",
              {{"TEXT", text}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string req = server.Request();
  EXPECT_THAT(req, HasSubstr("POST /hook HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("Content-Type: application/json\r\n"));
  // The body starts four characters after the start of the blank line that ends the head.
  auto body = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4));
  // Comparing parsed values makes key order and spacing irrelevant. The double braces around the
  // text build an object with one key; single braces would build a two-element array.
  EXPECT_EQ(body, (nlohmann::json{{"msg_type", "text"}, {"content", {{"text", text}}}}));
  EXPECT_THAT(Log(), HasSubstr("ok"));  // the reply goes to the log file
}

TEST_F(QZUtils, NotifyFeishuPrefersQzboxAndNeedsSomeCurl) {
  std::string qzbox = Script("qzbox", "echo \"qzbox $*\"\n");
  auto r = Sh("notify_feishu hi http://h/x", {{"QZBOX", qzbox}});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(Log(), HasSubstr("qzbox curl -sS -X POST -H Content-Type: application/json -d "
                               "{\"msg_type\":\"text\",\"content\":{\"text\":\"hi\"}} http://h/x"));
  // No curl anywhere: only the tool directory on PATH.
  r = zvtest::Run({bin_ + "/bash", "-c", "source " + bin_ + "/qzutils.sh\nnotify_feishu hi http://h/x"},
          {{"PATH", bin_}, {"logfile", logfile()}, {"QZBOX", work_ / "missing"}});
  // QZBOX names a file that does not exist and the tool directory holds no curl, so neither way of
  // sending is left.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(Log(), HasSubstr("[E] no curl\n"));
}

TEST_F(QZUtils, FileAndDirectorySizes) {
  WriteFile(work_ / "five", "12345");
  EXPECT_EQ(Sh("get_file_size " + (work_ / "five")).out, "5\n");
  // A missing file counts as size 0 and is not reported as an error on the output.
  EXPECT_EQ(Sh("get_file_size " + (work_ / "missing")).out, "0\n");

  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(work_.path().c_str(), &vfs), 0);
  // f_blocks counts units of f_frsize bytes, and the division rounds down to whole MiB: 26214400
  // blocks of 4096 bytes give 102400.
  const long long total = (long long)vfs.f_blocks * vfs.f_frsize / 1024 / 1024;
  EXPECT_EQ(Sh("get_dir_mbsize " + work_.path()).out, std::to_string(total) + "\n");
  // f_bavail leaves out the blocks reserved for root. The second argument "1" asks get_dir_mbsize
  // for this figure instead of the total.
  const long long avail = (long long)vfs.f_bavail * vfs.f_frsize / 1024 / 1024;
  long long got = std::stoll(Sh("get_dir_mbsize " + work_.path() + " 1").out);
  EXPECT_NEAR(got, avail, 64);  // other writers on the same disk move it a little
  // Catches a second argument that is ignored, which could pass the tolerance above on an almost
  // empty disk.
  EXPECT_LT(got, total);
}

TEST_F(QZUtils, NetDevFromNodeInfoOrTheLinks) {
  // Names from nodeinfo that exist as links win; unknown ones are dropped.
  std::string qzbox = Script("qzbox", "[ \"$*\" = \"nodeinfo n q -o name\" ] && echo 'lo,zvnone0'\n");
  EXPECT_EQ(Sh("get_net_dev", {{"QZBOX", qzbox}}).out, "lo\n");
  // Without usable names: ppp links, "wan" links, else the default route's device.
  auto route = zvtest::Run({bin_ + "/busyboxqz", "sh", "-c", "ip route show default"});
  auto links = zvtest::Run({bin_ + "/busyboxqz", "sh", "-c", "ip -o link show"});
  // Such links would win over the default route, and the value worked out below would not apply.
  if (links.out.find(": ppp") != std::string::npos || links.out.find("wan") != std::string::npos)
    GTEST_SKIP() << "this machine has ppp or wan links";
  // Takes the word after the first "dev": "default via GATEWAY dev eth0" gives eth0. Without a
  // default route it stays empty, and get_net_dev must then print nothing.
  std::string want;
  std::istringstream rs(route.out);
  for (std::string w; rs >> w;)
    if (w == "dev" && rs >> want) break;
  auto r = Sh("get_net_dev");
  EXPECT_EQ(r.out, want.empty() ? "" : want + "\n");
  // A function of the env file stands in for the agent's nodeinfo.
  r = Sh("nodeinfo() { echo lo; }; get_net_dev");
  EXPECT_EQ(r.out, "lo\n");
}

TEST_F(QZUtils, GuidFromEverySource) {
  std::set<std::string> seen;
  // With openssl on PATH, then with only the tool directory (urandom through hexdump).
  for (const std::string& path : {bin_ + ":/usr/bin:/bin", bin_}) {
    auto r = Sh("gen_ks_guid", {{"PATH", path}});
    EXPECT_THAT(r.out, MatchesRegex("[0-9a-f]{32}:001\n")) << path;
    seen.insert(r.out);
  }
  // Two different values show that the digits are random and not a fixed fallback.
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(QZUtils, PortsInUseAreNotAvailable) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left 0, so the kernel assigns a free one and the test cannot collide with a
  // running service.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  EXPECT_EQ(Sh("is_port_available " + std::to_string(port)).status, 1);
  ::close(fd);
  // With the listener closed the same port must count as free again, so the answer follows the
  // real state of the port.
  EXPECT_EQ(Sh("is_port_available " + std::to_string(port)).status, 0);
}

TEST_F(QZUtils, RandomPortsAreDistinctFreeAndInRange) {
  auto r = Sh("random_port 5");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  // The set drops repeats, so five entries at the end prove five distinct ports.
  std::set<int> ports;
  for (int p; in >> p;) {
    EXPECT_GE(p, 30000);
    EXPECT_LE(p, 59999);
    ports.insert(p);
  }
  EXPECT_EQ(ports.size(), 5u);
  // Every port taken: gives up.
  r = Sh("is_port_available() { return 1; }; random_port 1; echo status=$?");
  // The redefined function replaces the script's own, because bash looks functions up when they
  // are called. The search must be bounded, or it would never end here; it prints no port and
  // returns 1.
  EXPECT_EQ(r.out, "status=1\n");
}

TEST_F(QZUtils, ArchFromMachineAndSymbolWidth) {
  // On ARM the width of a symbol address has a say: 8 hex digits go with arm, 16 with arm64, and
  // 12 is an error. The x86 names map directly, and an unknown machine takes ZORVANE_ARCH if that
  // is set.
  struct Case {
    std::string fake;  // shell functions replacing the probes
    std::string want_out;
    int want_status;
    std::string want_log;
  } cases[] = {
      {"_uname() { echo armv7l; }; _head() { echo 'c0008000 T stext'; }", "arm\n", 0, ""},
      {"_uname() { echo aarch64; }; _head() { echo 'ffffffc010000000 T _text'; }", "arm64\n", 0, ""},
      {"_uname() { echo armv8l; }; _head() { echo '000000000000 T x'; }", "", 1,
       "[E] unknown symbol_len: 12"},
      {"_uname() { echo x86_64; }", "amd64\n", 0, ""},
      {"_uname() { echo i686; }", "386\n", 0, ""},
      {"_uname() { echo mips; }; ZORVANE_ARCH=mipsle", "mipsle\n", 0, ""},
      {"_uname() { echo mips; }; unset ZORVANE_ARCH", "", 1, "[E] unknown arch mips"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fake);
    // Emptied for each case, so that a message from an earlier one cannot satisfy the check.
    WriteFile(logfile(), "");
    auto r = Sh(c.fake + "; get_arch");
    EXPECT_EQ(r.out, c.want_out);
    EXPECT_EQ(r.status, c.want_status);
    if (!c.want_log.empty()) {
      EXPECT_THAT(Log(), HasSubstr(c.want_log));
    }
  }
  // And the real machine.
  struct utsname u {};
  ::uname(&u);
  std::string m = u.machine;
  // On any other machine want stays empty and the real check is left out.
  std::string want = m == "x86_64" ? "amd64\n" : m == "aarch64" ? "arm64\n" : "";
  if (!want.empty()) {
    EXPECT_EQ(Sh("get_arch").out, want);
  }
}

TEST_F(QZUtils, BandwidthResultAndAndroidVersion) {
  // No result file exists yet, and that gives empty output.
  EXPECT_EQ(Sh("get_test_bw", {{"ZORVANE_WORKSPACE", work_.path()}}).out, "");
  ::mkdir((work_ / "result").c_str(), 0755);
  WriteFile(work_ / "result/rindle_result", "87.5\n");
  EXPECT_EQ(Sh("get_test_bw", {{"ZORVANE_WORKSPACE", work_.path()}}).out, "87.5\n");

  TempDir props;
  std::string gp = props / "getprop";
  // Answers only for the SDK property, so asking for another one would leave the output empty.
  WriteFile(gp, "#!/bin/sh\n[ \"$1\" = ro.build.version.sdk ] && echo 29\n");
  ::chmod(gp.c_str(), 0755);
  EXPECT_EQ(Sh("get_android_sdk_version", {{"PATH", bin_ + ":" + props.path()}}).out, "29\n");
}

// fetch and verifyhash are the agent's built-in functions; shell stand-ins serve files from a
// directory so that each way through the routine can be taken.
TEST_F(QZUtils, FetchWithMd5File) {
  TempDir srv;
  WriteFile(srv / "pkg.bin", "payload");
  const std::string good = "321c3cf486ed509164edec1e1981fec8";  // md5 of "payload"
  // This file has the "digest  name" layout while bad.md5 holds a bare digest. verifyhash below
  // compares the whole string, so the routine must pass on just the first field.
  WriteFile(srv / "pkg.md5", good + "  pkg.bin\n");
  WriteFile(srv / "bad.md5", "00000000000000000000000000000000\n");
  const std::string stubs =
      "fetch() { if [ \"$1\" = --output ]; then [ -f \"$SRV/${5##*/}\" ] && "
      "cp \"$SRV/${5##*/}\" \"$2\"; else [ -f \"$SRV/${1##*/}\" ] && cat \"$SRV/${1##*/}\"; fi; }\n"
      "verifyhash() { [ \"$(_md5sum \"$1\" | _awk '{print $1}')\" = \"$2\" ]; }\n";
  std::string dst = work_ / "out.bin";
  auto call = [&](const std::string& uri, const std::string& md5) {
    return Sh(stubs + "fetch_with_md5file http://s/" + uri + " " + dst + " http://s/" + md5 +
                  "; echo rc=$?",
              {{"SRV", srv.path()}});
  };
  // The order matters, since all cases share dst. The third creates it and prints 1 for changed;
  // the fourth finds it matching and prints 0. In the last, the digest fits neither the file
  // present nor a new download, so the result is 3.
  struct Case {
    const char* what;
    std::string uri, md5, want;
  } cases[] = {
      {"md5 missing", "pkg.bin", "none.md5", "rc=1\n"},
      {"download fails", "none.bin", "pkg.md5", "rc=2\n"},
      {"downloaded", "pkg.bin", "pkg.md5", "1\nrc=0\n"},
      {"already there", "pkg.bin", "pkg.md5", "0\nrc=0\n"},
      {"downloaded file does not match", "pkg.bin", "bad.md5", "rc=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call(c.uri, c.md5);
    EXPECT_EQ(r.out, c.want) << r.err;
  }
  // The mismatch in the last case leaves dst in place with the payload.
  EXPECT_EQ(ReadFile(dst), "payload");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[W] fetch md5 http://s/none.md5 failed"));
  EXPECT_THAT(log, HasSubstr("[I] fetch http://s/pkg.bin to " + dst + " succeed"));
}

}  // namespace
