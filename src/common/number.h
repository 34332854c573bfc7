#pragma once
// Checked conversions of text to numbers (std::from_chars underneath): the whole text is the
// number, with nothing around it, and it fits the type. The errors are strconv's: "invalid
// syntax" (code EINVAL) and "value out of range" (code ERANGE); callers word their own
// messages around them.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace zorvane {

inline Error NumberSyntaxError() { return Error{"invalid syntax", EINVAL}; }
inline Error NumberRangeError() { return Error{"value out of range", ERANGE}; }

// std::from_chars's form: digits of the base, a leading '-' only for signed T.
template <class T>
Result<T> ParseInt(std::string_view s, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return tl::unexpected(NumberSyntaxError());
  }
  if (ec != std::errc()) return tl::unexpected(NumberRangeError());
  return v;
}

// Go's strconv.ParseInt / ParseUint form: an optional '+' or '-' sign (signed T only), then
// digits. Base 0 takes the base from a prefix: "0x" (16), "0o" (8), "0b" (2), a lone leading
// "0" (8), otherwise 10.
template <class T>
Result<T> ParseGoInt(std::string_view s, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    if constexpr (std::is_unsigned_v<T>) return tl::unexpected(NumberSyntaxError());
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (base == 0) {
    base = 10;
    if (s.size() > 1 && s[0] == '0') {
      const char p = static_cast<char>(s[1] | 0x20);
      base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
      s.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
    }
  }
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (s.empty() || end != s.data() + s.size()) return tl::unexpected(NumberSyntaxError());
  if constexpr (std::is_unsigned_v<T>) {
    if (ec != std::errc() || mag > std::numeric_limits<T>::max()) return tl::unexpected(NumberRangeError());
    return static_cast<T>(mag);
  } else {
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) + (neg ? 1 : 0);
    if (ec != std::errc() || mag > limit) return tl::unexpected(NumberRangeError());
    return static_cast<T>(neg ? 0 - mag : mag);
  }
}

// std::from_chars's general floating-point form ("12.5", "-1e3", "inf", "nan").
Result<double> ParseFloat(std::string_view s);

}  // namespace zorvane
