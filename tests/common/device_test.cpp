/*
 * Exercises the device helpers and the daemon's pid file handling on temporary directories and
 * real child processes. The device tests point the helpers at made-up files, partly through a root
 * set by SetDeviceRootForTest, which stays in force until it is set back to "". The daemon tests
 * send the log to a file and compare whole messages, so the wording and order of the log are
 * checked along with the result. The lock tests rely on flock conflicting between separate opens,
 * in one process as well as between processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/daemon.h"
#include "common/device.h"
#include "common/log.h"
#include "common/process.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

TEST(Device, PlatformApiAddr) {
  struct {
    const char* server;
    const char* path;
    bool https;
    const char* want;
  } cases[] = {
      {"http://api.example.com/", "boxmanager/v1/genid", false, "http://api.example.com/boxmanager/v1/genid"},
      {"http://api.example.com/", "boxmanager/v1/genid", true, "https://api.example.com/boxmanager/v1/genid"},
      {"https://api.example.com", "/x", false, "http://api.example.com/x"},
      {"api.example.com:8080", "", false, "http://api.example.com:8080/"},
      {"http://https://odd", "/p", true, "https://odd/p"},
  };
  for (auto& c : cases) {
    SetPlatformApiServer(c.server);
    EXPECT_EQ(GetPlatformApiAddr(c.path, c.https), c.want) << c.server << " " << c.path;
  }
}

TEST(Device, FileMD5) {
  zvtest::TempDir dir;
  zvtest::WriteFile(dir / "f", "The quick brown fox jumps over the lazy dog");
  EXPECT_EQ(FileMD5(dir / "f").value(), "9e107d9d372bb6826bd81d3542a419d6");
  zvtest::WriteFile(dir / "empty", "");
  EXPECT_EQ(FileMD5(dir / "empty").value(), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(FileMD5(dir / "missing").error().msg,
            "cannot read binary (open " + (dir / "missing") + ": no such file or directory)");
  // A directory can be opened for reading and fails only at the first read, so it gets the other
  // error prefix.
  EXPECT_EQ(FileMD5(dir.path()).error().msg,
            "copy data failed (read " + dir.path() + ": is a directory)");
}

TEST(Device, StatusLed) {
  zvtest::TempDir dir;
  ASSERT_EQ(::system(("mkdir -p " + dir.path() + "/sys/class/leds/led1 " + dir.path() +
                      "/sys/class/leds/led2").c_str()),
            0);
  SetDeviceRootForTest(dir.path());
  std::string led1 = dir / "sys/class/leds/led1/brightness", led2 = dir / "sys/class/leds/led2/brightness";
  // Sent before any brightness file exists: a status outside the table below reports success and
  // writes nothing.
  EXPECT_TRUE(SetStatusLed("blue"));
  EXPECT_FALSE(FileExists(led1));
  EXPECT_FALSE(FileExists(led2));
  // The led2 column comes before led1: {"red", "0", "1"} means led2 off and led1 on.
  struct {
    const char* status;
    const char* l2;
    const char* l1;
  } cases[] = {{"red", "0", "1"}, {"green", "1", "0"}, {"off", "0", "0"}};
  for (auto& c : cases) {
    EXPECT_TRUE(SetStatusLed(c.status));
    EXPECT_EQ(zvtest::ReadFile(led2), c.l2) << c.status;
    EXPECT_EQ(zvtest::ReadFile(led1), c.l1) << c.status;
  }
  // The "off" row left led1 at 0, so a 0 here shows that an unknown status did not switch it on.
  EXPECT_TRUE(SetStatusLed("purple"));
  EXPECT_EQ(zvtest::ReadFile(led1), "0");
  SetDeviceRootForTest("/nonexistent-root");
  EXPECT_TRUE(SetStatusLed("red"));  // no LED files: still success
  SetDeviceRootForTest("");
}

// The vendor storage tool is the one under the box's root, wherever the agent was started:
// a root agent started in /tmp or a home folder must not run a "bin/vendor_storage" there.
TEST(Device, BoxSerialComesFromTheVendorToolUnderTheRoot) {
  if (FileExists("/system/bin/getprop")) GTEST_SKIP() << "Android property first";
  zvtest::TempDir dir;
  // A tool that writes its serial into the file after "-i" and leaves a mark when it runs.
  auto plant = [&](const std::string& root, const std::string& serial) {
    std::filesystem::create_directories(root + "/bin");
    const std::string tool = root + "/bin/vendor_storage";
    // $6 is the path after "-i" in the expected command line; any other arguments end the script
    // with code 3. The mark is named after $0, so each planted copy leaves its own and the test
    // can tell which one ran.
    zvtest::WriteFile(tool, "#!/bin/sh\n[ \"$*\" = \"-r VENDOR_SN_ID -t file -i $6\" ] || exit 3\n"
                            "touch \"$0.ran\"\nprintf '" + serial + "' > \"$6\"\n");
    ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  };
  // The shell's printf turns \000 and \n into a real NUL byte and a newline, which together with
  // the leading space must not reach the serial.
  plant(dir / "root", " SN-root\\000\\n");
  plant(dir / "cwd", "planted");
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "cwd");
  SetDeviceRootForTest(dir / "root");

  const std::string sn = GetBoxSN(dir / "ws");

  SetDeviceRootForTest("");
  // The process has to leave the temporary tree before dir is removed, or later tests would run in
  // a directory that no longer exists.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(sn, "SN-root");  // white space and NUL bytes dropped
  EXPECT_TRUE(FileExists(dir / "root/bin/vendor_storage.ran"));
  EXPECT_FALSE(FileExists(dir / "cwd/bin/vendor_storage.ran"));
}

TEST(Device, EnableAdbdWithoutAndroidPrograms) {
  if (FileExists("/system/bin/settings") || LookPath("setprop")) GTEST_SKIP() << "Android tools present";
  auto r = EnableAdbd(true);
  ASSERT_FALSE(r);
  // The second program is tried although the first failed. Both errors are joined with ";", and so
  // are the two empty outputs, which leaves the lone ";" at the end.
  EXPECT_EQ(r.error().msg,
            "failed to set adbd to 1, err:fork/exec /system/bin/settings: no such file or "
            "directory;exec: \"setprop\": executable file not found in $PATH, out:;");
  EXPECT_EQ(EnableAdbd(false).error().msg.substr(0, 24), "failed to set adbd to 0,");
}

TEST(Device, TmpDirs) {
  zvtest::TempDir dir;
  EXPECT_EQ(GetTmpDir("  " + dir.path() + "\n"), dir / ".tmp");
  EXPECT_TRUE(IsDir(dir / ".tmp"));
  // A blank workspace falls back to the system's folder instead of a ".tmp" relative to the
  // working directory.
  EXPECT_EQ(GetTmpDir(" "), GetSysTempDir());
}

// Gives each test its own pid file path and log file in one temporary directory. TearDown sends
// the log back to stderr before that directory goes away with the fixture.
class DaemonCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.pid_file = dir / "d.pid";
    ASSERT_TRUE(logging::LogToFile(dir / "log.txt"));
    logging::SetLevel(logging::Level::Debug);
  }
  void TearDown() override {
    logging::SetLevel(logging::Level::Info);
    logging::LogToStderr();
  }
  // The messages of the log, without time, level and caller.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    std::string text = zvtest::ReadFile(dir / "log.txt");
    size_t pos = 0;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      // Lines without this tag are left out; 9 is the tag's length, including the space.
      auto b = line.find("[daemon] ");
      if (b != std::string::npos) out.push_back(line.substr(b + 9));
      pos = nl + 1;
    }
    return out;
  }
  // The check runs inside the test process, so the prefix of its messages carries this process's
  // own pid and parent pid.
  std::string Ids() { return "[" + std::to_string(getpid()) + " - " + std::to_string(getppid()) + "]"; }
  zvtest::TempDir dir;
  DaemonContext ctx;
};

TEST_F(DaemonCheck, NoPidFile) {
  auto r = IsDaemonRunning(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "open " + ctx.pid_file + ": no such file or directory");
  // Looking for a daemon must not create the pid file as a side effect.
  EXPECT_FALSE(FileExists(ctx.pid_file));
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "search error, open " + ctx.pid_file + ": no such file or directory",
                            "search daemon is nil"}));
}

TEST_F(DaemonCheck, UnparsablePidFile) {
  zvtest::WriteFile(ctx.pid_file, "");
  // Content that is not a pid is an error, not an answer of "not running"; an empty file and a
  // non-number are told apart.
  EXPECT_EQ(IsDaemonRunning(ctx).error().msg, "unexpected EOF");
  zvtest::WriteFile(ctx.pid_file, "abc");
  EXPECT_EQ(IsDaemonRunning(ctx).error().msg, "expected integer");
}

TEST_F(DaemonCheck, StalePidUnlockedIsDeleted) {
  // A pid that no longer runs: a just-reaped child's.
  SpawnOptions so;
  so.argv = {"/bin/true"};
  auto c = Spawn(so);
  ASSERT_TRUE(c);
  pid_t pid = c->pid();
  // Until it is reaped, an ended child remains as a zombie whose pid still counts as existing.
  ASSERT_TRUE(c->Wait());
  zvtest::WriteFile(ctx.pid_file, std::to_string(pid));
  auto r = IsDaemonRunning(ctx);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_FALSE(r->running);
  EXPECT_FALSE(r->pid);
  EXPECT_FALSE(FileExists(ctx.pid_file));
  std::string I = Ids();
  // The order matters: the pid is looked up, then the lock is tried, and the file is deleted only
  // once the process is gone and the lock was free.
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            I + " d not found",
                            I + " check pid file " + ctx.pid_file,
                            I + " openlock " + ctx.pid_file + " succeed",
                            I + " lock pid file succeed",
                            "daemon <nil>, PidUnlocked: true",
                            I + " daemon not found and pid not locked, means daemon not running",
                            I + " delete pid file " + ctx.pid_file,
                        }));
}

TEST_F(DaemonCheck, LockHeldByChildProcess) {
  // flock(1) holds the lock on the pid file while it runs sleep.
  zvtest::WriteFile(ctx.pid_file, std::to_string(getpid()));
  SpawnOptions so;
  so.argv = {"flock", "-n", ctx.pid_file, "sleep", "30"};
  // The sleep started by flock inherits the locked descriptor, so killing flock alone would leave
  // the lock held. A group of its own lets the cleanup kill both without touching the test.
  so.group = SpawnOptions::Group::NewGroup;
  auto holder = Spawn(so);
  ASSERT_TRUE(holder) << holder.error().msg;
  // Wait until the lock is taken.
  for (int i = 0; i < 500; ++i) {
    // Success means that flock has not taken the lock yet, so it is released and tried again, up
    // to 500 times with 10 ms between, about 5 seconds.
    auto l = LockFile::TryLock(ctx.pid_file, LockFile::Mode::Exclusive);
    if (!l) break;
    l->Unlock();
    usleep(10000);
  }
  auto r = IsDaemonRunning(ctx);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(r->running);
  EXPECT_EQ(r->pid, getpid());  // the recorded pid, alive
  EXPECT_TRUE(FileExists(ctx.pid_file));
  std::string I = Ids();
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "d is " + std::to_string(getpid()),
                            I + " check pid file " + ctx.pid_file,
                            I + " openlock " + ctx.pid_file + " succeed",
                            "failed to aquire lock: resource temporarily unavailable",
                            "daemon " + std::to_string(getpid()) + ", PidUnlocked: false",
                            I + " pid file is locked, so daemon is running",
                        }));
  (void)holder->SignalGroup(SIGKILL);  // cleanup
  (void)holder->Wait();  // cleanup
}

TEST(PidFileLock, WritesPidExcludesOthersAndRemovesOnRelease) {
  zvtest::TempDir dir;
  std::string p = dir / "main.pid";
  // Longer than a pid, so a tail of the old text would show if the file were not emptied first.
  zvtest::WriteFile(p, "999999999 stale and longer");
  {
    auto lk = PidFileLock::Acquire(p, 0644);
    ASSERT_TRUE(lk) << lk.error().msg;
    EXPECT_EQ(zvtest::ReadFile(p), std::to_string(getpid()));
    auto second = PidFileLock::Acquire(p, 0644);  // separate open file: conflicts
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EWOULDBLOCK);
    // The refused attempt must leave the holder's pid in place, neither emptied nor rewritten.
    EXPECT_EQ(zvtest::ReadFile(p), std::to_string(getpid()));
    DaemonContext ctx;
    ctx.pid_file = p;
    auto r = IsDaemonRunning(ctx);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->running);
    EXPECT_EQ(r->pid, getpid());
    // Other processes see it locked too.
    auto child = RunCapture({"flock", "-n", p, "true"});
    ASSERT_TRUE(child);
    // With -n, flock gives up at once with a non-zero code; on a free lock it would run "true" and
    // return 0.
    EXPECT_NE(child->status.code, 0);
  }
  // The lock went out of scope with the block above, and its release takes the file along.
  EXPECT_FALSE(FileExists(p));
}

}  // namespace
