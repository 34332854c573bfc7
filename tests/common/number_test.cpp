/*
 * Pins down which texts the number parsers accept and which of two errors they give: "invalid
 * syntax" for text that is not wholly a number, "value out of range" for a number the type cannot
 * hold. Tables pair each text with its value or error, and Outcome folds both into one string to
 * compare.
 */
#include "common/number.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zorvane {
namespace {

// "" when the text converts to want; else the error's text.
template <class T>
std::string Outcome(const Result<T>& r, T want) {
  // On failure want is not looked at, so error cases can carry any value; the tables use 0.
  if (!r) return r.error().msg;
  return *r == want ? "" : "got " + std::to_string(*r);
}

TEST(Number, ParseIntTakesOnlyTheWholeNumberThatFits) {
  struct Case {
    std::string_view text;
    int64_t want;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0, ""},
           {"-9223372036854775808", INT64_MIN, ""},
           {"9223372036854775807", INT64_MAX, ""},
           {"9223372036854775808", 0, "value out of range"},
           {"", 0, "invalid syntax"},
           {"+1", 0, "invalid syntax"},
           {" 1", 0, "invalid syntax"},
           {"1 ", 0, "invalid syntax"},
           {"12abc", 0, "invalid syntax"},
           {"-", 0, "invalid syntax"},
       }) {
    EXPECT_EQ(Outcome(ParseInt<int64_t>(c.text), c.want), c.err) << c.text;
  }
  // The type is spelled out because the literal 255 is an int and would clash with uint8_t when T
  // is deduced from both arguments.
  EXPECT_EQ(Outcome<uint8_t>(ParseInt<uint8_t>("255"), 255), "");
  EXPECT_EQ(Outcome<uint8_t>(ParseInt<uint8_t>("256"), 0), "value out of range");
  // For an unsigned type a minus sign is a syntax error, not a range error.
  EXPECT_EQ(Outcome<uint64_t>(ParseInt<uint64_t>("-1"), 0), "invalid syntax");
  EXPECT_EQ(Outcome<int>(ParseInt<int>("ff", 16), 255), "");
  EXPECT_EQ(ParseInt<int>("x").error().code, EINVAL);
  EXPECT_EQ(ParseInt<int>("99999999999").error().code, ERANGE);
}

// Base 0 takes the base from the prefix: "0x1F" is 16 + 15 = 31, and a bare leading zero means
// octal, so "017" is 8 + 7 = 15 and "08" fails on its 8. With base 10 given, the prefix is
// refused. A single sign is allowed, unlike in ParseInt.
TEST(Number, ParseGoIntReadsSignsAndBasePrefixesAsStrconvDoes) {
  struct Case {
    std::string_view text;
    int base;
    int32_t want;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"+42", 10, 42, ""},
           {"-2147483648", 10, INT32_MIN, ""},
           {"2147483648", 10, 0, "value out of range"},
           {"-2147483649", 10, 0, "value out of range"},
           {"+-1", 10, 0, "invalid syntax"},
           {"0x1F", 0, 31, ""},
           {"-0b101", 0, -5, ""},
           {"0o17", 0, 15, ""},
           {"017", 0, 15, ""},
           {"0", 0, 0, ""},
           {"08", 0, 0, "invalid syntax"},
           {"0x", 0, 0, "invalid syntax"},
           {"0x10", 10, 0, "invalid syntax"},
       }) {
    EXPECT_EQ(Outcome(ParseGoInt<int32_t>(c.text, c.base), c.want), c.err) << c.text << " base " << c.base;
  }
  // Unsigned types take no sign at all, not even a plus.
  EXPECT_EQ(Outcome<uint16_t>(ParseGoInt<uint16_t>("+1"), 0), "invalid syntax");
  EXPECT_EQ(Outcome<uint16_t>(ParseGoInt<uint16_t>("65536"), 0), "value out of range");
}

TEST(Number, ParseFloatTakesOnlyTheWholeNumber) {
  EXPECT_EQ(*ParseFloat("12.5"), 12.5);
  EXPECT_EQ(*ParseFloat("-1e3"), -1000);
  // Infinity is accepted when written out, but a finite number too large for a double, such as
  // 1e999, is an error instead of becoming infinite.
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_EQ(ParseFloat("1e999").error().msg, "value out of range");
  for (std::string_view bad : {"", " 1", "1.5 kB", "abc", "+1"}) {
    EXPECT_EQ(ParseFloat(bad).error().msg, "invalid syntax") << bad;
  }
}

}  // namespace
}  // namespace zorvane
