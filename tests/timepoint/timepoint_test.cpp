// Time points: recording into flag files, and reports to a real HTTP server on loopback
// standing in for the platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/device.h"
#include "common/log.h"
#include "support/testutil.h"
#include "timepoint/timepoint.h"

using namespace zorvane;
using namespace zorvane::timepoint;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The handler runs on the HTTP server's own threads while the test calls the setters and getters,
// so mu_ guards the status, the answer and both lists. The getters return copies made under the
// lock, which a later request cannot change.
class Platform {
 public:
  Platform() {
    srv_.Post(kReportPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      // The body is kept before the status is applied, so a report answered with 500 counts in
      // Bodies() just like an accepted one.
      bodies_.push_back(req.body);
      content_types_.push_back(req.get_header_value("Content-Type"));
      res.status = status_;
      res.set_content(answer_.empty() ? "platform says " + std::to_string(status_) : answer_, "text/plain");
    });
    // Binding comes before the thread starts, so port_ is fixed and Addr() usable by the time the
    // constructor returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop before the listen loop has started would be lost and the join would hang.
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Platform() {
    // stop() makes listen_after_bind return; without it the join would wait for ever.
    srv_.stop();
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetStatus(int s) {
    std::lock_guard g(mu_);
    status_ = s;
  }
  // The body of every answer from now on.
  void SetAnswer(std::string a) {
    std::lock_guard g(mu_);
    answer_ = std::move(a);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard g(mu_);
    return bodies_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard g(mu_);
    return content_types_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string answer_;
  std::vector<std::string> bodies_;
  std::vector<std::string> content_types_;
};

// A listening socket that never accepts: connections complete in the kernel and then hang.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname below
    // reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Resetting fd_ keeps the destructor from closing the same number again, which by then may
  // belong to another open file or socket.
  void Close() { ::close(fd_); fd_ = -1; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each test gets its own folder, log file and platform. The platform address is set through a free
// function and not through opts_, so it outlives a test; SetUp replaces whatever the test before
// left there.
class TimePointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is only named here, not made: recording creates it, and tests that write flag
    // files by hand create it first.
    dir_ = tmp_.path() + "/ws/.tpdata";
    ASSERT_TRUE(logging::LogToFile(tmp_ / "agent.log"));
    SetPlatformApiServer(platform_.Addr());
    // A short pause keeps the tests that run through several attempts fast; a test about the pause
    // itself sets a longer one.
    opts_.retry_wait = 10ms;
    opts_.attempt_timeout = 5s;
  }
  void TearDown() override {
    // Logging leaves the file before tmp_ goes away with the fixture.
    logging::LogToStderr();
  }
  std::string Log() {
    // Without the flush, lines still buffered by the logger could be absent from the file read
    // next.
    logging::Flush();
    return zvtest::ReadFile(tmp_ / "agent.log");
  }
  std::string Flag(const std::string& name) { return dir_ + "/." + name + ".flag"; }

  zvtest::TempDir tmp_;
  std::string dir_;
  Platform platform_;
  Options opts_;
};

TEST_F(TimePointTest, RecordOnceUnlessOverridden) {
  // With no values given, the point's own name becomes the key and its time the value, hence
  // "1000" in the expected text. The second call, at 2000, must leave the file as it is.
  RecordTimePoint(dir_, "qzbox_install_time", Time::FromUnix(1000, 0), {});
  RecordTimePoint(dir_, "qzbox_install_time", Time::FromUnix(2000, 0), {});
  EXPECT_EQ(zvtest::ReadFile(Flag("qzbox_install_time")),
            R"({"time":1000,"kvs":{"qzbox_install_time":"1000"}})");
  // The mask picks the bits that must be off: writing by group and others, and execution by the
  // owner.
  EXPECT_EQ(fs::status(Flag("qzbox_install_time")).permissions() &
                (fs::perms::group_write | fs::perms::others_write | fs::perms::owner_exec),
            fs::perms::none);

  // Reported and renamed: still recorded.
  fs::rename(Flag("qzbox_install_time"), Flag("qzbox_install_time") + ".done");
  RecordTimePoint(dir_, "qzbox_install_time", Time::FromUnix(3000, 0), {});
  EXPECT_FALSE(fs::exists(Flag("qzbox_install_time")));

  // The override flag writes a new record even though a .done file exists. A value given under the
  // point's own name wins over the time, so "x" stays and "4000" does not appear.
  RecordTimePoint(dir_, "qzbox_install_time", Time::FromUnix(4000, 0), {{"qzbox_install_time", "x"}, {"k", "v"}}, true);
  EXPECT_EQ(zvtest::ReadFile(Flag("qzbox_install_time")),
            R"({"time":4000,"kvs":{"k":"v","qzbox_install_time":"x"}})");
}

TEST_F(TimePointTest, RecordingWithoutDirectoryFails) {
  RecordTimePoint("", "biz_deploy_time", Time::FromUnix(1000, 0), {});
  EXPECT_FALSE(fs::exists(dir_));
  // The failure shows only in the log. The two spaces in the text enclose the empty folder name.
  EXPECT_NE(Log().find("mkdir  failed, "), std::string::npos);
}

TEST_F(TimePointTest, AcceptedReportMovesFlagToDone) {
  RecordTimePoint(dir_, "biz_deploy_time", Time::FromUnix(1700000000, 0), {{"biz_name", "web"}});
  fs::create_directories(dir_ + "/sub");
  // A flag one level down shows that the scan descends into subfolders.
  zvtest::WriteFile(dir_ + "/sub/.x.flag", R"({"time":5,"kvs":{"x":"5"}})");
  Scan(dir_, "box-1", opts_);

  EXPECT_FALSE(fs::exists(Flag("biz_deploy_time")));
  EXPECT_TRUE(fs::exists(Flag("biz_deploy_time") + ".done"));
  EXPECT_TRUE(fs::exists(dir_ + "/sub/.x.flag.done"));
  auto bodies = platform_.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  auto j = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(j["time"], 1700000000);
  EXPECT_EQ(j["event"], "record_time");
  // The report holds the recorded values, the point's own time as a string, and box_id, which is
  // added from the argument of Scan and is not part of the flag file.
  EXPECT_EQ(j["kvs"], (nlohmann::json{{"biz_deploy_time", "1700000000"}, {"biz_name", "web"}, {"box_id", "box-1"}}));
  EXPECT_EQ(platform_.ContentTypes()[0], "application/json");
  EXPECT_EQ(nlohmann::json::parse(bodies[1])["kvs"]["x"], "5");
  EXPECT_NE(Log().find("report succeed: " + Flag("biz_deploy_time")), std::string::npos);

  // The done file keeps the recorded form and is not reported again.
  Scan(dir_, "box-1", opts_);
  EXPECT_EQ(platform_.Bodies().size(), 2u);
}

TEST_F(TimePointTest, RejectedReportStaysForNextScan) {
  platform_.SetStatus(500);
  RecordTimePoint(dir_, "fendo_install_time", Time::FromUnix(1000, 0), {});
  // Report only sends: it gets a decoded event and no path, so the flag is still there for the
  // scans below.
  auto r = Report(*DecodeEvent(zvtest::ReadFile(Flag("fendo_install_time"))), "b", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "bad status: 500 Internal Server Error");

  Scan(dir_, "b", opts_);
  EXPECT_TRUE(fs::exists(Flag("fendo_install_time")));
  EXPECT_NE(Log().find("response:platform says 500"), std::string::npos);

  platform_.SetStatus(200);
  Scan(dir_, "b", opts_);
  EXPECT_FALSE(fs::exists(Flag("fendo_install_time")));
  EXPECT_TRUE(fs::exists(Flag("fendo_install_time") + ".done"));
  // One request from Report, one from the refused scan and one from the accepted scan make three.
  // A refused status is therefore not retried within a scan, or the count would be higher.
  EXPECT_EQ(platform_.Bodies().size(), 3u);
}

// An answer is read up to a cap; of an error answer only the start is logged.
TEST_F(TimePointTest, AnswersAreCappedAndErrorBodiesLoggedInPart) {
  RecordTimePoint(dir_, "fendo_install_time", Time::FromUnix(1000, 0), {});
  const evTracking ev = *DecodeEvent(zvtest::ReadFile(Flag("fendo_install_time")));
  // 2 << 20 is 2097152 bytes, twice the cap of 1048576 named in the error.
  platform_.SetAnswer(std::string(2 << 20, 'a'));
  auto r = Report(ev, "b", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("read all failed, ", 0), 0u) << r.error().msg;
  EXPECT_NE(r.error().msg.find("response body larger than 1048576 bytes"), std::string::npos) << r.error().msg;
  // A single request shows that an answer over the cap fails the report without another attempt.
  EXPECT_EQ(platform_.Bodies().size(), 1u);

  platform_.SetStatus(500);
  // The body is 604 bytes long and "TAIL" starts at offset 600, past the 512 bytes that are
  // logged.
  platform_.SetAnswer(std::string(600, 'b') + "TAIL");
  r = Report(ev, "b", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "bad status: 500 Internal Server Error");
  const std::string log = Log();
  // The newline right after the 512 letters proves where the cut is; without it a longer logged
  // part would match too.
  EXPECT_NE(log.find("response:" + std::string(512, 'b') + "\n"), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find("TAIL"), std::string::npos);
}

TEST_F(TimePointTest, UnreachablePlatformTakesThreeAttempts) {
  // The listener serves only to find a port that was free a moment ago.
  SilentListener l;
  const int port = l.port();
  l.Close();  // nothing listens there now: connections are refused
  SetPlatformApiServer("127.0.0.1:" + std::to_string(port));
  evTracking ev{1, "", {{"a", "1"}}};
  auto r = Report(ev, "b", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "reached max attempts");
  auto log = Log();
  // Every failed attempt logs its number, so all three must appear; their order is not checked.
  EXPECT_NE(log.find(". attempts 3"), std::string::npos);
  EXPECT_NE(log.find(". attempts 2"), std::string::npos);
  EXPECT_NE(log.find(". attempts 1"), std::string::npos);
}

// A platform that takes the connection and never answers costs one attempt's limit, not
// forever.
TEST_F(TimePointTest, SilentPlatformIsBoundedByTheAttemptLimit) {
  SilentListener l;
  SetPlatformApiServer("127.0.0.1:" + std::to_string(l.port()));
  // The kernel completes the connection from the backlog, so connecting succeeds and the wait for
  // an answer is what runs into this limit.
  opts_.attempt_timeout = 200ms;
  evTracking ev{1, "", {}};
  auto r = Report(ev, "b", opts_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "reached max attempts");
}

// A stop also ends an attempt that waits for a silent platform, not only the pauses.
TEST_F(TimePointTest, StopEndsAnAttemptInFlight) {
  SilentListener l;
  SetPlatformApiServer("127.0.0.1:" + std::to_string(l.port()));
  // A limit far above the 300 ms before the stop, so that only the stop can end the attempt early.
  opts_.attempt_timeout = 60s;
  std::stop_source stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto r = Report(evTracking{1, "", {}}, "b", opts_, stop.get_token());
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  asker.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");
  // Ended by the stop, not by the attempt's own limit (which logs the failed attempt).
  EXPECT_EQ(Log().find("report failed"), std::string::npos) << Log();
}

// A platform that holds the report: recording (the manager's worker, after a reconcile)
// goes on meanwhile, and a point recorded anew during the report is not marked done.
TEST(TimePointLock, RecordingDoesNotWaitForAReport) {
  zvtest::TempDir tmp;
  const std::string dir = tmp.path() + "/.tpdata";
  std::mutex mu;
  std::condition_variable cv;
  // entered tells the test that the report has arrived, release lets the handler answer. Both are
  // guarded by mu.
  bool entered = false, release = false;
  httplib::Server srv;
  srv.Post(kReportPath, [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    // The handler stays here until release_platform(), which keeps the scan in the middle of its
    // report.
    cv.wait(lk, [&] { return release; });
    res.status = 200;
  });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  SetPlatformApiServer("127.0.0.1:" + std::to_string(port));
  auto release_platform = [&] {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  };

  RecordTimePoint(dir, "morvik_install_time", Time::FromUnix(10, 0), {});
  Options o;
  o.attempt_timeout = 60s;
  std::thread scan([&] { Scan(dir, "b", o); });
  {
    std::unique_lock lk(mu);
    // EXPECT and not ASSERT: returning here would leave two joinable threads and a handler that
    // nobody releases.
    EXPECT_TRUE(cv.wait_for(lk, 30s, [&] { return entered; }));
  }
  // One name is new, the other is the very point being reported, recorded again with override. The
  // async task lets the test give up waiting after 20 s, well before the 60 s attempt limit could
  // end the report and hide a blocked recording.
  auto rec = std::async(std::launch::async, [&] {
    RecordTimePoint(dir, "rindle_install_time", Time::FromUnix(20, 0), {});
    RecordTimePoint(dir, "morvik_install_time", Time::FromUnix(30, 0), {}, true);
  });
  const bool recorded = rec.wait_for(20s) == std::future_status::ready;
  // The release must precede the joins, as the scan cannot end before the platform answers. The
  // files are checked only after the scan has finished with them.
  release_platform();
  scan.join();
  srv.stop();
  server.join();
  EXPECT_TRUE(recorded) << "recording waited for the report";
  EXPECT_TRUE(fs::exists(dir + "/.rindle_install_time.flag"));
  // The report that succeeded carried time 10, while the flag now holds time 30. Renaming it to
  // .done would lose the newer record.
  EXPECT_FALSE(fs::exists(dir + "/.morvik_install_time.flag.done")) << "the new record was never reported";
  EXPECT_EQ(zvtest::ReadFile(dir + "/.morvik_install_time.flag"),
            R"({"time":30,"kvs":{"morvik_install_time":"30"}})");
}

// A stop during the wait between attempts ends the reporter at once.
TEST_F(TimePointTest, StopEndsTheRetryWait) {
  SilentListener l;
  const int port = l.port();
  l.Close();
  SetPlatformApiServer("127.0.0.1:" + std::to_string(port));
  const std::string ws = tmp_.path() + "/ws3";
  fs::create_directories(ws + "/.tpdata");
  zvtest::WriteFile(ws + "/.tpdata/.halvern_install_time.flag", R"({"time":9,"kvs":{}})");
  Options o = opts_;
  o.first_scan = 0ms;
  // The pause is longer than the 10 s allowed for the join below, so a reporter that sleeps
  // through it fails the test.
  o.retry_wait = 30s;
  std::stop_source stop;
  std::thread t([&] { timepoint::Run(ws, "box-9", stop.get_token(), o); });
  // This line means that an attempt has failed and the reporter is at its pause, which is where
  // the stop has to reach it.
  EXPECT_TRUE(zvtest::WaitFor([&] { return Log().find(". attempts 3") != std::string::npos; }, 30));
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_TRUE(fs::exists(ws + "/.tpdata/.halvern_install_time.flag"));
}

TEST_F(TimePointTest, FlagThatIsNotJsonIsNeverReported) {
  fs::create_directories(dir_);
  zvtest::WriteFile(Flag("broken"), "not json");
  Scan(dir_, "b", opts_);
  Scan(dir_, "b", opts_);
  EXPECT_TRUE(platform_.Bodies().empty());
  EXPECT_TRUE(fs::exists(Flag("broken")));
  auto log = Log();
  auto first = log.find("unmarshal " + Flag("broken") + " failed, ");
  ASSERT_NE(first, std::string::npos);
  // A second match after the first shows that the second scan read the file again: a broken flag
  // is neither renamed nor remembered.
  EXPECT_NE(log.find("unmarshal " + Flag("broken") + " failed, ", first + 1), std::string::npos);
}

TEST_F(TimePointTest, ReporterLoopReportsFlagsPresentAtStart) {
  const std::string ws = tmp_.path() + "/ws2";
  fs::create_directories(ws + "/.tpdata");
  zvtest::WriteFile(ws + "/.tpdata/.lumet_install_time.flag", R"({"time":9,"kvs":{"lumet_install_time":"9"}})");
  Options o = opts_;
  o.first_scan = 50ms;
  o.scan_interval = 50ms;
  {
    // The jthread asks for the stop and joins at the end of this block, so the checks after it see
    // a reporter that has finished.
    std::jthread t([&](std::stop_token st) { timepoint::Run(ws, "box-9", st, o); });
    EXPECT_TRUE(zvtest::WaitFor([&] { return fs::exists(ws + "/.tpdata/.lumet_install_time.flag.done"); }, 30));
  }
  EXPECT_EQ(Folder(ws), ws + "/.tpdata");
  // With 50 ms between scans several may have run, yet the flag was sent once.
  ASSERT_EQ(platform_.Bodies().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(platform_.Bodies()[0])["kvs"]["box_id"], "box-9");
}

}  // namespace

// A script may pass any bytes as a value: each byte that is not UTF-8 becomes one U+FFFD, as
// the platform's encoder does, and a cut-short sequence is not taken as one character.
TEST(TimePointEvent, BytesThatAreNotUtf8BecomeOneReplacementEach) {
  evTracking ev;
  ev.time = 7;
  // E2 82 is the start of a three-byte sequence that "b" cuts short, so it gives two replacements
  // and FF gives a third. The literal is split because "b" is a hex digit and would otherwise be
  // read as part of the escape \x82.
  ev.kvs = {{"v", std::string("a\xE2\x82") + "b\xFF"}};
  auto j = nlohmann::json::parse(EncodeEvent(ev));
  EXPECT_EQ(j["kvs"]["v"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
