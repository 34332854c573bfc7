/*
 * Drives the upgrade fetcher through a real Unix socket and a local download server. A test posts
 * a version and address with Ask or Want, then calls CheckFetch, usually through Check, and judges
 * the flags, reader or error that come back. The fixture shares one fetcher, one fake clock and
 * one DownloadServer per test, so waits are controlled by the test while the sockets are real.
 * Init must run before anything is posted, and Destroy ends both open transfers and waiting
 * checks.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <random>
#include <thread>

#include "common/clock.h"
#include "common/fd.h"
#include "common/http.h"
#include "overseer/http.h"
#include "support/testutil.h"

using namespace zorvane;
using overseer::CheckFetchReq;
using overseer::CheckFetchResp;

namespace {

// The download side: a file of a few MiB, a missing one, and one that sends a little and then
// stays silent until the server ends, so that only the client can end its transfer.
class DownloadServer {
 public:
  // The content is 4 MiB (4 << 20 bytes) from a generator with a fixed seed, so each run serves
  // the same bytes. Filling it with varied bytes lets a lost or reordered block show up in the
  // comparison.
  DownloadServer() : file_(4 << 20, '\0') {
    std::mt19937 rng(7);
    for (auto& c : file_) c = static_cast<char>(rng());
    // Only this path counts its requests. Fetches of /missing or /silent leave gets() unchanged.
    srv_.Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      ++gets_;
      res.set_content(file_, "application/octet-stream");
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such version", "text/plain");
    });
    srv_.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
        // The first 64 KiB make the response begin, so the client gets a reader before the silence
        // starts.
        sink.write(file_.data(), 64 << 10);
        std::unique_lock lk(mu_);
        // Holds the transfer open until the destructor sets ending_, or for five minutes at most.
        // Returning false then tells the library to break the transfer off.
        cv_.wait_for(lk, std::chrono::minutes(5), [this] { return ending_; });
        return false;
      });
    });
    // Binding here, before the thread starts, gives the constructor the chosen port. The loop
    // below holds it back until the server accepts requests, so tests can fetch as soon as the
    // object exists.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    th_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The flag is set and the waiters woken before the join. Otherwise a /silent handler could sleep
  // on for the rest of its five minutes, and the listening thread waits for its handlers before it
  // returns.
  ~DownloadServer() {
    {
      std::lock_guard g(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    th_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& file() const { return file_; }
  int gets() const { return gets_; }

 private:
  std::string file_;
  httplib::Server srv_;
  std::thread th_;
  int port_ = 0;
  std::atomic<int> gets_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ending_ = false;
};

// Sends raw bytes to the socket at path and reads until the server closes.
std::string RawAsk(const std::string& path, const std::string& request) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  // A failed connect comes back as ordinary text, so it shows up as a mismatch in the caller's
  // comparison.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "connect failed";
  (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Read gives 0 at the end of the data and an error if the transfer broke. On an error the bytes
// gathered so far are dropped and only the error is returned.
Result<std::string> ReadAll(overseer::Reader& r) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    ZTRY(n);
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

class HttpFetcherTest : public ::testing::Test {
 protected:
  // The fields are filled in before Init because it opens the endpoint from them. Version 1.0.0 is
  // the running version that posted versions are compared with.
  void SetUp() override {
    h.AddressType = "unix";
    h.Address = dir / "overseer.sock";
    h.Api = "/upgrade";
    h.Version = "1.0.0";
    h.clock = clock;
    auto r = h.Init();
    ASSERT_TRUE(r) << r.error().msg;
  }

  // Posts to the endpoint; "<status> <body>".
  std::string Ask(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest req;
    req.method = method;
    // The host "unix" is only a placeholder, since the connection goes to unix_socket. It still
    // appears in error messages.
    req.url = "http://unix" + path;
    req.unix_socket = h.Address;
    req.body = body;
    req.timeout = std::chrono::seconds(30);
    auto resp = HttpDo(req);
    if (!resp) return resp.error().msg;
    return std::to_string(resp->status) + " " + resp->body;
  }

  // The strings are joined into JSON without escaping, so arguments must not contain quotes or
  // backslashes. Want("2.0.0", "nil") posts {"version":"2.0.0","downloadurl":"nil"}.
  void Want(const std::string& version, const std::string& url) {
    ASSERT_EQ(Ask("POST", "/upgrade", R"({"version":")" + version + R"(","downloadurl":")" + url + R"("})"),
              "200 set success,wait for upgrade");
  }

  Result<CheckFetchResp> Check(const std::string& cache_version = "") {
    CheckFetchReq req;
    req.CacheVersion = cache_version;
    // Skips the interval wait. The fake clock would otherwise hold a second check until someone
    // advanced it.
    req.NoDelay = true;
    return h.CheckFetch(req);
  }

  // Members are destroyed in reverse order: the download server goes first, which releases its
  // silent handlers, then the fetcher, and the directory holding its socket last.
  zvtest::TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  overseer::HTTP h;
  DownloadServer files;
};

TEST_F(HttpFetcherTest, EndpointStoresTheLastCompletePair) {
  const std::string url = files.Url("/file");
  // PUT and GET are accepted just like POST. The second request replaces the first, so the check
  // at the end must fetch from this test's server and not from "elsewhere".
  EXPECT_EQ(Ask("PUT", "/upgrade", R"({"version":"2.5.0","downloadurl":"http://elsewhere/x"})"),
            "200 set success,wait for upgrade");
  EXPECT_EQ(Ask("GET", "/upgrade", R"({"version":"2.0.0","downloadurl":")" + url + R"("})"),
            "200 set success,wait for upgrade");
  // None of these replaces the stored pair.
  EXPECT_EQ(Ask("POST", "/upgrade", R"({"version":"3.0.0"})"), "400 download url or version are needed!");
  EXPECT_EQ(Ask("POST", "/upgrade", R"({"version":"","downloadurl":"http://x/y"})"),
            "400 download url or version are needed!");
  std::string bad = Ask("POST", "/upgrade", "version=3");
  // rfind with position 0 tests for a prefix. The parser's own wording between the prefix and the
  // closing bracket is left open.
  EXPECT_EQ(bad.rfind("500 parse body failed (invalid JSON: ", 0), 0u) << bad;
  EXPECT_EQ(bad.back(), ')');
  // The trailing slash makes this a different path. The first 404 is the status added by Ask, the
  // second is part of the body.
  EXPECT_EQ(Ask("POST", "/upgrade/", R"({"version":"3.0.0","downloadurl":"http://x/y"})"),
            "404 404 page not found\n");
  // Announces 2,000,000 bytes but sends none, so the refusal has to come from the declared length
  // alone. RawAsk returns only once the server closes the connection.
  std::string large = RawAsk(h.Address, "POST /upgrade HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n");
  EXPECT_EQ(large.substr(0, 25), "HTTP/1.1 400 Bad Request\r");
  EXPECT_EQ(large.substr(large.find("\r\n\r\n") + 4), "get body failed (http: request body too large)");

  auto resp = Check();
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_TRUE(resp->NeedUpdate);
  EXPECT_FALSE(resp->UseCache);
  ASSERT_TRUE(resp->reader);
  auto got = ReadAll(*resp->reader);
  ASSERT_TRUE(got) << got.error().msg;
  // Compared inside EXPECT_TRUE so that a failure prints a size and not two 4 MiB strings.
  EXPECT_TRUE(*got == files.file()) << "got " << got->size() << " bytes";
}

TEST_F(HttpFetcherTest, SocketIsOwnerOnlyAndRefusesOtherUsers) {
  struct stat st{};
  ASSERT_EQ(::stat(h.Address.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::geteuid() != 0) GTEST_SKIP() << "posting as another user needs root";

  // Past the file mode, the peer's user still decides.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // With the directory searchable and the socket writable by everyone, the child below can
  // connect. Without both changes it would stop at exit code 3 and the peer check would go
  // untested.
  ASSERT_EQ(::chmod(h.Address.c_str(), 0666), 0);
  const std::string post = "POST /upgrade HTTP/1.1\r\nContent-Length: 47\r\n\r\n"
                           R"({"version":"6.6.6","downloadurl":"http://x/evil"})";
  // The child leaves only through _exit, so it never runs the parent's test teardown or
  // destructors. Its codes are 2 for a failed setuid, 3 for a failed connect, 4 for an answer and
  // 0 for a connection closed without one.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, h.Address.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::send(fd, post.data(), post.size(), MSG_NOSIGNAL);
    char c;
    ::_exit(::read(fd, &c, 1) > 0 ? 4 : 0);  // any answer means it was served
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto resp = Check();
  ASSERT_TRUE(resp) << resp.error().msg;
  EXPECT_FALSE(resp->NeedUpdate);
}

TEST_F(HttpFetcherTest, NoUpdateWithoutADifferentVersionAndAnAddress) {
  struct Case {
    std::string name, version, url;
  } cases[] = {
      {"same version", "1.0.0", files.Url("/file")},
      {"nil address", "2.0.0", "nil"},
  };
  auto nothing = Check();
  ASSERT_TRUE(nothing) << nothing.error().msg;
  EXPECT_FALSE(nothing->NeedUpdate);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Want(c.version, c.url);
    // The cache version equals the desired one in the first case, yet UseCache stays false:
    // without an update there is nothing to take from the cache.
    auto resp = Check("1.0.0");
    ASSERT_TRUE(resp) << resp.error().msg;
    EXPECT_FALSE(resp->NeedUpdate);
    EXPECT_FALSE(resp->UseCache);
    EXPECT_FALSE(resp->reader);
  }
  // The fetcher must decide from the stored pair alone, without contacting the download server.
  EXPECT_EQ(files.gets(), 0);
}

TEST_F(HttpFetcherTest, DownloadFailuresAndTheCache) {
  const std::string missing = files.Url("/missing");
  Want("2.0.0", missing);
  auto failed = Check();
  ASSERT_FALSE(failed);
  // The body of the failed response becomes part of the error, so the server's reason reaches the
  // log.
  EXPECT_EQ(failed.error().msg, "request download url (" + missing + ") failed code (404) err (no such version)");

  // Nothing listens on this port, so the connection itself fails. Only the start of the message is
  // compared, because the rest depends on the transport.
  const std::string closed = "http://127.0.0.1:" + std::to_string(zvtest::ClosedPort()) + "/file";
  Want("2.0.0", closed);
  failed = Check();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg.rfind("get download url failed (Get \"" + closed + "\": ", 0), 0u)
      << failed.error().msg;

  // The file downloaded before has the desired version: the master may keep it.
  Want("2.0.0", files.Url("/file"));
  auto cached = Check("2.0.0");
  ASSERT_TRUE(cached) << cached.error().msg;
  EXPECT_TRUE(cached->NeedUpdate);
  EXPECT_TRUE(cached->UseCache);
  // A reader is handed over even when UseCache is set, so the caller can still choose the
  // download.
  EXPECT_TRUE(cached->reader);
}

TEST_F(HttpFetcherTest, TransfersEndWhenTheReaderIsDroppedOrTheFetcherDestroyed) {
  // A silent server and a full socket: neither may keep a dropped reader's transfer alive.
  for (const std::string path : {"/silent", "/file"}) {
    SCOPED_TRACE(path);
    Want("2.0.0", files.Url(path));
    auto resp = Check();
    ASSERT_TRUE(resp) << resp.error().msg;
    ASSERT_TRUE(resp->reader);
    resp->reader.reset();
  }

  const std::string url = files.Url("/silent");
  Want("2.0.0", url);
  auto resp = Check();
  ASSERT_TRUE(resp) << resp.error().msg;
  ASSERT_TRUE(resp->reader);
  Result<std::string> got;
  std::thread reading([&] { got = ReadAll(*resp->reader); });
  // Nothing orders this call against the first Read, and the expected error is the same either
  // way. The join has to follow it, since the reader would otherwise sit on the silent server, and
  // got may only be looked at after the join.
  h.Destroy();
  reading.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "Get \"" + url + "\": context canceled");
}

TEST_F(HttpFetcherTest, WaitsItsIntervalBeforeEveryCheckButTheFirst) {
  std::vector<Clock::duration> waits;
  // The callback records each requested wait while the fake clock moves on by itself, so
  // five-minute intervals take no real time.
  clock->AdvanceOnWait([&](Clock::duration d) { waits.push_back(d); });
  h.Interval = std::chrono::minutes(5);
  // The first check never waits, the second waits, the third skips its wait through NoDelay and
  // the fourth waits again: four checks, two recorded waits.
  for (bool no_delay : {false, false, true, false}) {
    CheckFetchReq req;
    req.NoDelay = no_delay;
    ASSERT_TRUE(h.CheckFetch(req));
  }
  EXPECT_EQ(waits, (std::vector<Clock::duration>{std::chrono::minutes(5), std::chrono::minutes(5)}));
}

TEST_F(HttpFetcherTest, CancelOrDestroyEndsAWaitingCheck) {
  Want("2.0.0", files.Url("/file"));
  CheckFetchReq first;
  first.NoDelay = true;
  // Uses up the first check, which would not wait in any case, so the checks below do wait. It
  // also accounts for the single download request counted later.
  ASSERT_TRUE(h.CheckFetch(first));

  // The request's own cancel: no update, and nothing asked of the download server.
  std::stop_source cancel;
  CheckFetchReq req;
  req.cancel = cancel.get_token();
  Result<CheckFetchResp> cancelled;
  std::thread checking([&] { cancelled = h.CheckFetch(req); });
  // Cancelling only once the clock has a waiter makes sure the cancel interrupts a wait in
  // progress and does not arrive before it.
  ASSERT_TRUE(zvtest::WaitFor([&] { return clock->Waiting() == 1; }, 30));
  cancel.request_stop();
  checking.join();
  // A cancelled request is a success without an update, whereas Destroy makes the waiting check
  // below fail with an error.
  ASSERT_TRUE(cancelled) << cancelled.error().msg;
  EXPECT_FALSE(cancelled->NeedUpdate);
  EXPECT_FALSE(cancelled->reader);
  EXPECT_EQ(files.gets(), 1);

  Result<CheckFetchResp> destroyed;
  checking = std::thread([&] { destroyed = h.CheckFetch(CheckFetchReq{}); });
  ASSERT_TRUE(zvtest::WaitFor([&] { return clock->Waiting() == 1; }, 30));
  h.Destroy();
  checking.join();
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().msg, "context canceled");
  // After Destroy the endpoint no longer answers, so Ask returns a transport error and the posted
  // body does not matter.
  std::string after = Ask("POST", "/upgrade", "{}");
  EXPECT_EQ(after.rfind("Post \"http://unix/upgrade\": ", 0), 0u) << after;
}

// AddressType is left at its default here, which the first message shows to be "tcp". The same
// object can try Init again after a refusal.
TEST(HttpFetcher, ServesOnlyAUnixSocket) {
  overseer::HTTP h;
  auto r = h.Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "upgrade endpoint must be a unix socket, not tcp");
  h.AddressType = "tcp4";
  r = h.Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "upgrade endpoint must be a unix socket, not tcp4");
}

}  // namespace
