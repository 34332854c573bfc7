/*
 * Pins the MessagePack codec to exact bytes, then feeds it hand-written input in looser or broken
 * forms. Each sample struct lists its members in Fields(), whose order decides the order on the
 * wire. Hex turns encoder output into text to compare, and Unhex turns text into decoder input.
 * The last test puts encoded objects into length-prefixed frames and reads them back in the order
 * written.
 */
#include "common/msgpack_codec.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "tavlo/rw/object.h"

namespace {

using namespace zorvane;
using namespace zorvane::tavlo;
using zorvane::Field;

std::string Hex(std::string_view s) {
  std::string out;
  // Going through unsigned char keeps bytes from 0x80 up at two digits; as a negative number, 0x82
  // would not print as "82".
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  // Testing i + 1 < size leaves out an odd last digit and copes with empty text, where size() - 1
  // would wrap around. "a54" gives the single byte a5.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

struct NameToken {
  std::string Name;
  std::string Token;
  static constexpr auto Fields() {
    return std::make_tuple(Field("Name", "name", &NameToken::Name),
                           Field("Token", "token", &NameToken::Token));
  }
};

struct Base {
  std::string Error;
  static constexpr auto Fields() { return std::make_tuple(Field("Error", "error", &Base::Error)); }
  bool operator==(const Base&) const = default;
};

struct Wide {
  Base Common;
  int8_t Small = 0;
  int64_t Big = 0;
  uint64_t UBig = 0;
  std::optional<int64_t> Maybe;
  zorvane::Bytes Data;
  std::vector<std::string> List;
  static constexpr auto Fields() {
    // kEmbedded puts Error straight among the keys of Wide, which makes seven keys: one inlined
    // and six of its own.
    return std::make_tuple(Field("Common", "common", &Wide::Common, kEmbedded),
                           Field("Small", "small", &Wide::Small),
                           Field("Big", "big", &Wide::Big), Field("UBig", "ubig", &Wide::UBig),
                           Field("Maybe", "maybe", &Wide::Maybe),
                           Field("Data", "data", &Wide::Data), Field("List", "list", &Wide::List));
  }
  bool operator==(const Wide&) const = default;
};

struct Stamped {
  Time At;
  static constexpr auto Fields() { return std::make_tuple(Field("At", "at", &Stamped::At)); }
};

TEST(MsgpackEncode, NameTokenIsTwoKeyMapInDeclarationOrder) {
  auto b = EncodeMsgpack(NameToken{"agent@box1", "tok"});
  ASSERT_TRUE(b);
  // 0x82 is a map of 0x80 + 2 entries, and a string shorter than 32 bytes starts with 0xa0 +
  // length, so the ten characters of agent@box1 give aa.
  EXPECT_EQ(Hex(*b), "82" "a44e616d65" "aa" + Hex("agent@box1") + "a5546f6b656e" "a3" + Hex("tok"));
  // Empty fields are still present.
  EXPECT_EQ(Hex(*EncodeMsgpack(NameToken{})), "82a44e616d65a0a5546f6b656ea0");
}

TEST(MsgpackEncode, FullWidthIntegersEmbeddedFieldsNilAndBin) {
  Wide w;
  w.Common.Error = "x";
  w.Small = 1;
  w.Big = 2;
  w.UBig = 3;
  w.Data = {0x01, 0x02};
  auto b = EncodeMsgpack(w);
  ASSERT_TRUE(b);
  // Integers keep the width of their declared type even when the value would fit one byte: 1 in an
  // int8_t is d0 01, not 01.
  std::string want = "87"                                  // 7 keys: Error inlined, no "Common"
                     "a54572726f72" "a178"                 // "Error": "x"
                     "a5536d616c6c" "d001"                 // "Small": int8 1
                     "a3426967" "d30000000000000002"       // "Big": int64 2
                     "a455426967" "cf0000000000000003"     // "UBig": uint64 3
                     "a54d61796265" "c0"                   // "Maybe": nil
                     "a444617461" "c4020102"               // "Data": bin
                     "a44c697374" "90";                    // "List": empty array
  EXPECT_EQ(Hex(*b), want);

  // An unset Maybe and an empty List were covered above; these values take the other branch of
  // both through a round trip.
  w.Maybe = -1;
  w.List = {"a"};
  auto back = DecodeMsgpack<Wide>(*EncodeMsgpack(w));
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, w);
}

TEST(MsgpackEncode, TimestampForms) {
  struct Case {
    int64_t sec;
    int32_t nsec;
    std::string hex;
  };
  // The form follows the value. Whole seconds that fit 32 bits take d6. With nanoseconds, d7 packs
  // nsec << 34 | sec, so 5 becomes 0x14 in the upper half. The zero time is negative and needs c7
  // with a signed 64-bit second count. The literals are cut in mid-byte and make sense only when
  // joined.
  const Case cases[] = {
      {1700000000, 0, "81a2417" "4d6ff6553f100"},                        // 4-byte form
      {1700000000, 5, "81a2417" "4d7ff" "0000001465" "53f100"},          // 8-byte form
      {Time::kZeroUnix, 0, "81a2417" "4c70cff" "00000000" "fffffff1886e0900"},  // 12-byte form
  };
  for (const auto& c : cases) {
    Stamped s{Time::FromUnix(c.sec, c.nsec)};
    auto b = EncodeMsgpack(s);
    ASSERT_TRUE(b);
    EXPECT_EQ(Hex(*b), c.hex) << c.sec;
    auto back = DecodeMsgpack<Stamped>(*b);
    ASSERT_TRUE(back) << back.error().msg;
    EXPECT_TRUE(back->At.SameInstant(s.At)) << c.sec;
  }
}

TEST(MsgpackDecode, LenientForms) {
  // Narrow integers, unknown keys skipped, nil as zero, exact key case.
  std::string m = Unhex("84" "a3426967" "05" "a3785858" "a3616161" "a54572726f72" "c0"
                        "a3626967" "07");
  // "big" comes last with 7, so a match that ignored case would overwrite the 5 taken from "Big".
  auto w = DecodeMsgpack<Wide>(m);
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(w->Big, 5);  // "big" (lower case) does not match "Big"
  EXPECT_EQ(w->Common.Error, "");

  // Array in field order (embedded fields in place).
  auto a = DecodeMsgpack<Wide>(Unhex("93" "a165" "ff" "cd0100"));
  // Three elements for seven fields are accepted: a165 is "e", ff is -1 and cd0100 is 256.
  ASSERT_TRUE(a) << a.error().msg;
  EXPECT_EQ(a->Common.Error, "e");
  EXPECT_EQ(a->Small, -1);
  EXPECT_EQ(a->Big, 256);

  // A value that does not fit the member is an error, not a silent truncation.
  EXPECT_FALSE(DecodeMsgpack<Wide>(Unhex("81" "a5536d616c6c" "cd0100")));
  EXPECT_FALSE(DecodeMsgpack<Wide>(Unhex("81" "a455426967" "ff")));
  // Truncated and empty input.
  EXPECT_EQ(DecodeMsgpack<NameToken>(Unhex("82a44e616d")).error().msg, "unexpected EOF");
  // Input that stops inside a value, here after three of four key letters, gives a different error
  // from input with no bytes at all.
  EXPECT_EQ(DecodeMsgpack<NameToken>("").error().msg, "EOF");
  // A container that claims more entries than there are bytes is refused without allocating.
  EXPECT_FALSE(DecodeMsgpack<Wide>(Unhex("dfffffffff")));
  EXPECT_FALSE(DecodeMsgpack<std::vector<std::string>>(Unhex("ddfffffff0")));
}

TEST(MsgpackRecords, ConfigRecordsRoundTrip) {
  config::DeviceConfig dc;
  dc.ID = "box1";
  dc.DesiredVersion = {"1.2.3", "http://x"};
  dc.Extras = {{"k", "v"}};
  config::NodeLevelConfig n;
  n.InlineConfig.Name = "c1";
  n.InlineConfig.RunAt = {"@boot", "10s"};
  n.InlineConfig.Timeout = 5000000000;
  n.Overrides = {{"a", "b"}};
  dc.ConfigBundle.push_back(n);
  dc.Extensions.ExecutableExtensions.push_back({"ext", {0, 1, 2}});
  dc.Tags = {{"k", "v"}};
  dc.Online = -1;
  // The LL suffix is needed, as shifting a 32-bit int by 40 is undefined. Like the timeout above,
  // the value shows that more than 32 bits survive.
  dc.ServerID = 1LL << 40;
  auto b = EncodeMsgpack(dc);
  ASSERT_TRUE(b);
  auto back = DecodeMsgpack<config::DeviceConfig>(*b);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(*back, dc);

  auto sm = EncodeMsgpack(StringMap{{"os", "linux"}});
  EXPECT_EQ(Hex(*sm), "81a26f73a56c696e7578");
}

TEST(ObjectFrames, WriteAndRead) {
  rw::BufferWriter w;
  ASSERT_TRUE(rw::WriteMsgpackObject(w, NameToken{"n", "t"}));
  ASSERT_TRUE(rw::WriteObject(w, StringMap{{"a", "b"}}));
  auto first = *EncodeMsgpack(NameToken{"n", "t"});
  // The prefix is the payload length as four big-endian bytes: 16 bytes here, so 00000010.
  EXPECT_EQ(Hex(w.data.substr(0, 4)), fmt::format("{:08x}", first.size()));

  rw::BufferReader r(w.data);
  NameToken nt;
  ASSERT_TRUE(rw::ReadMsgpackObject(r, nt));
  EXPECT_EQ(nt.Name, "n");
  EXPECT_EQ(nt.Token, "t");
  StringMap m;
  ASSERT_TRUE(rw::ReadMsgpackObject(r, m));
  EXPECT_EQ(m.at("a"), "b");
  EXPECT_FALSE(rw::ReadMsgpackObject(r, m));  // end of stream

  // "No value" and empty frames do not decode.
  rw::BufferReader nv(Unhex("ffffffff00000000"));
  EXPECT_FALSE(rw::ReadMsgpackObject(nv, nt));
  EXPECT_FALSE(rw::ReadMsgpackObject(nv, nt));
}

}  // namespace
