/*
 * Runs real child processes through Proc and checks their environment, output files, exit results
 * and the ways they end, next to direct checks of FormatUptime and MergeEnvs. MakeProc places a
 * service in a test's temporary folder, and Start hands back a queue on which the exit result
 * arrives. Output reaches its files separately from that result, so tests poll the files instead
 * of reading them once. The last test passes the queue on to a Watcher, which decides whether an
 * exit is offered for restart.
 */
#include "pm/proc.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pm/master.h"
#include "pm/watcher.h"
#include "support/testutil.h"

namespace zorvane::pm {
namespace {

using namespace std::chrono_literals;

// SysFolder needs its trailing slash because the service name is appended to it: "web" under
// /tmp/x gets the folder /tmp/x/web and the pid file /tmp/x/web/web.pid. Tests that need Envs,
// WorkingDir or Chroot set them on the returned Proc before Start.
std::shared_ptr<Proc> MakeProc(const zvtest::TempDir& dir, const std::string& name,
                               const std::string& cmd, std::vector<std::string> args) {
  Bin b;
  b.Name = name;
  b.Cmd = cmd;
  b.Args = std::move(args);
  b.SysFolder = dir.path() + "/";
  return NewProcess(b);
}

// Output copiers run behind the child: wait until the file holds what the child wrote.
std::string WaitOutput(const std::string& path, const std::string& want) {
  std::string got;
  // The result of the wait is dropped on purpose: after a timeout the caller compares whatever was
  // read last, so the failure shows the partial output. Callers compare the whole text, so want
  // should come from the end of what the child writes.
  zvtest::WaitFor([&] {
    got = zvtest::ReadFile(path);
    return got.find(want) != std::string::npos;
  }, 10);
  return got;
}

// A process counts as gone once it is no longer there or only a zombie.
bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The command name stands in parentheses and may itself hold ")" or spaces, so the last ")" is
  // the one to trust: in "42 (a) b) Z 1" the state letter is two characters after it. An empty
  // read gives false, and a polling caller simply tries again.
  auto rp = s.rfind(')');
  return rp != std::string::npos && s.size() > rp + 2 && s[rp + 2] == 'Z';
}

TEST(Uptime, Texts) {
  struct {
    int64_t d;
    const char* want;
  } cases[] = {{0, "0s"},          {59, "59s"},        {60, "1m"},       {3599, "59m"},
               {3600, "1h"},       {86399, "23h"},     {86400, "1d"},    {2591999, "29d"},
               {2592000, "1M"},    {31103999, "11M"},  {31104000, "1y"}, {62208000, "2y"}};
  // The cases sit on both sides of each unit change, and fractions are cut off. A month is 30 days
  // (2,592,000 s) and a year twelve of those (31,104,000 s, or 360 days), so one second less than
  // a year still reads "11M".
  for (auto& c : cases) EXPECT_EQ(FormatUptime(1000, 1000 + c.d), c.want) << c.d;
}

TEST(MergeEnvs, SplitsAtFirstEqualsAndLaterWins) {
  auto m = MergeEnvs({"PATH=/bin", "X=daemon"}, {"A=b=c", "E=", "X=svc"});
  ASSERT_TRUE(m);
  // Sorted so that the check does not depend on the order in which the merged entries come back.
  std::sort(m->begin(), m->end());
  EXPECT_EQ(*m, (std::vector<std::string>{"A=b=c", "E=", "PATH=/bin", "X=svc"}));
  auto bad = MergeEnvs({"PATH=/bin"}, {"A"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "invalid segs: A");
  EXPECT_FALSE(MergeEnvs({"BROKEN"}, {}));
}

TEST(Proc, StartMergesEnvironmentCapturesOutputAndWritesPidFile) {
  zvtest::TempDir d;
  setenv("ZVTEST_PM_X", "daemon", 1);
  // ${E+set} prints "set" when E exists, even if empty, which tells "E=" apart from a dropped
  // entry; $E alone would print nothing in both cases.
  auto p = MakeProc(d, "web", "sh", {"-c", "echo \"$A|$E|$ZVTEST_PM_X|${E+set}\"; echo oops >&2"});
  p->Envs = {"A=b=c", "E=", "ZVTEST_PM_X=svc"};
  auto q = p->Start("");
  ASSERT_TRUE(q) << q.error().msg;
  EXPECT_EQ(p->StatusCopy().Status, "started");
  EXPECT_GT(p->StatusCopy().StartTime, 0);
  EXPECT_EQ(zvtest::ReadFile(p->Pidfile), std::to_string(p->Pid()));
  auto res = (*q)->RecvFor(10s);
  // Two layers: the outer value says a result arrived within the time, the inner one whether the
  // exit was free of error.
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(*res) << "exit status 0 reports no error";
  EXPECT_EQ(WaitOutput(p->Outfile, "\n"), "b=c||svc|set\n");
  EXPECT_EQ(WaitOutput(p->Errfile, "oops"), "oops\n");
  unsetenv("ZVTEST_PM_X");
}

TEST(Proc, StartFailures) {
  zvtest::TempDir d;
  auto p = MakeProc(d, "web", "sh", {"-c", "true"});
  p->Envs = {"A"};
  auto r = p->Start("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid segs: A");
  EXPECT_FALSE(p->IsAlive());

  auto missing = MakeProc(d, "nope", "zv-no-such-program", {});
  // A program that cannot be found fails Start itself, with no queue to wait on. Both kinds of
  // stop then answer with an error, as there is no process to signal.
  EXPECT_FALSE(missing->Start(""));
  auto stop = missing->Stop(1s);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().msg, "Process does not exist.");
  EXPECT_EQ(missing->ForceStop().error().msg, "Process does not exist.");
}

TEST(Proc, CommandResolution) {
  zvtest::TempDir d;
  // A bare name is found on the daemon's PATH.
  auto s = MakeProc(d, "s", "sleep", {"0"});
  auto q = s->Start("");
  ASSERT_TRUE(q) << q.error().msg;
  auto rs = (*q)->RecvFor(10s);
  ASSERT_TRUE(rs);
  EXPECT_TRUE(*rs);

  // A relative path is taken relative to the working directory.
  std::filesystem::create_directories(d / "wd");
  zvtest::WriteFile(d / "wd/run.sh", "#!/bin/sh\necho ran in $(pwd)\n");
  chmod((d / "wd/run.sh").c_str(), 0755);
  auto r = MakeProc(d, "r", "./run.sh", {});
  r->WorkingDir = d / "wd";
  auto q2 = r->Start("");
  ASSERT_TRUE(q2) << q2.error().msg;
  EXPECT_EQ(WaitOutput(r->Outfile, "\n"), "ran in " + (d / "wd") + "\n");

  // A failing program reports its exit status.
  auto f = MakeProc(d, "f", "sh", {"-c", "exit 3"});
  auto q3 = f->Start("");
  ASSERT_TRUE(q3);
  auto rf = (*q3)->RecvFor(10s);
  ASSERT_TRUE(rf && !*rf);
  EXPECT_EQ(rf->error().msg, "exit status 3");
}

TEST(Proc, ChrootStartsInNewRootAndLeavesDaemonAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  zvtest::TempDir d;
  std::filesystem::create_directories(d / "root/bin");
  // A static binary is needed because the new root holds no shared libraries.
  std::filesystem::copy_file("/bin/bash-static", d / "root/bin/bash");
  char before[4096];
  ASSERT_TRUE(getcwd(before, sizeof before));
  auto p = MakeProc(d, "c", "bash", {"-c", "echo \"$PWD|$(pwd)\"; [ -e /bin/bash ] && echo inside"});
  p->Chroot = d / "root";
  auto q = p->Start("");
  ASSERT_TRUE(q) << q.error().msg;
  EXPECT_EQ(WaitOutput(p->Outfile, "inside"), "/|/\ninside\n");
  char after[4096];
  ASSERT_TRUE(getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);
  // Compares roots, not only working directories: had the daemon's own root moved, this path would
  // lead into d / "root", where the old working directory does not exist.
  EXPECT_TRUE(std::filesystem::exists("/proc/self/root/" + std::string(before)));
}

TEST(Proc, StopKillsServiceIgnoringSigtermAfterTimeout) {
  zvtest::TempDir d;
  auto p = MakeProc(d, "stubborn", "sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"});
  auto q = p->Start("");
  ASSERT_TRUE(q);
  // The trap must be in place before Stop. A SIGTERM that came earlier would end the shell at
  // once, and the check for at least one second would fail.
  WaitOutput(p->Outfile, "ready");
  // Kept from before the stop, since Pid() can read -1 once the service is down.
  pid_t pid = static_cast<pid_t>(p->Pid());
  auto t0 = std::chrono::steady_clock::now();
  auto r = p->Stop(1s);
  EXPECT_TRUE(r) << r.error().msg;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1s) << "SIGTERM alone must not end it";
  EXPECT_FALSE(p->IsAlive());
  EXPECT_TRUE(Gone(pid));
  auto res = (*q)->RecvFor(5s);
  ASSERT_TRUE(res && !*res);
  EXPECT_EQ(res->error().msg, "signal: killed");
  EXPECT_EQ(p->StatusCopy().Status, "waiting-stopped");
}

TEST(Proc, ExitedLeaderTakesItsGroupAlong) {
  zvtest::TempDir d;
  auto p = MakeProc(d, "parent", "sh", {"-c", "sleep 300 & echo $! > kid; exit 0"});
  p->WorkingDir = d.path();
  auto q = p->Start("");
  ASSERT_TRUE(q);
  // The exit result also orders the steps: the shell has written kid before it exits, so the file
  // can be read now. The sleep would last 300 seconds, so its end within 10 shows that it was
  // killed.
  ASSERT_TRUE((*q)->RecvFor(10s));
  std::string kid = zvtest::ReadFile(d / "kid");
  ASSERT_FALSE(kid.empty());
  EXPECT_TRUE(zvtest::WaitFor([&] { return Gone(std::stoi(kid)); }, 10));
}

// A missing file counts as 0 and nothing is thrown, because the files are renamed and compressed
// while the test adds up their sizes.
uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Progress lines ended by "\r" alone never end a line: the output file still rolls, at
// twice the 51,200,000-byte limit, instead of growing until the flash is full.
TEST(Proc, OutputWithoutLineEndsRollsAtTwiceTheLimit) {
  zvtest::TempDir d;
  // The total passes the cap by 7,600,000 bytes, enough for one roll and far too little for a
  // second.
  constexpr uint64_t kTotal = 110000000, kHardCap = 102400000;
  auto p = MakeProc(d, "bar", "sh",
                    {"-c", "yes 'progress 42%' | tr '\\n' '\\r' | head -c " + std::to_string(kTotal)});
  auto q = p->Start("");
  ASSERT_TRUE(q) << q.error().msg;
  ASSERT_TRUE((*q)->RecvFor(60s));
  const std::string roll = p->Outfile + ".1", gz = roll + ".gz";
  // Done once every byte is on disk, or once the roll is compressed.
  ASSERT_TRUE(zvtest::WaitFor([&] {
    return FileSize(p->Outfile) + FileSize(roll) == kTotal ||
           (std::filesystem::exists(gz) && !std::filesystem::exists(roll));
  }, 60));
  ASSERT_TRUE(std::filesystem::exists(roll) || std::filesystem::exists(gz)) << "no roll";
  // Waits for the plain roll to disappear too, as the .gz may exist while it is still being
  // written and would then unpack short.
  ASSERT_TRUE(zvtest::WaitFor([&] { return std::filesystem::exists(gz) && !std::filesystem::exists(roll); }, 60));
  auto unpacked = zvtest::Run({"/bin/sh", "-c", "gzip -dc '" + gz + "' | wc -c"});
  const uint64_t rolled = std::stoull(unpacked.out);
  EXPECT_GE(rolled, kHardCap);
  EXPECT_LT(rolled, kHardCap + 16384) << "rolled right after the write that reached the cap";
  // Whatever was not rolled must be in the current file: a roll of exactly 102,400,000 bytes
  // leaves 7,600,000. This catches bytes lost or written twice around the roll.
  EXPECT_TRUE(zvtest::WaitFor([&] { return FileSize(p->Outfile) == kTotal - rolled; }, 30));
}

TEST(Proc, ShellAddedOnlyForDiagnosticNames) {
  zvtest::TempDir d;
  const char* old_shell = getenv("SHELL");
  std::string saved = old_shell ? old_shell : "";
  // An inherited SHELL would reach the child as well and hide whether Start added one; the old
  // value is put back at the end.
  unsetenv("SHELL");
  for (auto [name, want] : {std::pair{"dummy", "/opt/w/.psh/bin/bash|"},
                            std::pair{"web", "|"}}) {
    auto p = MakeProc(d, name, "sh", {"-c", "echo \"$SHELL|\""});
    auto q = p->Start("/opt/w");
    ASSERT_TRUE(q);
    EXPECT_EQ(WaitOutput(p->Outfile, "\n"), std::string(want) + "\n") << name;
  }
  // A service entry of its own is kept.
  auto own = MakeProc(d, "vekt", "sh", {"-c", "echo \"$SHELL|\""});
  own->Envs = {"SHELL=/bin/mine"};
  ASSERT_TRUE(own->Start("/opt/w"));
  EXPECT_EQ(WaitOutput(own->Outfile, "\n"), "/bin/mine|\n");
  if (!saved.empty()) setenv("SHELL", saved.c_str(), 1);
}

TEST(Proc, DeleteOfNeverStartedServiceRemovesItsFolder) {
  zvtest::TempDir d;
  auto p = MakeProc(d, "old", "sleep", {"1"});
  // Start never ran, so the folder is made by hand, along with a pid file for a process this Proc
  // did not start; neither may keep Delete from succeeding.
  std::filesystem::create_directories(p->Path);
  zvtest::WriteFile(p->Outfile, "x");
  zvtest::WriteFile(p->Pidfile, "123");
  EXPECT_TRUE(p->Delete());
  EXPECT_FALSE(std::filesystem::exists(p->Path));
  EXPECT_TRUE(p->Delete()) << "nothing left to delete is no error";
}

TEST(Proc, StatusOfStoppedAndRunningService) {
  zvtest::TempDir d;
  auto p = MakeProc(d, "st", "sleep", {"30"});
  ASSERT_TRUE(p->Start(""));
  auto st = p->GetStatus();
  EXPECT_EQ(st.Uptime, "0s");
  EXPECT_TRUE(st.Sys.has_value());
  ASSERT_TRUE(p->ForceStop());
  EXPECT_FALSE(std::filesystem::exists(p->Pidfile));
  // Asked again after the stop, because st still holds the values taken while the service ran.
  st = p->GetStatus();
  EXPECT_EQ(st.Status, "stopped");
  EXPECT_EQ(p->Pid(), -1);
}

TEST(Watcher, ExitIsHandedOverUnlessStopped) {
  zvtest::TempDir d;
  Watcher w;
  auto p = MakeProc(d, "w1", "sh", {"-c", "exit 2"});
  auto q = p->Start("");
  ASSERT_TRUE(q);
  // From here on the watcher receives the exit result, so the test must not read from the queue
  // itself.
  w.AddProcWatcher(p, *q, 1s);
  auto got = w.RestartProc().RecvFor(10s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Name, "w1");

  auto s = MakeProc(d, "w2", "sleep", {"30"});
  auto q2 = s->Start("");
  ASSERT_TRUE(q2);
  w.AddProcWatcher(s, *q2, 1s);
  // Must come before Stop, otherwise the exit could be taken for one that calls for a restart.
  auto done = w.StopWatcher("w2");
  ASSERT_TRUE(done);
  EXPECT_EQ(w.StopWatcher("unknown"), nullptr);
  ASSERT_TRUE(s->Stop(5s));
  // Waiting for the watcher to finish first gives the next check its meaning: the exit has been
  // dealt with, so an empty restart queue is not just a late one.
  EXPECT_TRUE(done->RecvFor(10s).has_value());
  EXPECT_FALSE(w.RestartProc().RecvFor(500ms).has_value()) << "a stop is not an exit";
}

}  // namespace
}  // namespace zorvane::pm
