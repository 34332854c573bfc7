/*
 * Exercises the file, path, lock and string helpers against real files in a temporary directory
 * per test. Errors are compared by errno or by their full text, since callers may depend on
 * either. The string and path tests touch no files and are plain tables of input and result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "common/fileutil.h"
#include "common/lockfile.h"
#include "common/strutil.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

// Keeps the permission bits plus setuid, setgid and sticky and drops the file type, so the result
// compares directly with an octal mode.
mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(FileUtil, WriteFileAtomicModeIgnoresUmaskAndReplaces) {
  zvtest::TempDir dir;
  std::string p = dir / "state";
  // Under this umask a plain open with 0644 would give 0600, so the check shows the mode is set
  // apart from the umask. The umask belongs to the whole process and is put back below.
  mode_t old = umask(0077);
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0644));
  EXPECT_EQ(ModeOf(p), 0644u);
  umask(0);
  // The existing file is now wider (0666) than the mode asked for next, so keeping the old file's
  // mode would show up.
  zvtest::WriteFile(p, "junk");
  chmod(p.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600));
  umask(old);
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(ReadFile(p).value(), "two");
  // No temporary left behind.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_EQ(WriteFileAtomic(dir / "no/such/dir/f", "x", 0600).error().code, ENOENT);
}

TEST(FileUtil, ReadFileAndMkdirAll) {
  zvtest::TempDir dir;
  EXPECT_EQ(ReadFile(dir / "nope").error().msg, "open " + (dir / "nope") + ": no such file or directory");
  EXPECT_TRUE(ReadFile(dir / "nope").error().IsNotExist());
  ASSERT_TRUE(MkdirAll(dir / "a/b/c/", 0755));
  EXPECT_TRUE(IsDir(dir / "a/b/c"));
  // A directory that already exists counts as success; a file in its place does not.
  EXPECT_TRUE(MkdirAll(dir / "a/b", 0755));
  zvtest::WriteFile(dir / "file", "x");
  EXPECT_EQ(MkdirAll(dir / "file", 0755).error().msg, "mkdir " + (dir / "file") + ": not a directory");
  EXPECT_FALSE(MkdirAll(dir / "file/sub", 0755));
}

TEST(FileUtil, ValidPathComponent) {
  struct {
    std::string name;
    bool ok;
  } cases[] = {{"web", true},  {".hidden", true}, {"a..b", true}, {"", false},
               {".", false},   {"..", false},     {"a/b", false}, {"/", false},
               {std::string("a\0b", 3), false}};
  for (auto& c : cases) EXPECT_EQ(ValidPathComponent(c.name), c.ok) << c.name;
}

TEST(FileUtil, PathPieces) {
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("//"), "/");
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(DirName("/a/b"), "/a");
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
}

TEST(FileUtil, FileLockModes) {
  zvtest::TempDir dir;
  std::string p = dir / "db.lock";
  auto s1 = LockFile::TryLock(p, LockFile::Mode::Shared);
  auto s2 = LockFile::TryLock(p, LockFile::Mode::Shared);
  ASSERT_TRUE(s1 && s2);
  auto ex = LockFile::TryLock(p, LockFile::Mode::Exclusive);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().code, EWOULDBLOCK);
  auto timed = LockFile::Lock(p, LockFile::Mode::Exclusive, 50ms);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().msg, "timeout waiting for lock " + p);
  // One shared holder remains, so the exclusive lock below can be had only once the thread lets go
  // of s2. The 30s is a ceiling, not the expected wait.
  s1->Unlock();
  std::jthread release([&] {
    std::this_thread::sleep_for(100ms);
    s2->Unlock();
  });
  auto waited = LockFile::Lock(p, LockFile::Mode::Exclusive, 30s);
  EXPECT_TRUE(waited);
}

TEST(StrUtil, TrimSplitQuote) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(Trim("//x//", "/"), "x");
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
}

}  // namespace

// The first matching key wins, and names are decoded before they are compared, so "c%6fde" matches
// "code". A key without a value gives an empty string, while a missing key or a broken escape such
// as "%4" gives nullopt.
TEST(StrUtil, QueryValue) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> want;
  } cases[] = {
      {"/start_adbd?code=abc", "code", "abc"},
      {"code=a%2Bb+c&code=second", "code", "a+b c"},
      {"x=1&code=", "code", ""},
      {"x=1&code", "code", ""},
      {"/p?codes=1&cod=2", "code", std::nullopt},
      {"/p", "code", std::nullopt},
      {"code=%zz", "code", std::nullopt},
      {"code=%4", "code", std::nullopt},
      {"c%6fde=yes", "code", "yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.query, c.key), c.want) << c.query;
}
