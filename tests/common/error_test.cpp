#include <gtest/gtest.h>

#include <cerrno>

#include "common/device.h"
#include "common/error.h"
#include "support/testutil.h"

using namespace zorvane;

namespace {

Result<int> Failing(Error e) { return tl::unexpected(std::move(e)); }

// A layer that adds context must leave what callers test: the errno and the kind.
TEST(WrapErr, KeepsCodeAndKindUnderTheNewText) {
  const Error timeout{"timeout", 0, ErrKind::kTimeout};
  const Error missing = SysError("open", "/x/boxids", ENOENT);
  const Error eof = EOFError();
  struct {
    Result<int> got;
    Error cause;
    std::string text;
  } cases[] = {
      {WrapErr(timeout, "failed to build run {}"), timeout, "failed to build run timeout"},
      {WrapErr(missing, "failed to read boxids file: {}"), missing,
       "failed to read boxids file: open /x/boxids: no such file or directory"},
      {WrapErr(eof, "Failed to {} process due to: {}\n", "stop"), eof, "Failed to stop process due to: EOF\n"},
      {WrapErr(missing, "cannot read binary ({})"), missing,
       "cannot read binary (open /x/boxids: no such file or directory)"},
      {WrapErr(timeout, "{}: executable {}: {}", "device.yaml", "a"), timeout, "device.yaml: executable a: timeout"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().msg, c.text);
    EXPECT_EQ(c.got.error().code, c.cause.code) << c.text;
    EXPECT_EQ(c.got.error().kind, c.cause.kind) << c.text;
  }
  // Layers stack: the innermost cause still decides.
  auto outer = [&]() -> Result<int> {
    auto r = Failing(timeout);
    if (!r) return WrapErr(r.error(), "inner: {}");
    return r;
  }();
  Result<int> twice = WrapErr(outer.error(), "outer {}");
  EXPECT_EQ(twice.error().msg, "outer inner: timeout");
  EXPECT_TRUE(twice.error().Is(ErrKind::kTimeout));
}

// A caller of a wrapping function can still tell a missing file from any other failure;
// the wrap used to leave code 0 behind the same text.
TEST(WrapErr, CallerStillSeesTheMissingFile) {
  zvtest::TempDir dir;
  auto missing = FileMD5(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "cannot read binary (open " + (dir / "missing") + ": no such file or directory)");
  EXPECT_TRUE(missing.error().IsNotExist());
  auto dir_read = FileMD5(dir.path());
  ASSERT_FALSE(dir_read);
  EXPECT_EQ(dir_read.error().code, EISDIR);
}

}  // namespace
