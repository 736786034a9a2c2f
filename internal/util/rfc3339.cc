/*
 * Turns a wall-clock time into RFC 3339 text. Both public functions go through Format, which
 * splits the time, settles the UTC offset, prints the shifted calendar fields and appends fraction
 * and zone.
 */
#include "internal/util/rfc3339.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace corvalod::util {
namespace {

// Splits `t` into whole seconds (floored, so times before 1970 keep a positive fraction) and
// nanoseconds.
void Split(WallTime t, int64_t* secs, int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1000000000;
  int64_t r = ns % 1000000000;
  // Division truncates toward zero: -1.5 s gives -1 and -500000000, which become -2 and 500000000.
  if (r < 0) {
    r += 1000000000;
    s -= 1;
  }
  *secs = s;
  *nanos = r;
}

std::string Format(WallTime t, bool with_fraction, std::optional<int> utc_offset_seconds) {
  int64_t secs = 0;
  int64_t nanos = 0;
  Split(t, &secs, &nanos);
  int offset = 0;
  if (utc_offset_seconds) {
    offset = *utc_offset_seconds;
  } else {
    time_t tt = static_cast<time_t>(secs);
    struct tm local {};
    // If the lookup fails the offset stays 0 and the text is in UTC.
    if (localtime_r(&tt, &local) != nullptr) offset = static_cast<int>(local.tm_gmtoff);
  }
  // Shifting first makes gmtime_r yield the clock fields of the chosen zone.
  time_t shifted = static_cast<time_t>(secs + offset);
  struct tm tm {};
  gmtime_r(&shifted, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n > 0 ? static_cast<size_t>(n) : 0);
  if (with_fraction && nanos != 0) {
    char frac[16];
    // Padding keeps leading zeros: 5000000 ns prints as 005000000 and is trimmed to .005.
    std::snprintf(frac, sizeof(frac), "%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (offset == 0) {
    out += "Z";
  } else {
    // The sign is printed separately: -12600 gives 210 minutes, hence -03:30.
    int a = std::abs(offset) / 60;
    std::snprintf(buf, sizeof(buf), "%c%02d:%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return Format(t, false, std::nullopt); }

std::string FormatRFC3339Nano(WallTime t, std::optional<int> utc_offset_seconds) {
  return Format(t, true, utc_offset_seconds);
}

}  // namespace corvalod::util
