#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "common/lockfile.h"
#include "common/process.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace std::chrono_literals;

namespace {

// flock(1) -n on path from another process: whether it got the lock.
bool OtherProcessLocks(const std::string& path) {
  auto r = RunCapture({"flock", "-n", path, "true"});
  return r && r->status.code == 0;
}

}  // namespace

TEST(LockFile, BlockingLockWaitsForTheHolderAndDirectoriesLock) {
  zvtest::TempDir dir;
  std::string p = dir / "a.lock";
  auto first = LockFile::Lock(p, LockFile::Mode::Exclusive);
  ASSERT_TRUE(first) << first.error().msg;
  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto second = LockFile::Lock(p, LockFile::Mode::Exclusive);
    got = second.has_value();
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "took a lock that was held";
  first->Unlock();
  waiter.join();
  EXPECT_TRUE(got);

  // A directory is opened read-only and locks like a file; it is never created as one.
  auto d = LockFile::Lock(dir.path(), LockFile::Mode::Exclusive);
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_FALSE(OtherProcessLocks(dir.path()));
  d->Unlock();
  EXPECT_TRUE(OtherProcessLocks(dir.path()));
}

TEST(LockFile, CloseLeavesTheLockToACopyUnlockDoesNot) {
  zvtest::TempDir dir;
  std::string p = dir / "pid";
  for (bool close : {true, false}) {
    auto f = LockFile::TryLock(p, LockFile::Mode::Exclusive);
    ASSERT_TRUE(f) << f.error().msg;
    // A child that holds a copy of the descriptor, as a started daemon does.
    SpawnOptions so;
    so.argv = {"sleep", "30"};
    so.in = Stdio::FromFd(f->fd());
    auto child = Spawn(so);
    ASSERT_TRUE(child) << child.error().msg;
    if (close) {
      f->Close();
    } else {
      f->Unlock();
    }
    EXPECT_EQ(OtherProcessLocks(p), !close) << (close ? "Close" : "Unlock");
    (void)child->Signal(SIGKILL);  // cleanup
    (void)child->Wait();
  }
}
