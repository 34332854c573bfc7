// The admin API served on a real loopback socket and asked by an independent HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <signal.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "buildinfo.h"
#include "common/fd.h"
#include "common/settings.h"
#include "localapi/localapi.h"
#include "support/testutil.h"

using namespace zorvane;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

void WriteScript(const std::string& path, const std::string& body) {
  WriteFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Uses local time, so the day changes at local midnight: 5 March 2024 gives "240305".
std::string YYMMDD(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d", &tm);
  return buf;
}

// Runs the server on a thread of its own, on a port that was found closed, while the test asks it
// through client_. A test changes api_ before Start(), because the server thread uses it from then
// on. Scripts in the bin folder stand in for system commands. The destructor stops the server
// before any member goes, so the folder and api_ outlive the thread.
class LocalApi : public ::testing::Test {
 protected:
  LocalApi() : port_(zvtest::ClosedPort()), client_("127.0.0.1", port_) {
    ::mkdir((dir_ / "ws").c_str(), 0700);
    ::mkdir((dir_ / "bin").c_str(), 0700);
    api_.Workspace = ws();
    api_.Listen = "127.0.0.1:" + std::to_string(port_);
    api_.SearchPath = dir_ / "bin";
    // Stands in for the real reader and takes the first two words: "B1 S1 D1" gives "B1" and "S1".
    // The third value is fixed, so a test can tell that the answer came through this function and
    // not straight from the file.
    api_.ReadIdentity = [](const std::string& path) -> Result<localapi::Identity> {
      auto text = ReadFile(path);
      auto sp1 = text.find(' '), sp2 = text.find(' ', sp1 + 1);
      if (text.empty()) return Err("unreadable");
      return localapi::Identity{text.substr(0, sp1), text.substr(sp1 + 1, sp2 - sp1 - 1), "from-reader"};
    };
    client_.set_read_timeout(60, 0);
  }
  ~LocalApi() override { (void)Stop(); }  // its result is checked by the tests that stop

  void Start() {
    // result_ is written on the server thread. Stop() reads it only after the join, so it needs no
    // lock.
    server_ = std::jthread([this](std::stop_token st) { result_ = api_.Start(st); });
    // Returning before the server listens would make a test's first request fail at random, so
    // this polls until a request is answered.
    ASSERT_TRUE(zvtest::WaitFor([&] { return static_cast<bool>(client_.Get("/version")); }, 20));
  }
  // May be called again: once the thread is joined, a second call just returns the same result.
  // The destructor relies on this after a test that has already stopped the server.
  Result<> Stop() {
    if (server_.joinable()) {
      server_.request_stop();
      server_.join();
    }
    return result_;
  }
  httplib::Result Post(const std::string& path, const std::string& body = "") {
    return client_.Post(path.c_str(), body, "application/json");
  }
  // Without a response the expectation fails and a null value is returned, so there is no body to
  // parse.
  nlohmann::json DeviceInfo() {
    auto r = Post("/api/device-info");
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }
  std::string ws() const { return dir_ / "ws"; }

  TempDir dir_;
  int port_;
  localapi::LocalHttpServer api_;
  httplib::Client client_;
  std::jthread server_;
  Result<> result_;
};

TEST_F(LocalApi, RoutesAndTheHeadersOfApiAnswers) {
  Start();
  auto page = client_.Get("/admin/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("app.js"), std::string::npos);
  // The client does not follow redirects unless told to, so the 301 itself is seen here. From
  // /admin/index.html the relative "./" leads to /admin/.
  for (auto [path, location] : {std::pair{"/admin/index.html", "./"}, {"/admin", "/admin/"}}) {
    auto r = client_.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 301) << path;
    EXPECT_EQ(r->get_header_value("Location"), location) << path;
  }
  auto script = client_.Get("/admin/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto head = client_.Head("/admin/style.css");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_NE(head->get_header_value("Content-Length"), "0");

  auto version = client_.Get("/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->body, build::Version);
  EXPECT_FALSE(version->has_header("Access-Control-Allow-Origin"));

  auto log = Post("/api/get-log");  // an /api answer, whatever its status
  ASSERT_TRUE(log);
  const std::pair<const char*, const char*> api_headers[] = {
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "*"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Expose-Headers",
       "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers,Cache-Control,Content-Language,"
       "Content-Type,Expires,Last-Modified,Pragma,FooBar"},
      {"Access-Control-Max-Age", "172800"},
      {"Access-Control-Allow-Credentials", "false"},
      {"Content-Type", "application/json"},
  };
  for (auto [name, value] : api_headers) EXPECT_EQ(log->get_header_value(name), value) << name;

  // Only the POST routes exist under /api; the rest is the plain 404, without those headers.
  struct Miss {
    std::string method, path;
  } misses[] = {{"OPTIONS", "/api/device-info"}, {"GET", "/api/device-info"}, {"POST", "/api/nothing"},
                {"POST", "/version"},            {"GET", "/nothing"},         {"POST", "/admin/"},
                {"GET", "/admin/../version"}};
  // Requests are built by hand so that one loop can send any method with any path. The last entry
  // would be answered with 200 if its dots were resolved to /version, so the 404 shows that they
  // are not.
  for (const auto& m : misses) {
    httplib::Request req;
    req.method = m.method;
    req.path = m.path;
    auto r = client_.send(req);
    ASSERT_TRUE(r) << m.method << " " << m.path;
    EXPECT_EQ(r->status, 404) << m.method << " " << m.path;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << m.method << " " << m.path;
  }
}

TEST_F(LocalApi, DeviceInfoMembersAndIdentity) {
  Start();
  // No identity file: the old "id" file, and empty supplier fields.
  WriteFile(ws() + "/id", "box-from-id\n");
  auto info = DeviceInfo();
  // The newline that ends the file is not part of the id.
  EXPECT_EQ(info["box_id"], "box-from-id");
  EXPECT_EQ(info["supplier_id"], "");
  EXPECT_EQ(info["supplier_device_id"], "");
  EXPECT_EQ(info["workspace"], ws());
  EXPECT_EQ(info["default_route"], "");
  // The members' order, on the text (the parsed form sorts them).
  auto raw = Post("/api/device-info")->body;
  // Each search starts where the previous key was found, so a key that stands too early is
  // reported as missing. The quotes belong to the search text; without the closing one, "load1"
  // would also match "load15".
  size_t at = 0;
  for (const char* k : {"\"sn\"", "\"workspace\"", "\"box_id\"", "\"supplier_id\"", "\"supplier_device_id\"",
                        "\"SystemTime\"", "\"system_uptime\"", "\"load1\"", "\"load5\"", "\"load15\"", "\"disks\"",
                        "\"netcards\"", "\"default_route\"", "\"routes\""}) {
    size_t p = raw.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " missing or out of order in " << raw;
    at = p;
  }
  // The checks in the loop run only for the loopback card, so without this flag a list that lacks
  // it would pass unnoticed.
  bool lo = false;
  for (const auto& card : info["netcards"]) {
    if (card["Name"] != "lo") continue;
    lo = true;
    EXPECT_EQ(card["MAC"], "");  // all zeros: no hardware address
    EXPECT_NE(card["Flags"].get<std::string>().find("up|loopback"), std::string::npos) << card;
    EXPECT_NE(card["Ip4"].get<std::string>().find("127.0.0.1"), std::string::npos) << card;
    EXPECT_GT(card["Index"].get<int>(), 0);
    EXPECT_GT(card["MTU"].get<int>(), 0);
  }
  EXPECT_TRUE(lo) << info["netcards"];
  EXPECT_TRUE(info["SystemTime"].get<std::string>().find('T') != std::string::npos);

  // An identity file is read as it stands, check value or not.
  WriteFile(ws() + "/boxids", "B1 S1 D1 not-the-check-value\n");
  info = DeviceInfo();
  // The old "id" file is still there, so this also shows that the identity file goes before it.
  EXPECT_EQ(info["box_id"], "B1");
  EXPECT_EQ(info["supplier_id"], "S1");
  EXPECT_EQ(info["supplier_device_id"], "from-reader");
}

TEST_F(LocalApi, WithoutAWorkspace) {
  // Has to come before Start(). Device information is still answered without a workspace, while
  // the two routes that need its files refuse.
  api_.Workspace = "";
  Start();
  auto info = DeviceInfo();
  EXPECT_EQ(info["box_id"], "");
  EXPECT_EQ(info["workspace"], "");
  for (const char* path : {"/api/get-log", "/api/verify-component"}) {
    auto r = Post(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_EQ(r->body, "workspace not found") << path;
  }
}

TEST_F(LocalApi, FallbacksWhenIpAndDfAreMissing) {
  Start();  // the search path holds neither
  auto info = DeviceInfo();
  const std::string disks = info["disks"];
  // rfind with position 0 matches only at the very start, so this reads as "begins with".
  EXPECT_EQ(disks.rfind("device    total   used    free    use    mountpoint    fstype    opts", 0), 0u) << disks;
  EXPECT_NE(disks.find("%    /"), std::string::npos) << "no mounted partition listed:\n" << disks;
  const std::string routes = info["routes"];
  std::istringstream lines(routes);
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) EXPECT_EQ(line.rfind("dst: ", 0), 0u) << routes;
  // The kernel's own list of the main table's IPv4 routes, after its header line.
  EXPECT_EQ(n + 1, zvtest::Count(ReadFile("/proc/net/route"), "\n")) << routes;

  // Present, their output goes through as it is.
  WriteScript(dir_ / "bin/ip", "echo \"routes from $*\"");
  WriteScript(dir_ / "bin/df", "echo disks");
  // The scripts were added while the server was running, so the commands are looked up for each
  // request and not once at the start. The script echoes its arguments, which shows that ip was
  // called with the single word "route".
  info = DeviceInfo();
  EXPECT_EQ(info["routes"], "routes from route\n");
  EXPECT_EQ(info["disks"], "disks\n");
}

TEST_F(LocalApi, PingRunsThePingOfTheSearchPathWithSeparateArguments) {
  const std::string args = dir_ / "ping.args";
  // Writes each argument in its own brackets, so a target with spaces or shell characters can be
  // seen to arrive as one piece. The fifth argument is the target, after -c, 3, -I and the card;
  // for down.test the script fails with a message on stderr, which must still come back with
  // status 200.
  WriteScript(dir_ / "bin/ping",
              "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + args +
                  "\n[ \"$5\" = down.test ] && { echo 'unknown host' >&2; exit 2; }\necho pong");
  Start();
  // An empty target falls back to the configured host, and member names match in either case. A
  // name or target that starts with '-' is refused, since ping would take it for an option. The
  // last body is too long because its target alone already has kMaxBody characters. One literal
  // needs the delimiter j, as its text contains the sequence that would end a plain raw string.
  struct Case {
    std::string body;
    int status;
    std::string answer, argv;
  } cases[] = {
      {R"({"nic":"lo","target":"example.test"})", 200, "pong\n", "[-c][3][-I][lo][example.test]"},
      {R"({"nic":"eth0","target":""})", 200, "pong\n", "[-c][3][-I][eth0][" + GetSettings().ping_host + "]"},
      {R"j({"NIC":"lo","target":"a b;$(id)"})j", 200, "pong\n", "[-c][3][-I][lo][a b;$(id)]"},
      {R"({"nic":"lo","target":"down.test"})", 200, "unknown host\n", "[-c][3][-I][lo][down.test]"},
      {"not json", 400, "bad praram", ""},
      {"", 400, "bad praram", ""},
      {R"(["lo"])", 400, "bad praram", ""},
      {R"({"nic":5})", 400, "bad praram", ""},
      {R"({"nic":"-f","target":"x"})", 400, "bad praram", ""},
      {R"({"nic":"lo","target":"-f"})", 400, "bad praram", ""},
      {"{\"nic\":\"lo\",\"target\":\"" + std::string(localapi::kMaxBody, 'x') + "\"}", 400, "bad praram", ""},
  };
  for (const auto& c : cases) {
    // Clears the record of the previous case; for a refused body it must stay absent, which reads
    // as an empty string.
    std::filesystem::remove(args);
    auto r = Post("/api/ping-nic", c.body);
    ASSERT_TRUE(r) << c.body;
    // Cut to 80 characters so that a failure does not print the oversized body.
    EXPECT_EQ(r->status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(r->body, c.answer) << c.body.substr(0, 80);
    EXPECT_EQ(ReadFile(args), c.argv) << c.body.substr(0, 80);
  }
}

TEST_F(LocalApi, CommandsFromFoldersOthersCanWriteAreNotRun) {
  // The explicit chmod is needed because mkdir applies the umask: with 022, the folder would end
  // up as 0755 and the test would prove nothing.
  const std::string open = dir_ / "open";
  ::mkdir(open.c_str(), 0777);
  ::chmod(open.c_str(), 0777);
  WriteScript(open + "/ping", "touch " + dir_ / "ran");
  api_.SearchPath = open;
  Start();
  auto r = Post("/api/ping-nic", R"({"nic":"lo","target":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The request is answered with 200 all the same, so only the absent marker file tells that the
  // script did not run.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "ran"));
}

TEST_F(LocalApi, LogTail) {
  Start();
  const std::string log = ws() + "/zorvane.log";
  auto missing = Post("/api/get-log");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, log + " not found !!!");

  WriteFile(log, "short log\n");
  EXPECT_EQ(Post("/api/get-log")->body, "short log\n");

  std::string big;
  // The numbered lines all differ, so a tail taken from a wrong offset cannot match by chance.
  for (int i = 0; big.size() < 3 * 1048576; ++i) big += "line " + std::to_string(i) + "\n";
  WriteFile(log, big);
  auto tail = Post("/api/get-log");
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->status, 200);
  ASSERT_EQ(tail->body.size(), localapi::kLogTail);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both long texts on a failure.
  EXPECT_TRUE(tail->body == big.substr(big.size() - localapi::kLogTail));
}

TEST_F(LocalApi, VerifyComponent) {
  Start();
  const std::string bin = ws() + "/.psh/bin";
  std::filesystem::create_directories(bin);
  // A real shell is copied in and busyboxqz is left out, so one answer shows a passing and a
  // failing check, and that the first does not hide the second.
  std::filesystem::copy_file("/bin/bash", bin + "/bash");
  auto r = Post("/api/verify-component");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "check bash ok\ncheck busybox error: " + bin + "/busyboxqz not found");

  // Exits with 3 only when its first argument is "date". With any other argument the failed
  // comparison ends the script with 1, so the expected status 3 also proves how it was called.
  WriteScript(bin + "/busyboxqz", "[ \"$1\" = date ] && exit 3");
  WriteScript(bin + "/bash", "exit 0");
  EXPECT_EQ(Post("/api/verify-component")->body, "check bash ok\ncheck busybox error: exit status 3");
}

TEST_F(LocalApi, AccessCodeIsForTodayAndExactlySixteenCharacters) {
  // A stand-in for the property tool, so that switching the bridge on can succeed here.
  WriteScript(dir_ / "bin/setprop", "echo \"$@\" >> " + dir_ / "setprop.args");
  const char* old_path = std::getenv("PATH");
  // Copied at once, because a later setenv may make the pointer from getenv invalid.
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", (dir_ / "bin:" + saved).c_str(), 1);
  Start();
  // Taken once, so that both codes rest on the same moment; the day is compared again at the end,
  // as a run across midnight would make today's code stale.
  const std::time_t now = std::time(nullptr);
  const std::string secret = GetSettings().admin_secret;
  const std::string today = localapi::AccessCode(secret, YYMMDD(now));
  const std::string yesterday = localapi::AccessCode(secret, YYMMDD(now - 86400));
  ASSERT_EQ(today.size(), 16u);
  // One character too many and one too few both hold a correct beginning, so comparing only a
  // prefix would let one of them through.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"?code=" + yesterday, 403, "invalid code"},
      {"?code=" + today + "0", 403, "invalid code"},
      {"?code=" + today.substr(0, 15), 403, "invalid code"},
      {"", 403, "invalid code"},
      {"?code=" + today, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = client_.Get("/start_adbd" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.query;
    EXPECT_EQ(r->body, c.body) << c.query;
  }
  auto off = client_.Get("/stop_adbd");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200);
  if (YYMMDD(std::time(nullptr)) != YYMMDD(now)) GTEST_SKIP() << "the day changed during the test";
  // Exactly two lines: the accepted start wrote 1 and the stop wrote 0. The four refused requests
  // must have left nothing.
  EXPECT_EQ(ReadFile(dir_ / "setprop.args"), "persist.internet.adb.enable 1\npersist.internet.adb.enable 0\n");
}

TEST_F(LocalApi, BoundsWhatClientsMayTake) {
  // A ping that never ends holds one connection until the command limit, or a stop.
  const std::string pidfile = dir_ / "ping.pid";
  // The pid is written to a temporary name and then moved, so the waiting test never reads a
  // half-written file. exec keeps the process id, so the recorded pid is that of the sleep itself.
  WriteScript(dir_ / "bin/ping", "echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile + "; exec sleep 600");
  Start();
  std::thread slow([&] {
    httplib::Client own("127.0.0.1", port_);  // a client serves one request at a time
    own.set_read_timeout(60, 0);
    (void)own.Post("/api/ping-nic", R"({"nic":"lo"})", "application/json");
  });
  // The ping has to hold its connection before the idle ones are opened, or the count below would
  // not be certain.
  ASSERT_TRUE(zvtest::WaitFor([&] { return std::filesystem::exists(pidfile); }, 20));
  const pid_t ping = std::stoi(ReadFile(pidfile));

  // Connections beyond the cap wait in the listen queue until one ends.
  std::vector<UniqueFd> idle;
  // Opens one fewer than the cap, as the ping already takes a place: a cap of 4 would mean 3 idle
  // sockets. Writing i + 1 on the left avoids a subtraction that could wrap.
  for (size_t i = 0; i + 1 < localapi::kMaxConns; ++i) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Succeeds as soon as the kernel completes the handshake, even if the server has not accepted
    // the connection yet.
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(std::move(fd));
  }
  httplib::Client waiting("127.0.0.1", port_);
  // Short on purpose: the request is expected to wait in the queue, and the test sits through the
  // whole timeout.
  waiting.set_read_timeout(2, 0);
  EXPECT_FALSE(waiting.Get("/version")) << "served beyond the cap";
  // Closing the sockets frees their places while the ping still holds its own, so the next request
  // can be served.
  idle.clear();
  EXPECT_TRUE(zvtest::WaitFor([&] { return static_cast<bool>(client_.Get("/version")); }, 20));

  EXPECT_TRUE(Stop());
  // Joined only after Stop(), which ends the ping; before that, the request could keep this thread
  // waiting for a long time.
  slow.join();
  // Signal 0 is not delivered; it only asks whether the process still exists.
  EXPECT_NE(::kill(ping, 0), 0) << "the ping outlived the server";
}

TEST_F(LocalApi, AnAddressInUseIsTheStartError) {
  // The copy has the same address as api_. It is declared before holder, so the thread is stopped
  // and joined before the copy is destroyed.
  localapi::LocalHttpServer first = api_;
  std::jthread holder([&](std::stop_token st) { (void)first.Start(st); });
  ASSERT_TRUE(zvtest::WaitFor([&] { return static_cast<bool>(client_.Get("/version")); }, 20));
  // Called on the test's own thread with a token that can never request a stop, so it returns only
  // because listening fails. The wait above makes sure that the first server already holds the
  // port.
  auto r = api_.Start({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "listen tcp " + api_.Listen + ": bind: address already in use");
}

}  // namespace
