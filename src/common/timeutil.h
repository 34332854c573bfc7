#pragma once
// A wall-clock instant that keeps the UTC offset it was taken or read in, so that a time
// read from text is written back with the same zone. Text forms are RFC 3339.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zorvane {

struct Time {
  // Unix seconds of 0001-01-01T00:00:00Z: the value of a time that was never set.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec = 0;         // 0..999999999
  int32_t offset = 0;       // seconds east of UTC

  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t UnixNano() const { return sec * 1000000000 + nsec; }
  // Same instant (offset ignored).
  bool SameInstant(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  // Instant and offset equal.
  bool operator==(const Time&) const = default;

  // The instant moved by d nanoseconds, same offset.
  Time Add(int64_t d) const;
  // The same instant expressed at another offset.
  Time In(int32_t offset_seconds) const;

  static Time FromUnix(int64_t sec, int64_t nsec, int32_t offset = 0);
};

// Current time at the local zone's offset.
Time Now();
// Local zone offset (seconds east of UTC) in effect at the given Unix second.
int32_t LocalOffset(int64_t unix_sec);

// "2006-01-02T15:04:05.999999999Z07:00": fraction up to nine digits with trailing zeros
// dropped (no point when zero), "Z" for offset zero, else "+hh:mm".
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05Z07:00" (whole seconds).
std::string FormatRFC3339(const Time& t);
// Reads either form above (any fraction length 1..9, "Z" or "+hh:mm"/"-hh:mm").
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace zorvane
