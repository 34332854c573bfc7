// Records encoded here are decoded by the Go reference MessagePack library and the other way
// round; the Go peer also re-encodes what it decoded, which must give our bytes exactly.
#include <gtest/gtest.h>

#include "config/config.h"
#include "support/testutil.h"
#include "common/msgpack_codec.h"

namespace {

using namespace zorvane;
using zorvane::Field;

struct Base {
  std::string Error;
  static constexpr auto Fields() { return std::make_tuple(Field("Error", "error", &Base::Error)); }
};

// Puts a spread of value kinds in one record: an embedded struct, the smallest and widest
// integers, an optional, raw bytes, a list, a time, a map and nested records. A member takes part
// in encoding only through its entry in Fields().
struct Wide {
  Base Common;
  int8_t Small = 0;
  int64_t Big = 0;
  uint64_t UBig = 0;
  std::optional<int64_t> Maybe;
  Bytes Data;
  std::vector<std::string> List;
  Time At;
  StringMap Extras;
  std::vector<config::Tag> Tags;
  bool Flag = false;
  static constexpr auto Fields() {
    // kEmbedded marks Common as a part of this record rather than an ordinary field; the tests
    // then look for its Error value under the plain key "Error".
    return std::make_tuple(Field("Common", "", &Wide::Common, kEmbedded),
                           Field("Small", "", &Wide::Small), Field("Big", "", &Wide::Big),
                           Field("UBig", "", &Wide::UBig), Field("Maybe", "", &Wide::Maybe),
                           Field("Data", "", &Wide::Data), Field("List", "", &Wide::List),
                           Field("At", "", &Wide::At), Field("Extras", "", &Wide::Extras),
                           Field("Tags", "", &Wide::Tags), Field("Flag", "", &Wide::Flag));
  }
};

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Takes two digits at a time, so "dead" gives the bytes 0xde and 0xad. A lone last digit is
// dropped, and a pair that does not start with a hex digit makes stoi throw.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Splits at the first '=' only, so a value may hold more of them: "Error=a=b" gives "a=b" under
// "Error". Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> Lines(const std::string& text) {
  std::map<std::string, std::string> m;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    auto eq = l.find('=');
    if (eq != std::string::npos) m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

TEST(MsgpackInterop, GoDecodesOurRecordsAndEncodesThemIdentically) {
  struct Case {
    const char* name;
    Wide w;
  };
  Wide full;
  full.Common.Error = "failed to register device: x";
  // The lowest int8, the highest int64 and the highest uint64: a wrong width or sign on either
  // side would change the printed number.
  full.Small = -128;
  full.Big = 9223372036854775807LL;
  full.UBig = 18446744073709551615ULL;
  // Present but zero, which must come back as "0" and not as "nil"; the empty case covers the
  // absent value.
  full.Maybe = 0;
  full.Data = {0xde, 0xad};
  full.List = {"x", "", "z"};
  full.At = Time::FromUnix(1700000000, 5);
  full.Extras = {{"only", "one"}};  // one entry: Go's re-encoding keeps the same order
  full.Tags = {{"k", "v"}};
  full.Flag = true;
  Wide far = full;
  far.At = Time::FromUnix(17179869184, 999999999);  // beyond 34 bits: 12-byte form
  const Case cases[] = {{"empty", Wide{}}, {"full", full}, {"far", far}};

  for (const auto& c : cases) {
    auto enc = EncodeMsgpack(c.w);
    ASSERT_TRUE(enc);
    auto r = zvtest::Run({ZV_MSGPACK_PEER, "decode"}, {}, 60, Hex(*enc));
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto got = Lines(r.out);
    // Equal text here means that both encoders chose the same form for each value, not merely that
    // the record could be read.
    EXPECT_EQ(got["reencoded"], Hex(*enc)) << c.name;
    EXPECT_EQ(got["Error"], c.w.Common.Error);
    EXPECT_EQ(got["Small"], std::to_string(c.w.Small));
    EXPECT_EQ(got["Big"], std::to_string(c.w.Big));
    EXPECT_EQ(got["UBig"], std::to_string(c.w.UBig));
    EXPECT_EQ(got["Maybe"], c.w.Maybe ? std::to_string(*c.w.Maybe) : "nil");
    EXPECT_EQ(got["At"], std::to_string(c.w.At.UnixNano())) << c.name;
    EXPECT_EQ(got["Flag"], c.w.Flag ? "true" : "false");
  }
  // These members are checked for the full record alone, as their printed form is not a plain
  // number or string. The list is joined with commas, so its empty middle element shows as "x,,z".
  auto r = zvtest::Run({ZV_MSGPACK_PEER, "decode"}, {}, 60, Hex(*EncodeMsgpack(full)));
  auto got = Lines(r.out);
  EXPECT_EQ(got["Data"], "dead");
  EXPECT_EQ(got["List"], "x,,z");
  EXPECT_EQ(got["Extras.only"], "one");
  EXPECT_EQ(got["Tag"], "k:v");
}

TEST(MsgpackInterop, WeDecodeGoMapsAndArrays) {
  auto r = zvtest::Run({ZV_MSGPACK_PEER, "encode"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = Lines(r.out);
  for (const char* form : {"map", "array"}) {
    // Indexing the map with a missing key gives an empty string, so this stops the test before it
    // would decode nothing.
    ASSERT_FALSE(got[form].empty()) << form;
    auto w = DecodeMsgpack<Wide>(Unhex(got[form]));
    ASSERT_TRUE(w) << form << ": " << w.error().msg;
    EXPECT_EQ(w->Common.Error, "remote error: boom") << form;
    EXPECT_EQ(w->Small, -3);
    // This is -1099511627776, which does not fit in 32 bits.
    EXPECT_EQ(w->Big, -(1LL << 40));
    EXPECT_EQ(w->UBig, 18446744073709551615ULL);
    ASSERT_TRUE(w->Maybe);
    EXPECT_EQ(*w->Maybe, -7);
    EXPECT_EQ(w->Data, (Bytes{0, 1, 254, 255}));
    EXPECT_EQ(w->List, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(w->At.SameInstant(Time::FromUnix(1700000000, 123456789)));
    EXPECT_EQ(w->Extras, (StringMap{{"k1", "v1"}, {"k2", "v2"}}));
    ASSERT_EQ(w->Tags.size(), 1u);
    EXPECT_EQ(w->Tags[0].Key, "env");
    EXPECT_EQ(w->Tags[0].Value, "prod");
    EXPECT_TRUE(w->Flag);
  }
}

}  // namespace
