/*
 * Checks how AtomicFile replaces a file: what is written stays out of the directory's final name
 * until Commit, and a writer that goes out of scope without it leaves nothing behind. The first
 * test covers that and the permission bits, the second a fixed, locked temporary file. Both work
 * in a fresh temporary directory and look at what is really on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/atomicfile.h"
#include "common/lockfile.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

mode_t Mode(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicFile, UncommittedLeavesNothingAndModeFollowsTheUmaskWhenAsked) {
  zvtest::TempDir dir;
  const std::string p = dir / "f";
  {
    auto f = AtomicFile::Create(p, 0600);
    ASSERT_TRUE(f) << f.error().msg;
    ASSERT_TRUE(f->Write("never seen"));
  }
  EXPECT_TRUE(Names(dir.path()).empty());

  // The umask belongs to the whole process, so it is put back before any assertion can return
  // early. 0777 less 027 gives the 0750 expected below.
  const mode_t old = ::umask(027);
  AtomicFile::Options opts;
  opts.umask = true;
  auto f = AtomicFile::Create(p, 0777, opts);
  ::umask(old);
  ASSERT_TRUE(f) << f.error().msg;
  ASSERT_TRUE(f->Write("one"));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(zvtest::ReadFile(p), "one");
  EXPECT_EQ(Mode(p), 0750u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f"});
}

// The node-info store's way: a fixed temporary name, locked before it is written, whose lock
// the new file keeps until the writer is done.
TEST(AtomicFile, LockedFixedTemporaryHandsItsLockToTheNewFile) {
  zvtest::TempDir dir;
  const std::string p = dir / "db", tmp = p + ".tmp";
  // Longer than the "new" written later, so old bytes would show if the temporary were not
  // emptied.
  zvtest::WriteFile(tmp, "a longer left-over of a crashed writer");
  AtomicFile::Options opts;
  opts.temp = tmp;
  opts.lock = true;
  std::optional<AtomicFile> f;
  {
    auto r = AtomicFile::Create(p, 0640, opts);
    ASSERT_TRUE(r) << r.error().msg;
    f = std::move(*r);
  }
  // flock conflicts between separate opens even within one process, so this second Create stands
  // for another writer.
  auto second = AtomicFile::Create(p, 0640, opts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_EQ(second.error().msg, "flock " + tmp + ": resource temporarily unavailable");
  EXPECT_TRUE(std::filesystem::exists(tmp)) << "the holder's file was removed";

  ASSERT_TRUE(f->Write("new"));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(zvtest::ReadFile(p), "new");
  EXPECT_EQ(Mode(p), 0640u);
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_FALSE(LockFile::TryLock(p, LockFile::Mode::Shared)) << "new file unlocked before the end";
  f.reset();
  EXPECT_TRUE(LockFile::TryLock(p, LockFile::Mode::Shared));
}
