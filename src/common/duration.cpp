/*
 * Converts between nanosecond counts and texts such as "1h30m0s" or "1.5ms". Both directions work
 * on an unsigned magnitude and apply the sign last, so that -2^63, whose magnitude no int64_t can
 * hold, passes without signed overflow. ParseDuration consumes number and unit pairs from the
 * front and adds them up; FormatDuration fills a buffer from its end towards the front.
 */
#include "common/duration.h"

#include <array>

namespace zorvane {
namespace {

// The magnitude of the smallest int64_t, one more than the largest. Parsing allows it until the
// sign is applied.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Quotes s the way the error texts show it: printable ASCII as is, '"' and '\' escaped,
// every other byte as \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes leading digits into v; false on overflow past 2^63.
bool LeadingInt(std::string_view& s, uint64_t& v) {
  size_t i = 0;
  uint64_t x = 0;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    // Checked before multiplying: with x at most kLimit / 10, x * 10 + 9 still fits in 64 bits, so
    // the second check sees a true value.
    if (x > kLimit / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kLimit) return false;
  }
  s.remove_prefix(i);
  v = x;
  return true;
}

// Consumes fraction digits; digits beyond what fits are dropped (precision, not error).
void LeadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  size_t i = 0;
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); i++) {
    // The loop goes on so that surplus digits are consumed; left in s, they would be taken for the
    // next number.
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  f = x;
}

uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The micro sign U+00B5 and the Greek letter mu U+03BC look alike, so both are accepted in
  // UTF-8.
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // Marks an unknown unit; the caller must test for it before dividing by the unit.
  return 0;
}

}  // namespace

Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Err("time: invalid duration " + Quote(orig)); };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign; "00" goes on and fails
  // for its missing unit.
  if (s == "0") return 0;
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    uint64_t v = 0, f = 0;
    double scale = 1;
    size_t before = s.size();
    if (!LeadingInt(s, v)) return invalid();
    bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      before = s.size();
      LeadingFraction(s, f, scale);
      post = before != s.size();
    }
    // Digits on one side of the point suffice: "1.h" and ".5h" pass, ".h" does not.
    if (!pre && !post) return invalid();
    // The unit runs to the next digit or point, so "1h30m" yields "h" and leaves "30m". A blank or
    // a sign in between becomes part of the unit, which is then unknown.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    if (i == 0) return Err("time: missing unit in duration " + Quote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitOf(u);
    if (unit == 0) return Err("time: unknown unit " + Quote(u) + " in duration " + Quote(orig));
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h", v is 3.6e12, f is 5 and scale is 10, which adds 1.8e12 for 5.4e12 ns in total.
    if (f > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit (hours).
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    d += v;
    if (d > kLimit) return invalid();
  }
  if (neg) return static_cast<int64_t>(~d + 1);  // -2^63 is representable
  // Only the negative side reaches 2^63, so a positive value must stay below it.
  if (d > kLimit - 1) return invalid();
  return static_cast<int64_t>(d);
}

namespace {

// Writes v/10^prec's fraction into buf ending at w, without trailing zeros and without
// the point when the fraction is zero; returns the new start and v/10^prec.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  // With v 1500 and prec 3, two zeros are skipped, "5" and the point are written, and v is left at
  // 1 for FmtInt: "1.5".
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(int64_t ns) {
  // The longest text, -2562047h47m16.854775808s, has 25 bytes, so w cannot run below zero.
  std::array<char, 32> arr{};
  char* buf = arr.data();
  size_t w = arr.size();
  uint64_t u = static_cast<uint64_t>(ns);
  const bool neg = ns < 0;
  if (neg) u = ~u + 1;
  if (u < static_cast<uint64_t>(kSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      // The second byte goes in first because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    // For 5400 s the seconds give 0, then 90 minutes leave 30 and 1 hour: "1h30m0s". Hours are the
    // largest unit and are not reduced further.
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - w);
}

}  // namespace zorvane
