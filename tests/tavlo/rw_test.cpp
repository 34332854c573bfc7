// The replaced global operator new below pairs with free(); GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "tavlo/rw/rw.h"

#include <sys/socket.h>

#include <cstdlib>
#include <new>
#include <thread>

#include <gtest/gtest.h>

// Allocation tracking for this test binary: only the thread that switches it on is counted.
namespace {
thread_local std::vector<size_t>* g_allocs = nullptr;
}

void* operator new(size_t n) {
  if (g_allocs) {
    auto* a = g_allocs;
    g_allocs = nullptr;
    a->push_back(n);
    g_allocs = a;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zorvane::tavlo {
namespace {

// Records every underlying write separately.
class RecordingWriter : public rw::Writer {
 public:
  Result<size_t> Write(const char* buf, size_t n) override {
    sizes.push_back(n);
    data.append(buf, n);
    return n;
  }
  std::vector<size_t> sizes;
  std::string data;
};

class FailingWriter : public rw::Writer {
 public:
  Result<size_t> Write(const char*, size_t n) override {
    if (++calls == 2) return Err("broken pipe");
    return n;
  }
  int calls = 0;
};

// Sets the frame limit for one test and restores the built-in value.
struct LimitGuard {
  explicit LimitGuard(uint32_t v) { rw::MAX_BYTES_LENGHT.store(v); }
  ~LimitGuard() { rw::MAX_BYTES_LENGHT.store(rw::kDefaultMaxBytesLength); }
};

std::string Hex(const std::string& s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(Frames, ByteExactValuesRoundTrip) {
  struct Case {
    std::optional<std::string> value;
    std::string hex;
  } cases[] = {
      {std::nullopt, "FFFFFFFF"},
      {std::string(), "00000000"},
      {std::string("Apply"), "000000054170706C79"},
      {std::string("\0\xff", 2), "0000000200FF"},
  };
  for (const auto& c : cases) {
    rw::BufferWriter w;
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    ASSERT_TRUE(rw::WriteBytes(w, v));
    EXPECT_EQ(Hex(w.data), c.hex);

    rw::BufferReader r(w.data);
    auto got = rw::ReadBytesAlt(r);
    ASSERT_TRUE(got) << got.error().msg;
    ASSERT_EQ(got->has_value(), c.value.has_value());
    if (c.value) {
      EXPECT_EQ(std::string((*got)->data(), (*got)->size()), *c.value);
    }

    rw::BufferReader rs(w.data);
    auto str = rw::ReadStringAlt(rs);
    ASSERT_TRUE(str);
    EXPECT_EQ(*str, c.value.value_or(""));
  }
  // An empty string is an empty value, never "no value".
  rw::BufferWriter w;
  ASSERT_TRUE(rw::WriteString(w, ""));
  EXPECT_EQ(Hex(w.data), "00000000");
}

TEST(Frames, Uint32) {
  EXPECT_EQ(Hex(rw::Uint32ToBytes(0x01020304)), "01020304");
  rw::BufferWriter w;
  ASSERT_TRUE(rw::WriteUint32(w, 0xA1B2C3D4));
  EXPECT_EQ(Hex(w.data), "A1B2C3D4");
  rw::BufferReader r(w.data);
  uint32_t v = 0;
  ASSERT_TRUE(rw::ReadUint32(r, v));
  EXPECT_EQ(v, 0xA1B2C3D4u);

  rw::BufferReader empty("");
  auto e = rw::ReadUint32Alt(empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "EOF");
  rw::BufferReader shortr(std::string_view("\x01\x02", 2));
  e = rw::ReadUint32Alt(shortr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "unexpected EOF");
}

TEST(Frames, ShortPayloadIsAnError) {
  rw::BufferReader r(std::string_view("\x00\x00\x00\x05" "App", 7));
  auto got = rw::ReadBytesAlt(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "unexpected EOF");
}

TEST(Frames, SegmentsOf16KiB) {
  RecordingWriter w;
  std::string payload(40000, 'x');
  ASSERT_TRUE(rw::WriteBytes(w, payload));
  EXPECT_EQ(w.sizes, (std::vector<size_t>{16384, 16384, 7236}));
  EXPECT_EQ(w.data.substr(0, 4), rw::Uint32ToBytes(40000));

  // The first failing piece ends the write and is reported with the count reached.
  FailingWriter f;
  rw::SegmentWriter sw{&f, 10};
  auto r = sw.Write(payload.data(), 35);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "broken pipe");
  EXPECT_EQ(sw.written, 10u);
  EXPECT_EQ(f.calls, 2);
}

TEST(Frames, LimitOnBothSides) {
  LimitGuard g(rw::kRaisedMaxBytesLength);
  // 16383996 payload bytes are exactly 1000 pieces; one byte more cannot be written in one
  // segmented write and fails before anything reaches the stream.
  struct Case {
    size_t len;
    const char* err;  // nullptr: written
  } cases[] = {
      {16383996, nullptr},
      {16383997, "short write"},
      {16777216, "short write"},
      {16777217, "too large bytes"},
  };
  for (const auto& c : cases) {
    RecordingWriter w;
    std::string payload(c.len, 'a');
    auto r = rw::WriteBytes(w, payload);
    if (!c.err) {
      ASSERT_TRUE(r) << c.len;
      EXPECT_EQ(w.sizes.size(), 1000u);
      EXPECT_EQ(w.data.size(), c.len + 4);
    } else {
      ASSERT_FALSE(r) << c.len;
      EXPECT_EQ(r.error().msg, c.err);
      EXPECT_TRUE(w.sizes.empty()) << c.len;
    }
  }
  // Reading: the announced length equal to the limit is accepted, one more is refused.
  std::string frame = rw::Uint32ToBytes(16777216) + std::string(16777216, 'b');
  rw::BufferReader r1(frame);
  auto got = rw::ReadBytesAlt(r1);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ((*got)->size(), 16777216u);
  std::string big = rw::Uint32ToBytes(16777217) + std::string(16, 'b');
  rw::BufferReader r2(big);
  auto bad = rw::ReadBytesAlt(r2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "too large bytes");
  EXPECT_TRUE(rw::IsTooLargeBytes(bad.error()));
}

TEST(Frames, BuiltInLimitIsOneMiB) {
  EXPECT_EQ(rw::MAX_BYTES_LENGHT.load(), 1048576u);
  rw::BufferWriter w;
  std::string payload(1048577, 'a');
  auto r = rw::WriteBytes(w, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "too large bytes");
  EXPECT_TRUE(w.data.empty());
  payload.pop_back();
  EXPECT_TRUE(rw::WriteBytes(w, payload));
}

TEST(Frames, OneAllocationOfTheAnnouncedLength) {
  std::string frame = rw::Uint32ToBytes(4096) + std::string(4096, 'z');
  std::vector<size_t> allocs;
  allocs.reserve(16);
  {
    rw::BufferReader r(frame);
    g_allocs = &allocs;
    auto got = rw::ReadBytesAlt(r);
    g_allocs = nullptr;
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)->size(), 4096u);
  }
  EXPECT_EQ(allocs, (std::vector<size_t>{4096}));

  // A peer announcing almost 4 GiB is refused after the 4 length bytes, before any buffer.
  allocs.clear();
  std::string huge = "\xFF\xFF\xFF\xFE" + std::string(8, 'q');
  rw::BufferReader r(huge);
  g_allocs = &allocs;
  auto bad = rw::ReadBytesAlt(r);
  g_allocs = nullptr;
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "too large bytes");
  for (size_t a : allocs) EXPECT_LT(a, 64u);
  // The length was consumed; what follows is left for the owner to discard.
  char rest[8];
  EXPECT_TRUE(rw::ReadFull(r, rest, 8));
}

TEST(FdStream, FramesDeadlinesAndClose) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  rw::FdStream a(sv[0]), b(sv[1]);
  ASSERT_TRUE(rw::WriteString(a, "Apply"));
  auto s = rw::ReadStringAlt(b);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "Apply");

  // A deadline turns a blocked read into a timeout error.
  b.SetReadDeadline(rw::Clock::now() + std::chrono::milliseconds(20));
  char c;
  auto r = b.Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rw::IsTimeout(r.error()));
  b.SetReadDeadline(rw::kNoDeadline);

  // Close from another thread ends a blocked read.
  std::thread t([&] { (void)b.Close(); });  // the read's end is checked
  r = b.Read(&c, 1);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "use of closed network connection");
  // The peer sees the end of the stream.
  r = a.Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsEOF(r.error()));
}

}  // namespace
}  // namespace zorvane::tavlo
