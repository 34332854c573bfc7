/*
 * Checks the text forms of durations and timestamps: parsing, formatting, exact error messages and
 * the limits of the 64-bit range. Durations are signed nanosecond counts; a Time holds seconds
 * since the Unix epoch, nanoseconds and a zone offset in seconds. Most tests are tables of input
 * and expected result, and several feed formatted text back to the parser, so a change to one side
 * has to be matched on the other. The last test changes the process-wide time zone and puts it
 * back before it checks anything.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "common/duration.h"
#include "common/timeutil.h"

using namespace zorvane;

// Units may come in any order, and each number may have a fraction. Whole parts must stay in
// integers: 2^53 + 1 ns would lose its last digit in a double. The long 0.333...h is a hair under
// 20 minutes, so cutting off the product would give 1199999999999 ns instead of the expected
// 1200000000000. The lowest value is accepted only with its minus sign, as its magnitude is one
// more than INT64_MAX.
TEST(ParseDuration, AcceptedForms) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5 * kSecond},
      {"-5s", -5 * kSecond},
      {"+5s", 5 * kSecond},
      {"0s", 0},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"12\xC2\xB5s", 12 * kMicrosecond},  // micro sign
      {"12\xCE\xBCs", 12 * kMicrosecond},  // Greek mu
      {"13ms", 13 * kMillisecond},
      {"15m", 15 * kMinute},
      {"16h", 16 * kHour},
      {"1.5h", 90 * kMinute},
      {"1.004s", 1004 * kMillisecond},
      {"100.00100s", 100001 * kMillisecond},
      {".5s", 500 * kMillisecond},
      {"5.s", 5 * kSecond},
      {"2h45m", 2 * kHour + 45 * kMinute},
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"0.3333333333333333333h", 20 * kMinute},
      {"9007199254740993ns", (int64_t{1} << 53) + 1},
      {"9223372036854775807ns", INT64_MAX},
      {"9223372036854775.807us", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().msg;
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// Zero may stand without a unit, but "3" may not. A unit name runs up to the next digit or dot, so
// "10m " has the unknown unit "m ". Overflow is also caught in the sum: in
// 9223372036854ms775us808ns each part fits, but together they make 2^63.
TEST(ParseDuration, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"10m ", R"(time: unknown unit "m " in duration "10m ")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"10m\r", R"(time: unknown unit "m\x0d" in duration "10m\x0d")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // The dereference in the message is evaluated only when the assertion fails, which is when a
    // value exists.
    ASSERT_FALSE(d.has_value()) << c.in << " parsed as " << *d;
    EXPECT_EQ(d.error().msg, c.want);
  }
}

// Below one second the largest fitting unit is used, with a fraction: 2200 us is "2.2ms". From one
// minute up the smaller units are written even when zero, as in "5m0s". The INT64_MIN row matters
// because negating that value as a signed integer overflows.
TEST(FormatDuration, GoForms) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500, "1.5\xC2\xB5s"},
      {2200 * kMicrosecond, "2.2ms"},
      {300 * kMillisecond, "300ms"},
      {3217 * kMillisecond, "3.217s"},
      {5 * kMinute, "5m0s"},
      {90 * kMinute, "1h30m0s"},
      {4 * kMinute + 5 * kSecond + kMillisecond, "4m5.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {-2 * kSecond, "-2s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in;
  // Every formatted value reads back as itself.
  for (const auto& c : cases) EXPECT_EQ(ParseDuration(FormatDuration(c.in)).value(), c.in);
}

TEST(Time, FormatRFC3339) {
  const Time t = Time::FromUnix(1700000000, 123450000, 8 * 3600);
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-15T06:13:20.12345+08:00");
  EXPECT_EQ(FormatRFC3339(t), "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 0, 0)), "2023-11-14T22:13:20Z");
  // The offset is 19800 s west, so 22:13:20 UTC becomes 16:43:20 local time. A single nanosecond
  // needs all nine fraction digits.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(1700000000, 1, -(5 * 3600 + 1800))),
            "2023-11-14T16:43:20.000000001-05:30");
  // A default Time is the first instant of year 1, not the Unix epoch, and that is what IsZero
  // tests for.
  EXPECT_EQ(FormatRFC3339Nano(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.IsZero());
  // Before the epoch, across a day boundary.
  EXPECT_EQ(FormatRFC3339Nano(Time::FromUnix(-1, 500000000, 0)), "1969-12-31T23:59:59.5Z");
}

TEST(Time, ParseRFC3339) {
  auto t = ParseRFC3339("2023-11-15T06:13:20.12345+08:00");
  ASSERT_TRUE(t.has_value()) << t.error().msg;
  // The stored seconds are in UTC: 06:13:20 minus the eight hours of the offset. The offset is
  // kept alongside for printing.
  EXPECT_EQ(t->sec, 1700000000);
  EXPECT_EQ(t->nsec, 123450000);
  EXPECT_EQ(t->offset, 8 * 3600);

  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.has_value());
  EXPECT_TRUE(z->IsZero());

  auto neg = ParseRFC3339("1969-12-31T23:59:59.999999999-01:00");
  ASSERT_TRUE(neg.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*neg), "1969-12-31T23:59:59.999999999-01:00");
  // One second before midnight at -01:00 is 00:59:59 UTC on the next day, 3599 s after the epoch.
  EXPECT_EQ(neg->sec, 3599);

  // Each text breaks one rule, among them a month of 13, a 30 February, a missing zone, a dot
  // without digits, ten fraction digits and an hour of 24.
  for (const char* bad : {"2023-11-15 06:13:20Z", "2023-13-01T00:00:00Z", "2023-02-30T00:00:00Z",
                          "2023-11-15T06:13:20", "2023-11-15T06:13:20.Z",
                          "2023-11-15T06:13:20.1234567891Z", "2023-11-15T24:00:00Z",
                          "2023-11-15T06:13:20+0800", "2023-11-15T06:13:20Zx", ""}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, NowUsesLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  // POSIX writes the offset with the opposite sign: -5:30 means five and a half hours east of UTC.
  setenv("TZ", "<+0530>-5:30", 1);
  tzset();
  Time t = Now();
  // Restored before the checks, since a failing ASSERT returns early and would leave the changed
  // zone to later tests. A variable that was not set is removed, not set to an empty text.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(t.offset, 5 * 3600 + 1800);
  std::string s = FormatRFC3339Nano(t);
  EXPECT_EQ(s.substr(s.size() - 6), "+05:30");
  auto back = ParseRFC3339(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  EXPECT_GT(t.sec, 1700000000);
}
