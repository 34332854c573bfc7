/*
 * Tests how the embedded BusyBox and utility script are put into the tool directories at start-up,
 * and how they are checked and repaired before a reconcile. The directory setters keep their paths
 * for the whole process and RestoreTools works from them, so a test that uses it sets both
 * directories first. The other tests hand their own temporary directory straight to
 * RestoreBusybox, CheckBusyboxIntegrity or CheckQZUtils. Results are judged by running the
 * restored tool, by the mode, time and inode of the files, and by the captured log.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed_testutil.h"

using namespace zorvane::embed;
using ::testing::HasSubstr;
using ::testing::Not;
using zvtest::LogCapture;
using zvtest::ReadFile;
using zvtest::ScopedEnv;
using zvtest::StatOf;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

const zorvane::logging::Module kTestLog("executor");

// Starts the command through the tool's own sh applet, so success needs both a file that executes
// and a command that exits 0.
bool Runs(const std::string& busybox, const std::string& applet_cmd = "date") {
  return zvtest::Run({busybox, "sh", "-c", applet_cmd}).status == 0;
}

// A path whose parent is a regular file: no directory can be made there, even by root.
std::string Unwritable(const TempDir& t) {
  WriteFile(t / "plainfile", "x");
  return t / "plainfile/.psh/bin";
}

}  // namespace

TEST(ToolDirs, SettingsBuildPathsAndCreateThem) {
  TempDir t;
  // The setting names only the base; ".psh/bin" is added to it and the whole chain of directories
  // is made at once.
  SetLegacyEmbedBinPath(t / "tmp");
  EXPECT_EQ(EmbedBinPath(), t / "tmp/.psh/bin");
  EXPECT_TRUE(S_ISDIR(StatOf(t / "tmp/.psh/bin").st_mode));
  // Blanks and the newline around the configured path must be trimmed, or they would end up in the
  // directory name.
  SetNewEmbedBinPath("  " + (t / "ws") + "\n");
  EXPECT_EQ(NewEmbedBinPath(), t / "ws/.psh/bin");
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0755.
  EXPECT_EQ(StatOf(t / "ws/.psh/bin").st_mode & 07777, 0755u);
  // A directory that cannot be made is no error here.
  WriteFile(t / "plainfile", "x");
  SetLegacyEmbedBinPath(t / "plainfile");
  EXPECT_EQ(EmbedBinPath(), t / "plainfile/.psh/bin");
  {
    ScopedEnv tmpdir("TMPDIR", t / "sys");
    // Without an argument the base comes from TMPDIR. The variable is put back at the end of the
    // block, but the stored path stays, so later tests must set their own.
    SetLegacyEmbedBinPath();
    EXPECT_EQ(EmbedBinPath(), t / "sys/.psh/bin");
    EXPECT_TRUE(S_ISDIR(StatOf(t / "sys/.psh/bin").st_mode));
  }
}

TEST(ToolDirs, RestoreRolesFollowTheDirectories) {
  using M = std::map<std::string, std::string>;
  // The first argument is the legacy directory, the second the new one. When both are the same it
  // is listed once, as "new", so it is restored once and under the stricter rules of that role.
  EXPECT_EQ(RestoreRoots("/t/.psh/bin", "/t/.psh/bin"), (M{{"new", "/t/.psh/bin"}}));
  EXPECT_EQ(RestoreRoots("/t/.psh/bin", "/w/.psh/bin"),
            (M{{"compact", "/t/.psh/bin"}, {"new", "/w/.psh/bin"}}));
  EXPECT_EQ(RestoreRoots("/t/.psh/bin", ""), (M{{"compact", "/t/.psh/bin"}}));
}

TEST(StartupRestore, FreshDirectoriesGetBusyboxAndUtilityScript) {
  TempDir t;
  SetLegacyEmbedBinPath(t / "tmp");
  SetNewEmbedBinPath(t / "ws");
  auto r = RestoreTools();
  ASSERT_TRUE(r) << r.error().msg;
  // Both directories are set and differ, so one takes the "compact" role and the other "new".
  EXPECT_EQ(DefaultEmbed().root.size(), 2u);

  // The restored file must carry the time recorded with the asset, not the time of the restore.
  const int64_t mtime = ToolAssets().AssetInfo("busyboxqz")->mod_time;
  for (const auto& dir : {t / "tmp/.psh/bin", t / "ws/.psh/bin"}) {
    SCOPED_TRACE(dir);
    auto st = StatOf(dir + "/busyboxqz");
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, mtime);
    // pgrep and pkill answer 1 when nothing matches, whereas a shell reports 127 for a command it
    // cannot find, so testing for 1 shows that the applets are there. Signal 0 only probes and
    // would end nothing.
    for (const char* cmd : {"date", "pgrep -x no-such-process-zv; test $? -eq 1",
                            "pkill -0 -x no-such-process-zv; test $? -eq 1", "lsof >/dev/null"}) {
      EXPECT_TRUE(Runs(dir + "/busyboxqz", cmd)) << cmd;
    }
  }
  auto q = StatOf(t / "ws/.psh/bin/qzutils.sh");
  EXPECT_EQ(q.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(t / "ws/.psh/bin/qzutils.sh"), QZUtilsScript());

  // A second start keeps a healthy tool (same file) and rewrites the script.
  auto before = StatOf(t / "ws/.psh/bin/busyboxqz");
  WriteFile(t / "ws/.psh/bin/qzutils.sh", "# edited\n");
  ASSERT_TRUE(RestoreTools());
  // A replacement would normally bring a new inode, so the same number means that the tool was not
  // rewritten.
  EXPECT_EQ(StatOf(t / "ws/.psh/bin/busyboxqz").st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(t / "ws/.psh/bin/qzutils.sh"), QZUtilsScript());
}

// The shell starts a sleep whose argument ends in the shell's pid. pgrep is tried up to 100 times,
// 0.05 s apart, because the child may not have started its program yet. The pid found must be
// exactly the child's, or the script exits with 2.
TEST(StartupRestore, PgrepAndPkillFindRealProcesses) {
  TempDir t;
  ASSERT_TRUE(RestoreBusybox({{"new", t.path()}}, "busyboxqz"));
  std::string bb = t / "busyboxqz";
  // A process of our own, found by pgrep and ended by pkill through its unique argument
  // (built at run time so that the shell's own command line does not match it).
  auto r = zvtest::Run({bb, "sh", "-c",
                        "m=\"sleep 29.$$\"; " + bb + " $m & child=$!; "
                        "for i in $(seq 100); do found=$(" + bb + " pgrep -f \"$m\"); "
                        "[ -n \"$found\" ] && break; sleep 0.05; done; "
                        "[ \"$found\" = \"$child\" ] || exit 2; " +
                        bb + " pkill -f \"$m\"; wait $child; echo status=$?"});
  // The last command is an echo, so the script ends with 0 even though its child was killed.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A shell reports a process ended by a signal as 128 plus the signal number: 128 + 15 = 143.
  EXPECT_EQ(r.out, "status=143\n");  // ended by SIGTERM
}

TEST(StartupRestore, BrokenToolIsReplacedInEveryDirectory) {
  TempDir t;
  std::string a = t / "a", b = t / "b";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
  // The two files break in different ways: one is caught by its size alone, the other has content
  // and must be run to be found out. It needs its execute bit, or it would fail to start instead
  // of exiting with 1.
  WriteFile(a + "/busyboxqz", "");                 // empty
  WriteFile(b + "/busyboxqz", "#!/bin/false\n");  // runs, fails
  ::chmod((b + "/busyboxqz").c_str(), 0755);
  LogCapture log;
  ASSERT_TRUE(RestoreBusybox({{"compact", a}, {"new", b}}, "busyboxqz"));
  EXPECT_TRUE(Runs(a + "/busyboxqz"));
  EXPECT_TRUE(Runs(b + "/busyboxqz"));
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr(a + "/busyboxqz is empty"));
  EXPECT_THAT(text, HasSubstr("test " + b + "/busyboxqz err, exit status 1"));
}

TEST(StartupRestore, UnwritableLegacyDirectoryIsToleratedOnlyBesideANewOne) {
  TempDir t;
  std::string legacy = Unwritable(t);
  std::string fresh = t / "ws/.psh/bin";

  // The failure in the "compact" directory is passed over because "new" could be filled.
  EXPECT_TRUE(RestoreBusybox({{"compact", legacy}, {"new", fresh}}, "busyboxqz"));
  EXPECT_TRUE(Runs(fresh + "/busyboxqz"));

  // With no other directory to fall back on, the same failure is returned.
  auto alone = RestoreBusybox({{"compact", legacy}}, "busyboxqz");
  ASSERT_FALSE(alone);
  EXPECT_THAT(alone.error().msg, HasSubstr("not a directory"));

  // The same through the registry and the directory settings.
  SetLegacyEmbedBinPath(t / "plainfile");
  SetNewEmbedBinPath(t / "ws");
  EXPECT_TRUE(RestoreTools());
  // An unwritable new directory fails the start-up restore.
  auto bad = RestoreBusybox({{"compact", fresh}, {"new", legacy}}, "busyboxqz");
  // The role decides, not the path: the directory tolerated above as "compact" is an error as
  // "new", even though the other one works.
  EXPECT_FALSE(bad);
  // An empty set of directories is an error of its own, not a restore with nothing to do.
  auto none = RestoreBusybox({}, "busyboxqz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "missing dir");
}

// The legacy directory lies in the shared temporary directory: a tool directory that another
// user can write to is not used, so nobody can plant a program there for the agent to run.
TEST(StartupRestore, DirectoryOthersCanWriteIsRefused) {
  // The first round opens the tool directory itself, the second its parent, from which the tool
  // directory could be renamed and replaced.
  for (const char* which : {"bin", "parent"}) {
    SCOPED_TRACE(which);
    TempDir t;
    std::string legacy = t / "tmp/.psh/bin", fresh = t / "ws/.psh/bin";
    ASSERT_EQ(::mkdir((t / "tmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t / "tmp/.psh").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(legacy.c_str(), 0755), 0);
    std::string open_dir = std::string(which) == "bin" ? legacy : t / "tmp/.psh";
    // Set by chmod because the mode given to mkdir is reduced by the umask.
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    // Leaves a mark if it is ever started. The directory must therefore be judged before the tool
    // in it is tried, since a trial run would already execute this file.
    WriteFile(legacy + "/busyboxqz", "#!/bin/sh\ntouch " + (t / "planted-ran") + "\n");
    ::chmod((legacy + "/busyboxqz").c_str(), 0755);

    EXPECT_TRUE(RestoreBusybox({{"compact", legacy}, {"new", fresh}}, "busyboxqz"));
    auto alone = RestoreBusybox({{"compact", legacy}}, "busyboxqz");
    ASSERT_FALSE(alone);
    // The message names the folder that is open, which in the second round is the parent and not
    // the tool directory.
    EXPECT_EQ(alone.error().msg, "insecure directory " + open_dir);
    // StatOf reports size -1 for a file that does not exist.
    EXPECT_EQ(StatOf(t / "planted-ran").st_size, -1) << "the planted program was run";
    EXPECT_TRUE(Runs(fresh + "/busyboxqz"));
  }
  // The same for the workspace check before a reconcile.
  TempDir t;
  const std::string ws = t.path();
  ASSERT_TRUE(RestoreBusybox({{"new", t / ".psh/bin"}}, "busyboxqz"));
  ASSERT_EQ(::chmod((t / ".psh/bin").c_str(), 0777), 0);
  ::unlink((t / ".psh/bin/busyboxqz").c_str());
  // The tool was just removed, so the check has to restore it, and that must be refused while
  // others can write to the directory.
  EXPECT_FALSE(CheckBusyboxIntegrity(ws, kTestLog));
}

// An agent of another user than root: every folder on the way up to the first root-owned one
// must be its own and closed to others, or another user could swap the tool folder below.
TEST(StartupRestore, EveryParentUpToRootsIsChecked) {
  constexpr uid_t kUser = 65534;
  // In a sticky folder an entry can be renamed or removed only by its owner, the folder's owner or
  // root. That is why a folder open to all passes with the bit and is refused without it.
  struct Case {
    const char* what;
    mode_t base_mode, top_mode;  // base: root's folder; top, mid, bin: the user's
    const char* want;            // "ok", or the folder named insecure
  } cases[] = {
      {"closed all the way", 0755, 0755, "ok"},
      {"a parent of ours others can write", 0755, 0777, "top"},
      {"root's sticky folder, like /tmp", 01777, 0755, "ok"},
      {"root's open folder", 0777, 0755, "base"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    // The child runs as another user and must be able to pass through this directory to reach
    // base.
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const std::string base = t / "base", top = base + "/top", bin = top + "/mid/bin";
    ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
    for (const std::string& dir : {top, top + "/mid", bin}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      // Giving files to another user takes root, so this test has to run as root.
      ASSERT_EQ(::chown(dir.c_str(), kUser, kUser), 0);
    }
    // chmod is not subject to the umask, so the write bits for others really are set. It comes
    // last, when the folders below exist.
    ASSERT_EQ(::chmod(base.c_str(), c.base_mode), 0);
    ASSERT_EQ(::chmod(top.c_str(), c.top_mode), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Giving up root cannot be undone, so it happens in a child process; the pipe brings back the
    // result.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The group goes first, because after setuid the process may no longer change it. The child
      // leaves through _exit, so it never runs the parent's exit handlers or the remaining tests.
      if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(2);
      auto r = RestoreBusybox({{"compact", bin}}, "busyboxqz");
      std::string msg = r ? "ok" : r.error().msg;
      (void)!::write(fds[1], msg.data(), msg.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string got;
    char buf[512];
    // Reads until end of file, which arrives only because the parent has closed its own copy of
    // the write end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Exit code 2 would mean that the child could not change its user, and the message would then
    // say nothing about the check.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string want = std::string(c.want) == "ok" ? "ok"
                             : "insecure directory " + (std::string(c.want) == "top" ? top : base);
    EXPECT_EQ(got, want);
    // A refused directory must stay without the tool; StatOf then gives -1, which is not above 0.
    EXPECT_EQ(StatOf(bin + "/busyboxqz").st_size > 0, want == "ok");
  }
}

TEST(StartupRestore, RegistryStopsAtTheFirstError) {
  std::vector<std::string> called;
  Embed e;
  e.root = {{"new", "/x"}};
  e.funcs["a"] = [&](const std::map<std::string, std::string>& root, const std::string& name)
      -> zorvane::Result<> {
    EXPECT_EQ(root.at("new"), "/x");
    called.push_back(name);
    return zorvane::Err("boom");
  };
  // The copy captures the same variables by reference, so both entries push into one list.
  e.funcs["b"] = e.funcs["a"];
  auto r = e.RestoreAssets();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "boom");
  // One entry shows that the second function was not called after the first had failed.
  EXPECT_EQ(called.size(), 1u);
  // The default registry must know both files by the names under which they are restored.
  EXPECT_EQ(DefaultEmbed().funcs.count("busyboxqz"), 1u);
  EXPECT_EQ(DefaultEmbed().funcs.count("qzutils.sh"), 1u);
}

// Each way a workspace tool can break before a reconcile, and the line that says so.
TEST(CheckBusyboxIntegrity, RepairsAndLogs) {
  // Each case starts from a freshly restored, working tool and damages it in one way.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::string want_log;  // "$" stands for the file path
  } cases[] = {
      {"deleted", [](const std::string& p) { ::unlink(p.c_str()); }, "$ not exists"},
      {"empty", [](const std::string& p) { WriteFile(p, ""); }, "file is empty"},
      {"not a program",
       [](const std::string& p) { WriteFile(p, "garbage"); ::chmod(p.c_str(), 0755); },
       "run err, fork/exec $: exec format error"},
      {"not executable", [](const std::string& p) { ::chmod(p.c_str(), 0644); },
       "run err, fork/exec $: permission denied"},
  };
  // Permission checks do not stop root: only a run of a 0644 file fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string ws = t.path();
    std::string path = t / ".psh/bin/busyboxqz";
    ASSERT_TRUE(RestoreBusybox({{"new", t / ".psh/bin"}}, "busyboxqz"));
    c.damage(path);
    // Started after the damage, so the text holds only what the check itself logs.
    LogCapture log;
    auto r = CheckBusyboxIntegrity(ws, kTestLog);
    ASSERT_TRUE(r) << r.error().msg;
    auto st = StatOf(path);
    // The repair must bring back the mode and the recorded time as well as the content.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, ToolAssets().AssetInfo("busyboxqz")->mod_time);
    EXPECT_TRUE(Runs(path));
    std::string want = c.want_log;
    // Messages without a "$", like the one for an empty file, are looked for as they stand.
    if (auto pos = want.find('$'); pos != std::string::npos) want.replace(pos, 1, path);
    std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr(want));
    EXPECT_THAT(text, HasSubstr("fix " + path + " succeed"));
  }
}

TEST(CheckBusyboxIntegrity, HealthyToolIsLeftAlone) {
  TempDir t;
  const std::string ws = t.path();
  ASSERT_TRUE(RestoreBusybox({{"new", t / ".psh/bin"}}, "busyboxqz"));
  auto before = StatOf(t / ".psh/bin/busyboxqz");
  LogCapture log;
  ASSERT_TRUE(CheckBusyboxIntegrity(ws, kTestLog));
  // The same inode and no "fix " line show that a working tool is only tested, not written again.
  EXPECT_EQ(StatOf(t / ".psh/bin/busyboxqz").st_ino, before.st_ino);
  EXPECT_THAT(log.Text(), Not(HasSubstr("fix ")));
}

TEST(CheckBusyboxIntegrity, MissingWorkspaceDirectoryIsCreated) {
  TempDir t;
  const std::string ws = t / "new-ws";
  ASSERT_TRUE(CheckBusyboxIntegrity(ws, kTestLog));
  EXPECT_TRUE(Runs(t / "new-ws/.psh/bin/busyboxqz"));
}

TEST(CheckBusyboxIntegrity, UnrepairableToolIsAnError) {
  TempDir t;
  // A regular file in the workspace's place makes every directory below it impossible, for root
  // too, so the repair must fail.
  WriteFile(t / "ws", "a file where the workspace should be");
  const std::string ws = t / "ws";
  LogCapture log;
  auto r = CheckBusyboxIntegrity(ws, kTestLog);
  ASSERT_FALSE(r);
  EXPECT_THAT(log.Text(), HasSubstr("RestoreAsset " + (t / "ws/.psh/bin/busyboxqz") + " failed, "));
}

TEST(CheckBusyboxIntegrity, ConcurrentChecksAllSucceed) {
  TempDir t;
  const std::string ws = t.path();
  std::string path = t / ".psh/bin/busyboxqz";
  // Each round removes the tool first, so all eight threads may find it missing at the same moment
  // and repair it together. In the first round its directory does not exist either.
  for (int round = 0; round < 3; ++round) {
    ::unlink(path.c_str());
    std::vector<std::thread> threads;
    // Each thread writes its own int. A vector<bool> packs its elements into shared bytes, and
    // writing neighbours from several threads would be a data race.
    std::vector<int> ok(8, 0);
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] { ok[i] = CheckBusyboxIntegrity(ws, kTestLog).has_value(); });
    // Joining first makes the results final before they are read.
    for (auto& th : threads) th.join();
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(ok[i]) << "thread " << i;
    EXPECT_TRUE(Runs(path));
  }
  // Only the tool is left: no temporary files of the repairs.
  EXPECT_EQ(zvtest::Run({"/bin/ls", "-A", t / ".psh/bin"}).out, "busyboxqz\n");
}

TEST(QZUtilsCheck, RewritesMissingOrEmptyScriptOnly) {
  TempDir t;
  const std::string ws = t.path();
  std::string path = t / ".psh/bin/qzutils.sh";
  {
    // The capture lives only as long as the block, so each part reads just its own log lines.
    LogCapture log;
    ASSERT_TRUE(CheckQZUtils(ws));  // missing: written without a warning
    EXPECT_EQ(ReadFile(path), QZUtilsScript());
    EXPECT_THAT(log.Text(), Not(HasSubstr("qzutils is zero")));
  }
  {
    // A file that exists but is empty counts as damaged, so unlike a missing one it is also
    // reported.
    WriteFile(path, "");
    LogCapture log;
    ASSERT_TRUE(CheckQZUtils(ws));
    EXPECT_EQ(ReadFile(path), QZUtilsScript());
    EXPECT_THAT(log.Text(), HasSubstr("qzutils is zero"));
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
  }
  WriteFile(path, "# kept\n");
  ASSERT_TRUE(CheckQZUtils(ws));
  // Here any script with content is left alone, whereas RestoreTools at start-up writes it anew.
  EXPECT_EQ(ReadFile(path), "# kept\n");
}

TEST(QZUtilsCheck, FailedRewriteIsLoggedAndReturned) {
  TempDir t;
  WriteFile(t / "ws", "x");
  const std::string ws = t / "ws";
  LogCapture log;
  auto r = CheckQZUtils(ws);
  ASSERT_FALSE(r);
  // The logged line carries the same message as the returned error, so log and caller agree.
  EXPECT_THAT(log.Text(), HasSubstr("RestoreQZUtils failed, " + r.error().msg));
  // The plain restore fails on the same workspace, so the error comes from writing and not from
  // the check before it.
  EXPECT_FALSE(RestoreQZUtils(ws));
}
