/*
 * Turns instants into RFC 3339 text and back by plain calendar arithmetic; only LocalOffset
 * consults the system's time zone. An instant is held as UTC seconds plus a separate offset, so
 * formatting adds the offset to get the local fields and parsing subtracts it again.
 * Time::FromUnix is the common exit of the parser, Add and Now, and it brings nsec into its range.
 */
#include "common/timeutil.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace zorvane {
namespace {

constexpr int64_t kDay = 86400;

// Division that rounds down, where C++ rounds toward zero. Times before 1970 need it: -1 / 86400
// is 0 with remainder -1, the signs differ, and the result becomes day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

std::string FormatCivil(const Time& t, bool with_fraction) {
  using namespace std::chrono;
  const int64_t local = t.sec + t.offset;
  const int64_t days = FloorDiv(local, kDay);
  // Falls in 0..86399 even for negative times: local -1 is day -1 with secs 86399, printed as
  // 23:59:59.
  const int64_t secs = local - days * kDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (with_fraction && t.nsec != 0) {
    // The padding keeps leading zeros that carry value: nsec 50000000 becomes "050000000", then
    // "05". As nsec is not zero here, a digit is left after the trimming.
    std::string frac = fmt::format("{:09d}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offset;
    char sign = '+';
    if (off < 0) {
      sign = '-';
      off = -off;
    }
    off /= 60;  // the text form has no seconds in the offset
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
  }
  return out;
}

// v is meaningful only when this returns true; a non-digit leaves a partial value in it.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  // The carry goes into sec before nsec is overwritten. A negative nsec borrows: -1 gives one
  // second less and 999999999.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  Time t;
  t.sec = sec;
  t.nsec = static_cast<int32_t>(nsec);
  t.offset = offset;
  return t;
}

Time Time::Add(int64_t d) const {
  // Splitting d keeps the nanosecond sum small. With nsec 200000000 and d -500000000 the sum is
  // -300000000, which FromUnix turns into 700000000 of the second before.
  return FromUnix(sec + d / 1000000000, nsec + d % 1000000000, offset);
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset = offset_seconds;
  return t;
}

int32_t LocalOffset(int64_t unix_sec) {
  time_t tt = static_cast<time_t>(unix_sec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, LocalOffset(ts.tv_sec));
}

std::string FormatRFC3339Nano(const Time& t) { return FormatCivil(t, true); }
std::string FormatRFC3339(const Time& t) { return FormatCivil(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Err(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int year, mon, day, hh, mm, ss;
  // The order matters: Digits checks its own bounds, but the size test must come before the
  // indexed reads. Twenty characters are the shortest form, ending in "Z".
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mon) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hh) ||
      s[13] != ':' || !Digits(s, 14, 2, mm) || s[16] != ':' || !Digits(s, 17, 2, ss)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(mon)},
                           std::chrono::day{unsigned(day)}};
  // ok() refuses days that the month lacks, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    for (size_t i = start; i < pos; i++) nsec = nsec * 10 + (s[i] - '0');
    // Scales the fraction to nanoseconds: ".5" has one digit, so 5 is multiplied by ten eight
    // times.
    for (size_t i = n; i < 9; i++) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // pos still points at the sign here; "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  const int64_t local = days * kDay + hh * 3600 + mm * 60 + ss;
  return Time::FromUnix(local - offset, nsec, offset);
}

}  // namespace zorvane
