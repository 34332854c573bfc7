/*
 * Checks the JSON and YAML text forms of the configuration records, in both directions, and the
 * wording of decode errors and of Difference. FullDeviceConfig builds one demanding record; the
 * JSON and the YAML round trip each encode it, decode the text and compare the result with the
 * original by ==. Other tests pin exact text, because a round trip alone would miss a renamed key
 * or a changed escape that encoder and decoder share. The tests hold no common state, so they can
 * run in any order.
 */
#include <string>

#include <gtest/gtest.h>

#include "common/codec.h"
#include "config/config.h"

using namespace zorvane;
using namespace zorvane::config;

namespace {

// Every field set, with values that trip naive encoders: strings that read as numbers or
// booleans, multi-line text with ": ", leading blanks, binary bytes, negative and wide ints.
DeviceConfig FullDeviceConfig() {
  DeviceConfig d;
  d.ID = "box-001";
  d.DesiredVersion = {"1.2.3-20240101000000", "https://dl.example/agent?v=1&x=<2>"};
  d.Class = "gateway";
  d.Vendor = "acme";
  d.Extras = {{"region", "eu"}, {"count", "3"}, {"flag", "true"}, {"empty", ""}, {"yes", "no"}};
  NodeLevelConfig n;
  n.Overrides = {{"region", "us"}, {"1", "null"}};
  n.InlineConfig.Name = "net";
  n.InlineConfig.Version = "3";
  // The trailing empty entry has to survive as a list element of its own; a codec that dropped
  // blank entries would fail the comparison.
  n.InlineConfig.RunAt = {"@boot", "@extras.region", "10m", ""};
  n.InlineConfig.Timeout = 90 * kSecond;
  n.InlineConfig.Extras = {{"mode", " spaced "}, {"path", "/a: b"}};
  n.InlineConfig.Scripts =
      "#!/bin/bash\n#  runAt: @boot\n# ----------------\necho \"hi: there\" 'x'\n\ttab\n\n";
  // The second entry leaves timeout, extras, scripts and overrides unset, so one record covers
  // both the filled and the absent form of these fields.
  NodeLevelConfig m;
  m.InlineConfig.Name = "bare";
  m.InlineConfig.Version = "1.0";
  d.ConfigBundle = {n, m};
  // The second extension has no bytes at all, which must come back as an empty value with its name
  // kept.
  d.Extensions.ExecutableExtensions = {{"tool", {0x00, 0xff, 0x10, 'a', '\n'}}, {"empty", {}}};
  d.Tags = {{"zone", "eu"}, {"k", "123"}};
  d.Online = -3;
  // This is 2^53 + 1, the first positive integer a double cannot hold. A codec that passes numbers
  // through floating point would return 9007199254740992.
  d.ServerID = 9007199254740993;
  // A plain ~ is null in YAML and 0x1f reads as a number, so both need quoting, the first even as
  // a key.
  d.Metadata = {{"note", "line1\nline2"}, {"~", "1.5"}, {"num", "0x1f"}};
  return d;
}

}  // namespace

TEST(Json, DeviceConfigRoundTrip) {
  const DeviceConfig d = FullDeviceConfig();
  const std::string text = EncodeJSON(d);
  auto back = DecodeJSON<DeviceConfig>(text);
  ASSERT_TRUE(back.has_value()) << back.error().msg;
  EXPECT_EQ(*back, d) << text;

  // Keys follow the table; the inner config is a nested "InlineConfig" object.
  Json j = ToJson(d);
  // The order of items() matters here: "desiredVersion" comes before "class", so a Json type that
  // sorted its keys would fail the check.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "desiredVersion", "class", "vendor", "extras",
                                            "configBundle", "extensions", "tags", "online",
                                            "serverID", "metadata"}));
  // Timeouts travel as whole nanoseconds: 90 s is 90 * 10^9.
  EXPECT_EQ(j["configBundle"][0]["InlineConfig"]["timeout"], 90000000000);
  EXPECT_EQ(j["configBundle"][0]["InlineConfig"]["name"], "net");
  // The bytes 00 ff 10 give "AP8Q", and the remaining two, 61 0a, give "YQo=" with one pad
  // character.
  EXPECT_EQ(j["extensions"]["executableExtensions"][0]["bytes"], "AP8QYQo=");
  EXPECT_EQ(j["tags"][0], (Json{{"Key", "zone"}, {"Value", "eu"}}));
}

// An absent timeout and empty extras are left out of a config, while an empty runAt and empty
// scripts are still written, as [] and "". Leaving them out as well would change the exact text
// compared here.
TEST(Json, OmissionRules) {
  Config c;
  c.Name = "a";
  c.Version = "1";
  EXPECT_EQ(EncodeJSON(c), R"({"name":"a","version":"1","runAt":[],"scripts":""})");
  c.Timeout = 0;  // present, even though zero
  c.Extras = {{"k", "v"}};
  EXPECT_EQ(EncodeJSON(c),
            R"({"name":"a","version":"1","runAt":[],"timeout":0,"extras":{"k":"v"},"scripts":""})");

  DeviceConfig d;
  Json j = ToJson(d);
  EXPECT_EQ(j["extensions"], Json::object());
  EXPECT_TRUE(j.contains("extras"));  // only the config's extras are left out when empty
  EXPECT_EQ(j["online"], 0);
}

// Pins the text byte for byte: fraction digits lose their trailing zeros (120000000 ns prints as
// .12), a zero offset prints as Z, and "expired" appears once it is true but is missing while
// false.
TEST(Json, ConfigResultExactText) {
  ConfigResult r;
  r.Name = "net";
  r.Time = Time::FromUnix(1700000000, 120000000, 8 * 3600);
  r.Version = "3";
  r.Type = "success";
  r.Reason = "ok <done> & fine";
  EXPECT_EQ(EncodeJSON(r),
            R"({"name":"net","time":"2023-11-15T06:13:20.12+08:00","version":"3",)"
            R"("type":"success","reason":"ok \u003cdone\u003e \u0026 fine"})");
  r.Expired = true;
  r.Time = Time::FromUnix(1700000000, 0, 0);
  r.Reason = "";
  EXPECT_EQ(EncodeJSON(r),
            R"({"name":"net","time":"2023-11-14T22:13:20Z","version":"3","type":"success",)"
            R"("reason":"","expired":true})");
  auto back = DecodeJSON<ConfigResult>(EncodeJSON(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

// Text from outside (serial numbers, script output) may hold any bytes: each byte that is
// not part of a UTF-8 character becomes one U+FFFD, keys included, and nothing throws.
TEST(Json, BytesThatAreNotUtf8BecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"vdbox\xFF\xFF", "vdbox" + r + r},          // vendor storage filler
      {"caf\xE9", "caf" + r},                       // Latin-1
      {"a\xE2\x82" "b", "a" + r + r + "b"},         // a character cut short
      {"\xF0\x9F\x98", r + r + r},                 // cut short at the end
      {"\xC0\xAF\xED\xA0\x80", r + r + r + r + r},  // overlong, surrogate
      {"ok \xC3\xA9 \xF0\x9F\x98\x80", "ok \xC3\xA9 \xF0\x9F\x98\x80"},
  };
  // Each input is used as a value, as a key and as an array element, so one expected text covers
  // the three places where a string is written.
  for (const auto& c : cases) {
    Json j = Json::object();
    j["v"] = c.in;
    j[c.in] = Json::array({c.in, 1});
    const std::string want = R"({"v":")" + c.want + R"(",")" + c.want + R"(":[")" + c.want + R"(",1]})";
    // Both writers must agree here because no input holds <, > or &. The check after the loop
    // shows where they differ.
    EXPECT_EQ(DumpJsonUnescaped(j), want) << c.in;
    EXPECT_EQ(DumpJson(j), want) << c.in;
  }
  Json j = Json::object();
  j["reason"] = "<\xFF>";
  EXPECT_EQ(DumpJson(j), R"({"reason":"\u003c)" + r + R"(\u003e"})");
  EXPECT_EQ(DumpJsonUnescaped(j), R"({"reason":"<)" + r + R"(>"})");
}

// Keys match without regard to case, unknown keys are skipped whatever they contain, and null
// leaves a field as it was in a fresh record: no timeout, empty extras.
TEST(Json, DecodingIsTolerantWhereThePeersAre) {
  auto c = DecodeJSON<Config>(
      R"({"NAME":"n","Version":"v","runat":["@boot"],"timeout":null,"unknown":{"x":[1]},)"
      R"("extras":null,"scripts":"s"})");
  ASSERT_TRUE(c.has_value()) << c.error().msg;
  EXPECT_EQ(c->Name, "n");
  EXPECT_EQ(c->Version, "v");
  EXPECT_EQ(c->RunAt, (RunAt{"@boot"}));
  EXPECT_FALSE(c->Timeout.has_value());
  EXPECT_TRUE(c->Extras.empty());
  EXPECT_EQ(c->Scripts, "s");
  // An exact key wins over a case-folded one.
  auto v = DecodeJSON<DeviceVersion>(R"({"VERSION":"upper","version":"exact"})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Version, "exact");
}

// A decode error names the path to the bad value, including the list index, as in
// configBundle[0].InlineConfig.timeout. Numbers are neither rounded nor wrapped: 1.5 is refused
// for serverID, and so is 2^64 - 1, which is beyond a signed 64-bit integer.
TEST(Json, DecodeErrors) {
  struct Case {
    const char* text;
    const char* want_substr;
  } cases[] = {
      {R"({"id": )", "invalid JSON"},
      {R"([1,2])", "cannot unmarshal array"},
      {R"({"online": 300})", "out of range for field online"},
      {R"({"serverID": 1.5})", "cannot unmarshal number into field serverID"},
      {R"({"serverID": 18446744073709551615})", "out of range for field serverID"},
      {R"({"configBundle":[{"InlineConfig":{"timeout":"10m"}}]})",
       "field configBundle[0].InlineConfig.timeout of type integer"},
      {R"({"extensions":{"executableExtensions":[{"bytes":"!!"}]}})", "illegal base64 data"},
      {R"({"extras":{"a":1}})", "field extras.a of type string"},
      {R"({"tags":{"Key":"a"}})", "field tags of type array"},
  };
  for (const auto& c : cases) {
    auto r = DecodeJSON<DeviceConfig>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().msg.find(c.want_substr), std::string::npos) << r.error().msg;
  }
  // The loop decodes DeviceConfig, so the time field of ConfigResult needs a call of its own.
  auto t = DecodeJSON<ConfigResult>(R"({"time":"yesterday"})");
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().msg.find("time"), std::string::npos);
}

TEST(Yaml, DeviceConfigRoundTripWithSortedKeys) {
  const DeviceConfig d = FullDeviceConfig();
  const std::string yaml = EncodeYAML(d);
  auto back = DecodeYAML<DeviceConfig>(yaml);
  ASSERT_TRUE(back.has_value()) << back.error().msg << "\n" << yaml;
  EXPECT_EQ(*back, d) << yaml;

  // Top-level keys in byte order.
  size_t last = 0;
  // The newline in front of each name ties the match to column 0, so the indented "extras" of an
  // inner config is not taken for the top-level one.
  for (const char* k : {"\nclass:", "\nconfigBundle:", "\ndesiredVersion:", "\nextensions:",
                        "\nextras:", "\nid:", "\nmetadata:", "\nonline:", "\nserverID:",
                        "\ntags:", "\nvendor:"}) {
    // A newline is put before the text as well, since otherwise the key on its first line could
    // not match. Each position must be no smaller than the one before it, which proves the order.
    size_t pos = ("\n" + yaml).find(k);
    ASSERT_NE(pos, std::string::npos) << k << "\n" << yaml;
    EXPECT_GE(pos, last) << k;
    last = pos;
  }
  // Strings that look like other types stay strings.
  EXPECT_NE(yaml.find("count: \"3\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("flag: \"true\""), std::string::npos) << yaml;
}

TEST(Yaml, EmptyRecordAndForeignCache) {
  DeviceConfig empty;
  auto back = DecodeYAML<DeviceConfig>(EncodeYAML(empty));
  ASSERT_TRUE(back.has_value()) << back.error().msg;
  EXPECT_EQ(*back, empty);

  // A cache written by another YAML writer: block scalars, single quotes, plain numbers.
  auto d = DecodeYAML<DeviceConfig>(
      "configBundle:\n"
      "- InlineConfig:\n"
      "    name: net\n"
      "    runAt:\n"
      "    - '@boot'\n"
      "    scripts: |\n"
      "      #  runAt: @boot\n"
      "      # ----------------\n"
      "      echo hi\n"
      "    timeout: 600000000000\n"
      "    version: '3'\n"
      "  overrides: {}\n"
      "extensions: {}\n"
      "online: 1\n"
      "serverID: 12\n");
  ASSERT_TRUE(d.has_value()) << d.error().msg;
  // An assertion rather than an expectation, because the next line indexes element 0.
  ASSERT_EQ(d->ConfigBundle.size(), 1u);
  const Config& c = d->ConfigBundle[0].InlineConfig;
  // Inside the block scalar the # lines are text, not YAML comments. The indentation is stripped
  // and one final newline stays.
  EXPECT_EQ(c.Scripts, "#  runAt: @boot\n# ----------------\necho hi\n");
  EXPECT_EQ(c.Timeout, 10 * kMinute);
  EXPECT_EQ(c.Version, "3");
  EXPECT_EQ(d->Online, 1);
  EXPECT_EQ(d->ServerID, 12);

  auto bad = DecodeYAML<DeviceConfig>("id: [unclosed\n");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().msg.find("invalid YAML"), std::string::npos);
  // The top level has to be a mapping; a list is refused although it is valid YAML.
  EXPECT_FALSE(DecodeYAML<DeviceConfig>("- a\n- b\n").has_value());
  EXPECT_FALSE(DecodeYAML<DeviceConfig>("version: 3\nid: 4\n").has_value());  // id must be text
}

TEST(Difference, NamesChangedFields) {
  Config a;
  a.Name = "b";
  a.Version = "1";
  a.Extras = {{"a", "1"}, {"b", "2"}};
  a.Scripts = "echo one\n";
  EXPECT_EQ(Difference(a, a), "");

  Config b = a;
  b.Extras["b"] = "3";
  // For a map only the entries that differ are shown: "a" is equal on both sides and left out.
  EXPECT_EQ(Difference(a, b), "extras: {b: 2} -> {b: 3}");

  b.Extras["c"] = "new value";
  b.Timeout = 10 * kMinute;
  b.RunAt = {"@boot", "1h"};
  b.Scripts = "echo two\n";
  b.Version = "";
  EXPECT_EQ(Difference(a, b),
            "version: 1 -> \"\"; runAt: [] -> [@boot, 1h]; timeout: <none> -> 10m0s; "
            "extras: {b: 2} -> {b: 3, c: \"new value\"}; scripts: changed (9 -> 9 bytes)");

  NodeLevelConfig x, y;
  y.Overrides = {{"k", "v"}};
  y.InlineConfig.Name = "n";
  // Fields of the nested config carry the "InlineConfig." prefix, while overrides belongs to the
  // outer record and has none.
  EXPECT_EQ(Difference(x, y), "overrides: {} -> {k: v}; InlineConfig.name: \"\" -> n");
}
