/*
 * Converts RFC 3339 texts to Unix time without the C library's time functions or the local time
 * zone. ParseRFC3339Seconds does the work for both public functions: it checks the fixed layout,
 * then the ranges, then the fraction and offset, and returns nothing at the first mismatch.
 * ParseRFC3339Time adds the fraction back, while MustInt64 drops it and falls back to a plain
 * integer.
 */
#include "internal/util/timeutil.h"

#include <charconv>
#include <optional>

namespace corvalod::util {
namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be known to be 1 to 12, as it indexes the table.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last. For 1970-01-01 y becomes 1969, era
  // 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is 719468, so the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Unix seconds of an RFC 3339 time, or nothing when `s` is not one, with its fraction in `nanos`
// (digits past the ninth dropped). Go's time.Parse with time.RFC3339 accepts the same texts.
std::optional<int64_t> ParseRFC3339Seconds(std::string_view s, int64_t* nanos = nullptr) {
  int year, month, day, hour, minute, second;
  // The size test has to come before s[4] and the other direct accesses, which it keeps in bounds.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t fraction = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // The first digit is worth 100000000 nanoseconds, so ".5" gives 500000000. After nine digits
    // scale is 0, and further digits are consumed without adding anything.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // An offset is how far local time is ahead of UTC, so it is subtracted at the end: "+08:00"
    // takes 28800 seconds off, "-01:30" adds 5400.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  if (nanos != nullptr) *nanos = fraction;
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseRFC3339Time(std::string_view text) {
  int64_t nanos = 0;
  auto secs = ParseRFC3339Seconds(text, &nanos);
  if (!secs) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(*secs) +
                                                                      std::chrono::nanoseconds(nanos)));
}

int64_t MustInt64(std::string_view text) {
  if (auto secs = ParseRFC3339Seconds(text)) return *secs;
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    // from_chars would take a second sign; ParseInt does not.
    if (digits.starts_with('-') || digits.starts_with('+')) return 0;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Rejects overflow, trailing text such as "12abc", and a lone "+". The resulting 0 cannot be
  // told from a real 0 or from the epoch.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return v;
}

}  // namespace corvalod::util
