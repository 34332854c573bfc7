/*
 * Checks how configuration records read their settings from a script's header comments, how run
 * directives are interpreted and how extras from several sources are layered. Header text goes
 * through kvFromHeaders and FromByte, and FromScriptFile does the same for a file on disk; the
 * resulting RunAt list then answers when to run. The merge tests follow a key from the device
 * through the single config to its overrides, with the more specific source winning. Tables drive
 * the parsing rules, and SCOPED_TRACE names the failing row.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "support/testutil.h"

using namespace zorvane;
using namespace zorvane::config;

namespace {

struct HeaderCase {
  const char* name;
  std::string script;
  // The pairs kvFromHeaders must return. The map is empty when no valid fence closes the header,
  // even if good header lines stand above.
  std::map<std::string, std::string> kv;
  bool uninstall;
  bool runif;
  const char* from_byte_error;  // nullptr: FromByte succeeds
  // This and the timeout are compared only when FromByte succeeds, so rows that expect an error
  // leave them empty.
  std::vector<std::string> run_at;
  std::optional<int64_t> timeout;
};

// The line that ends the header: a hash, a blank and 16 dashes. Lines below it are script body,
// even when they look like "# not: header".
const std::string kFence = "# ----------------\n";

}  // namespace

// A header line is one or more hashes, blanks, a key, then a colon followed by a blank. Keys and
// values are not trimmed: "runAt " is a different key from "runAt", and "uninstall, runif" yields
// " runif", which does not count as runif. Lines end at \n alone, so a carriage return becomes
// part of the value and makes the timeout "10m\r" fail.
TEST(ScriptHeader, Table) {
  const HeaderCase cases[] = {
      {"no fence", "#  runAt: @boot\n#  apis: uninstall,runif\necho hi\n", {}, false, false,
       "missing head lines", {}, {}},
      {"fence first", kFence + "#  apis: uninstall\n#  runAt: @boot\n", {}, false, false,
       "missing head lines", {}, {}},
      {"longer fence", "#  apis: uninstall,runif\n# ----------------------------\necho\n",
       {{"apis", "uninstall,runif"}}, true, true, nullptr, {}, {}},
      {"fence without blank", "#  apis: runif\n#----------------\n", {}, false, false,
       "missing head lines", {}, {}},
      {"many hashes", "##   apis: runif\n" + kFence, {{"apis", "runif"}}, false, true, nullptr, {}, {}},
      {"no blank after colon", "# apis:runif\n" + kFence, {}, false, false, "missing head lines", {}, {}},
      {"blank in list", "#  apis: uninstall, runif\n" + kFence, {{"apis", "uninstall, runif"}}, true,
       false, nullptr, {}, {}},
      {"empty runAt", "#  runAt: \n" + kFence, {{"runAt", ""}}, false, false, nullptr, {""}, {}},
      {"typical",
       "#!/bin/bash\n#  runAt: @boot,1h\n#  timeout: 10m\n# runAt : x\n# plain comment\n" + kFence +
           "echo body\n# not: header\n",
       {{"runAt", "@boot,1h"}, {"timeout", "10m"}, {"runAt ", "x"}}, false, false,
       nullptr, {"@boot", "1h"}, 10 * kMinute},
      {"later key wins", "#  runAt: a\n#  runAt: b\n" + kFence, {{"runAt", "b"}}, false, false, nullptr,
       {"b"}, {}},
      {"value keeps colons", "#  k: a: b\n" + kFence, {{"k", "a: b"}}, false, false, nullptr, {}, {}},
      {"bad timeout", "#  timeout: 10x\n" + kFence, {{"timeout", "10x"}}, false, false,
       R"(time: unknown unit "x" in duration "10x")", {}, {}},
      {"carriage return stays", "#  timeout: 10m\r\n# ----------------\r\n", {{"timeout", "10m\r"}},
       false, false, R"(time: unknown unit "m\x0d" in duration "10m\x0d")", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kvFromHeaders(c.script), c.kv);

    // Only Scripts is set, without FromByte, so both capability answers must come from the script
    // text itself.
    Config cfg;
    cfg.Scripts = c.script;
    EXPECT_EQ(cfg.SupportsUninstall(), c.uninstall);
    EXPECT_EQ(cfg.SupportRunIF(), c.runif);

    // Name and version are filled beforehand to show that loading a script leaves them alone.
    Config fresh;
    fresh.Name = "n";
    fresh.Version = "v";
    auto r = fresh.FromByte(c.script);
    if (c.from_byte_error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().msg, c.from_byte_error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    EXPECT_EQ(fresh.Scripts, c.script);
    EXPECT_EQ(std::vector<std::string>(fresh.RunAt.begin(), fresh.RunAt.end()), c.run_at);
    EXPECT_EQ(fresh.Timeout, c.timeout);
    EXPECT_EQ(fresh.Name, "n");
    EXPECT_EQ(fresh.Version, "v");
  }
}

// Entries from the header are added behind those already there, so loading twice into one record
// would repeat them. In the second half the runAt line is good and the timeout after it is bad;
// since RunAt still holds just "keep", nothing may be stored before the whole header has parsed.
TEST(ScriptHeader, FromByteAppendsRunAtAndFailureLeavesRecord) {
  Config c;
  c.RunAt = {"x"};
  ASSERT_TRUE(c.FromByte("#  runAt: @boot,5m\n" + kFence).has_value());
  EXPECT_EQ(c.RunAt, (RunAt{"x", "@boot", "5m"}));

  Config d;
  d.RunAt = {"keep"};
  EXPECT_FALSE(d.FromByte("#  runAt: @boot\n#  timeout: soon\n" + kFence).has_value());
  EXPECT_EQ(d.RunAt, (RunAt{"keep"}));
  EXPECT_TRUE(d.Scripts.empty());
}

TEST(ScriptHeader, FromScriptFile) {
  zvtest::TempDir dir;
  const std::string path = dir / "net.sh";
  const std::string text = "#  runAt: 30m\n#  timeout: 1m30s\n#  apis: uninstall\n" + kFence + "exit 0\n";
  zvtest::WriteFile(path, text);
  Config c;
  ASSERT_TRUE(c.FromScriptFile(path).has_value());
  EXPECT_EQ(c.Scripts, text);
  EXPECT_EQ(c.Timeout, 90 * kSecond);
  EXPECT_EQ(c.RunAt.Interval(), 30 * kMinute);
  EXPECT_TRUE(c.SupportsUninstall());

  // The message carries the path and the system's text, while IsNotExist lets a caller recognise a
  // missing file without comparing strings.
  auto missing = c.FromScriptFile(dir / "nope.sh");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().msg, "open " + (dir / "nope.sh") + ": no such file or directory");
  EXPECT_TRUE(missing.error().IsNotExist());
}

TEST(RunAtDirectives, Table) {
  struct Case {
    RunAt run_at;
    bool boot;
    std::vector<std::string> extras;
    // The first entry that parses as a duration decides, so "30m" before "1h" gives 30 minutes and
    // "abc" is passed over. Results below 5 s are raised to 5 s, which also covers "0" and "-1h".
    // Without a duration there is no interval.
    std::optional<int64_t> interval;
  } cases[] = {
      {{"@boot", "@extras.region", "30m", "1h"}, true, {"region"}, 30 * kMinute},
      {{"1s"}, false, {}, 5 * kSecond},
      {{"0"}, false, {}, 5 * kSecond},
      {{"-1h"}, false, {}, 5 * kSecond},
      {{"abc"}, false, {}, std::nullopt},
      {{"abc", "", "2h", "1m"}, false, {}, 2 * kHour},
      {{"@extras.status", "@extras.", "@extra.x"}, false, {"status", ""}, std::nullopt},
      {{"@boot ", "@Boot"}, false, {}, std::nullopt},
      {{}, false, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(static_cast<const std::vector<std::string>&>(c.run_at)));
    EXPECT_EQ(c.run_at.OnBoot(), c.boot);
    // Names come back in list order, and "@extras." gives an empty name instead of being dropped.
    EXPECT_EQ(c.run_at.OnExtrasChanged(), c.extras);
    EXPECT_EQ(c.run_at.Interval(), c.interval);
  }
}

TEST(ConfigRecord, NamesTimeoutsAndEquality) {
  Config c;
  c.Name = "net";
  c.Version = "3";
  EXPECT_EQ(c.Fullname(), "net_3");
  c.Version = "";
  EXPECT_EQ(c.Fullname(), "net_");
  // An absent timeout falls back to 300 * 10^9 ns, five minutes. An explicit 0 is returned as it
  // is, so the two must stay distinguishable.
  EXPECT_EQ(c.GetTimeout(), 300000000000);
  c.Timeout = 0;
  EXPECT_EQ(c.GetTimeout(), 0);

  Config a;
  a.Extras = {{"k", "v"}};
  Config b = a.DeepCopy();
  EXPECT_TRUE(a.Equal(b));
  b.Extras["k"] = "w";
  EXPECT_EQ(a.Extras.at("k"), "v");  // the copy owns its map
  EXPECT_FALSE(a.Equal(b));
  Config t = a;
  t.Timeout = 0;
  EXPECT_FALSE(a.Equal(t));  // absent equals only absent
}

TEST(Extras, DeviceConfigAndOverridesMerge) {
  DeviceConfig dc;
  dc.Extras = {{"a", "1"}, {"b", "2"}};
  NodeLevelConfig e;
  e.InlineConfig.Name = "x";
  e.InlineConfig.Extras = {{"b", "3"}};
  e.Overrides = {{"a", "4"}};
  NodeLevelConfig bare;  // no extras map of its own
  bare.InlineConfig.Name = "y";
  dc.ConfigBundle = {e, bare};

  // Device extras fill only the keys a config lacks: a becomes "1", but b keeps its own "3". The
  // per-config MergeExtras then lays the overrides on top and returns the result, turning a into
  // "4".
  dc.MergeExtras();
  EXPECT_EQ(dc.ConfigBundle[0].InlineConfig.Extras, (StringMap{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(dc.ConfigBundle[0].MergeExtras(), (StringMap{{"a", "4"}, {"b", "3"}}));
  EXPECT_EQ(dc.ConfigBundle[1].MergeExtras(), (StringMap{{"a", "1"}, {"b", "2"}}));
  // Overrides are not written into the config by the device merge.
  EXPECT_EQ(dc.ConfigBundle[0].Overrides, (StringMap{{"a", "4"}}));

  DeviceConfig none;
  // The bundle above took a copy of e, so e still has its original extras here.
  none.ConfigBundle = {e};
  none.MergeExtras();
  EXPECT_EQ(none.ConfigBundle[0].InlineConfig.Extras, (StringMap{{"b", "3"}}));
}

TEST(Extras, CloneLayersSources) {
  NodeLevelConfig e;
  e.InlineConfig.Extras = {{"a", "1"}, {"b", "1"}, {"c", "1"}};
  e.Overrides = {{"b", "2"}, {"c", "2"}};
  // Later layers win: a comes from the config, b from the overrides, and c and d from the
  // argument.
  NodeLevelConfig c = e.Clone({{"c", "3"}, {"d", "3"}});
  EXPECT_EQ(c.InlineConfig.Extras, (StringMap{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "3"}}));
  EXPECT_EQ(c.Overrides, e.Overrides);
  EXPECT_EQ(e.InlineConfig.Extras.at("c"), "1");  // source untouched
  EXPECT_EQ(e.Clone().InlineConfig.Extras, (StringMap{{"a", "1"}, {"b", "2"}, {"c", "2"}}));
  EXPECT_FALSE(c.Equal(e));
}

TEST(Bundle, EqualsIsOrderSensitive) {
  NodeLevelConfig a, b;
  a.InlineConfig.Name = "a";
  b.InlineConfig.Name = "b";
  ConfigBundle x{a, b}, y{b, a}, z{a, b};
  EXPECT_TRUE(x.Equals(z));
  EXPECT_FALSE(x.Equals(y));
  EXPECT_FALSE(x.Equals(ConfigBundle{a}));
  // Same configs in the same order, yet unequal: overrides take part in the comparison too.
  z[1].Overrides["k"] = "v";
  EXPECT_FALSE(x.Equals(z));
}

TEST(StringForms, TagAndServer) {
  EXPECT_EQ((Tag{"zone", "eu"}).String(), "zone=eu");
  EXPECT_EQ((Server{7, "10.0.0.1", 7070}).String(), "7:10.0.0.1:7070");
  // never
  EXPECT_EQ((Server{-1, "", 0}).String(), "-1::0");
}
