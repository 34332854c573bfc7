/*
 * Reads a whole text as a double with std::from_chars, telling malformed input ("", "1.5x") from
 * values out of range ("1e999").
 */
#include "common/number.h"

namespace zorvane {

Result<double> ParseFloat(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || end != s.data() + s.size() || ec == std::errc::invalid_argument) {
    return tl::unexpected(NumberSyntaxError());
  }
  if (ec != std::errc()) return tl::unexpected(NumberRangeError());
  return v;
}

}  // namespace zorvane
