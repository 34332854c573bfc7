/*
 * Checks who owns a descriptor by asking the kernel whether its number is still open. Pipes supply
 * real descriptors; their numbers are copied out before ownership moves, so each later step can
 * compare the kernel's view with what the owner reports.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorvane {
namespace {

// F_GETFD has no side effects and fails on a closed number. A number can be reused, so the answer
// holds only while nothing else opens a descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

TEST(UniqueFd, ClosesOnceWhateverTheWayItsOwnershipEnds) {
  auto p = PipeFds(O_CLOEXEC);
  ASSERT_TRUE(p) << p.error().msg;
  const int r = p->read.get(), w = p->write.get();
  {
    UniqueFd moved = std::move(p->read);
    EXPECT_EQ(p->read.get(), -1);
    EXPECT_FALSE(p->read);
    UniqueFd target;
    target = std::move(moved);
    target = std::move(target);  // a self-move keeps the descriptor
    EXPECT_EQ(target.get(), r);
    EXPECT_TRUE(IsOpen(r));
  }
  EXPECT_FALSE(IsOpen(r));

  // After release() the number is the test's to close, until owner takes it over below.
  int kept = p->write.release();
  EXPECT_EQ(kept, w);
  p.value().write.reset();  // holds nothing: closes nothing
  EXPECT_TRUE(IsOpen(w));

  UniqueFd owner(kept);
  owner.reset(kept);  // the same descriptor again: still held, not closed
  EXPECT_TRUE(IsOpen(w));
  EXPECT_EQ(owner.close(), 0);
  EXPECT_FALSE(IsOpen(w));
  EXPECT_EQ(owner.close(), 0);  // nothing left to close
}

TEST(UniqueFd, ResetClosesThePreviousDescriptor) {
  auto a = PipeFds(O_CLOEXEC);
  ASSERT_TRUE(a);
  const int old = a->read.get();
  a->read.reset(a->write.release());
  EXPECT_FALSE(IsOpen(old));
  EXPECT_TRUE(IsOpen(a->read.get()));
}

TEST(UniqueFd, WrappersReportTheCallInGoForm) {
  auto f = OpenFd("/nonexistent-dir/x", O_RDONLY | O_CLOEXEC);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, "open /nonexistent-dir/x: no such file or directory");
  EXPECT_TRUE(f.error().IsNotExist());

  // No address family is -1, so the kernel itself refuses the call.
  auto s = SocketFd(-1, SOCK_STREAM);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "socket: address family not supported by protocol");

  auto ok = SocketFd(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_TRUE(IsOpen(ok->get()));
}

}  // namespace
}  // namespace zorvane
