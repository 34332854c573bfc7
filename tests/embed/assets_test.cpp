/*
 * Exercises the embedded files from lookup through decompression to their restored copies on disk.
 * The real shell and tool stores are checked for content, recorded size, mode and time, while
 * small stores built in place feed in broken gzip data to pin the error texts. The restore tests
 * write into temporary directories, then stat and run the results, even over a copy that is still
 * running. The embedded utility script is compared with its source.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "embed/embed.h"
#include "embed_testutil.h"

using namespace zorvane::embed;
using zvtest::StatOf;
using zvtest::TempDir;

// The messages are compared in full, including which of the two lookups failed: "Asset" for the
// data, "AssetInfo" for the description.
TEST(AssetStore, EachStoreHoldsOnlyItsAsset) {
  auto a = ToolAssets().Asset("bash");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().msg, "Asset bash not found");
  auto i = ToolAssets().AssetInfo("bash");
  ASSERT_FALSE(i);
  EXPECT_EQ(i.error().msg, "AssetInfo bash not found");
  EXPECT_EQ(ShellAssets().Asset("busyboxqz").error().msg, "Asset busyboxqz not found");
}

TEST(AssetStore, InfoDescribesTheDecompressedFile) {
  struct Case {
    const AssetStore& store;
    const char* name;
    mode_t mode;
  } cases[] = {{ShellAssets(), "bash", 0755}, {ToolAssets(), "busyboxqz", 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = c.store.AssetInfo(c.name);
    ASSERT_TRUE(info) << info.error().msg;
    auto data = c.store.Asset(c.name);
    ASSERT_TRUE(data) << data.error().msg;
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->mode, c.mode);
    EXPECT_FALSE(info->IsDir());
    EXPECT_EQ(static_cast<int64_t>(data->size()), info->size);
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // the E of ELF would become part of it.
    EXPECT_EQ(data->substr(0, 4), "\x7f" "ELF");
    // Captured from the source file when the executable was built: a real, past time.
    EXPECT_GT(info->mod_time, 1'000'000'000);
    EXPECT_LE(info->mod_time, ::time(nullptr));
  }
}

// The first constructor argument is the word the store puts before the quoted name, so "read" and
// "Read" must come out with their own case. Only the start is compared; the decompressor's own
// text follows it.
TEST(AssetStore, CorruptDataNamesTheStoreWording) {
  // The stores see this text through a string_view, so it has to outlive them.
  const std::string not_gzip = "this is not gzip data";
  struct Case {
    const char* prefix;
    std::string_view gz;
    const char* want_start;
  } cases[] = {
      {"read", not_gzip, "Asset x can't read by error: read \"x\": "},
      {"Read", not_gzip, "Asset x can't read by error: Read \"x\": "},
  };
  for (const auto& c : cases) {
    AssetStore store(c.prefix, {{"x", {c.gz, AssetFileInfo{"x", 10, 0644, 0}}}});
    auto r = store.Asset("x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().msg, ::testing::StartsWith(c.want_start));
    // Restoring a broken asset leaves no file behind.
    TempDir dir;
    EXPECT_FALSE(store.RestoreAsset(dir.path(), "x"));
    // A size of -1 is how StatOf reports a file that is not there.
    EXPECT_EQ(StatOf(dir / "x").st_size, -1);
  }
}

TEST(AssetStore, TruncatedStreamIsAnError) {
  // First half of a real gzip stream: a valid start that ends too early.
  std::string gz = zvtest::ReadFile(ZV_SOURCE_DIR "/src/embed/qzutils.sh");
  TempDir dir;
  zvtest::WriteFile(dir / "in", gz);
  // The path is passed as $0, which spares quoting it inside the script.
  auto z = zvtest::Run({"/bin/sh", "-c", "gzip -9n -c \"$0\"", dir / "in"});
  ASSERT_EQ(z.status, 0);
  // Half the stream keeps the gzip header intact, so the failure is the early end and not the
  // format. It stays in a named string because the store only views it.
  std::string half = z.out.substr(0, z.out.size() / 2);
  AssetStore store("read", {{"q", {half, AssetFileInfo{"q", 0, 0644, 0}}}});
  auto r = store.Asset("q");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "Asset q can't read by error: read \"q\": unexpected EOF");
}

TEST(RestoreAsset, FreshDirectoryGetsWorkingToolsWithTheirTimes) {
  TempDir ws;
  std::string dir = ws / "a/b";  // created with its parents
  ASSERT_TRUE(ShellAssets().RestoreAsset(dir, "bash"));
  ASSERT_TRUE(ToolAssets().RestoreAsset(dir, "busyboxqz"));

  // Looked at before bash is run, since running the file may move its access time.
  auto bash = StatOf(dir + "/bash");
  EXPECT_EQ(bash.st_mode & 07777, 0755u);
  EXPECT_EQ(bash.st_mtime, ShellAssets().AssetInfo("bash")->mod_time);
  EXPECT_EQ(bash.st_atime, ShellAssets().AssetInfo("bash")->mod_time);
  auto r = zvtest::Run({dir + "/bash", "-c", "date"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());

  auto bb = StatOf(dir + "/busyboxqz");
  // The plain restore applies the mode recorded for the asset, 0644 here, so the tool cannot be
  // run until the chmod below.
  EXPECT_EQ(bb.st_mode & 07777, 0644u);
  EXPECT_EQ(bb.st_mtime, ToolAssets().AssetInfo("busyboxqz")->mod_time);
  // Only the tool restore makes it executable.
  ASSERT_EQ(::chmod((dir + "/busyboxqz").c_str(), 0755), 0);
  EXPECT_EQ(zvtest::Run({dir + "/busyboxqz", "date"}).status, 0);
  // No temporary file is left next to the restored ones.
  auto ls = zvtest::Run({"/bin/ls", "-A", dir});
  // With -A names that begin with a dot are listed too, so a hidden temporary file would show up
  // here.
  EXPECT_EQ(ls.out, "bash\nbusyboxqz\n");
}

TEST(RestoreAsset, ModeIgnoresTheUmask) {
  TempDir ws;
  // Under this umask a mode given only at creation would come out as 0755 & ~0077 = 0700. The
  // umask belongs to the whole process, so it is put back before any assertion can leave the test.
  mode_t old = ::umask(0077);
  auto r = ToolAssets().RestoreAssetMode(ws.path(), "busyboxqz", 0755);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(StatOf(ws / "busyboxqz").st_mode & 07777, 0755u);
}

TEST(RestoreAsset, ReplacingARunningExecutableKeepsItRunning) {
  TempDir ws;
  ASSERT_TRUE(ToolAssets().RestoreAssetMode(ws.path(), "busyboxqz", 0755));
  // The pipe tells the parent when the new program is really running; without it the replacement
  // could happen before the exec.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(ready[1], 1);
    std::string p = ws / "busyboxqz";
    ::execl(p.c_str(), p.c_str(), "sh", "-c", "echo up; exec sleep 30", (char*)nullptr);
    ::_exit(127);
  }
  ::close(ready[1]);
  char buf[8] = {};
  // "up" and its newline make three bytes. The parent has closed its write end, so a failed exec
  // gives end of file here instead of a hang.
  ASSERT_EQ(::read(ready[0], buf, 3), 3);  // the copy runs
  ::close(ready[0]);
  auto r = ToolAssets().RestoreAssetMode(ws.path(), "busyboxqz", 0755);
  EXPECT_TRUE(r) << r.error().msg;  // truncating in place would fail with "text file busy"
  int st = 0;
  // With WNOHANG, 0 means the child has not ended; its pid would mean that it has.
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << "the running copy was disturbed";
  EXPECT_EQ(zvtest::Run({ws / "busyboxqz", "date"}).status, 0);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &st, 0);
}

TEST(QZUtilsScript, IsTheUtilityScriptText) {
  EXPECT_EQ(QZUtilsScript(), zvtest::ReadFile(ZV_SOURCE_DIR "/src/embed/qzutils.sh"));
  // Pins the version as well: a new version number in the script has to be entered here too.
  EXPECT_THAT(std::string(QZUtilsScript()), ::testing::HasSubstr("QZUtilsVersion=\"1.0.1\""));
}
