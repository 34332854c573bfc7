#pragma once
// Durations are signed 64-bit nanosecond counts everywhere (stored, sent, compared). The
// text form is the one operators already write in script headers ("10m", "1h30m", "300ms").
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvane {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Optional sign, then one or more <number>[.<fraction>]<unit> groups with units
// ns, us (µs, μs), ms, s, m, h; "0" alone is zero. Errors carry the exact texts
// `time: invalid duration "x"`, `time: missing unit in duration "x"` and
// `time: unknown unit "u" in duration "x"`.
Result<int64_t> ParseDuration(std::string_view s);

// "1h30m0s", "5m0s", "3.217s", "300ms", "1.5µs", "12ns", "0s", "-2s".
std::string FormatDuration(int64_t ns);

}  // namespace zorvane
