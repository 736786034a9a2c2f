/*
 * Turns quantity text into a whole int64 by integer arithmetic, without floating point. The text
 * is split into a string of digits, a count of decimal places and a suffix giving a power of ten
 * or of two. These are combined with the caller's scale into one 128-bit value, which is rounded
 * up and limited to the int64 range. Malformed text is an error, while a number that is too large
 * is not.
 */
#include "pkg/resourcemanager/k8s_quantity.h"

#include <limits>
#include <string>

#include "pkg/errord/format.h"

namespace corvalod::resourcemanager {

namespace {

using i128 = __int128;
constexpr i128 kCap = static_cast<i128>(std::numeric_limits<int64_t>::max());
// 10^30 is far below the int128 limit of about 1.7 × 10^38, so the mantissa cannot overflow.
constexpr int kMaxDigits = 30;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Multiplies with saturation at kCap (values stay non-negative here).
i128 mulSat(i128 a, i128 b) {
  if (a == 0 || b == 0) return 0;
  // Dividing first avoids the overflow it tests for; kCap + 1 marks "too large".
  if (a > kCap / b) return kCap + 1;
  return a * b;
}

}  // namespace

errord::Result<int64_t> parseQuantityScaled(std::string_view quantity, int scale10) {
  auto invalid = [&] {
    return errord::Unexpected(errord::Errorf("quantities must match the regular expression "
                                             "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$': %q",
                                             std::string(quantity)));
  };
  std::string_view s = quantity;
  if (s.empty()) return invalid();
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The number: digits, at most one point, at least one digit.
  std::string digits;
  int fracDigits = 0;
  bool point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      digits.push_back(s[i]);
      if (point) ++fracDigits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses text such as "." or "m", which has no digit.
  if (digits.empty()) return invalid();
  std::string_view suffix = s.substr(i);

  int exp10 = 0;
  int exp2 = 0;
  if (suffix.empty()) {
  } else if (suffix.size() == 2 && suffix[1] == 'i') {
    const std::string_view bin = "KMGTPE";
    auto pos = bin.find(suffix[0]);
    if (pos == std::string_view::npos) return invalid();
    // "Gi" is at position 2, giving 2^30.
    exp2 = 10 * static_cast<int>(pos + 1);
  } else if (suffix.size() == 1) {
    // A lone "E" is the suffix 10^18; with digits after it, as in "1E3", it is an exponent. A lone
    // "e" is refused here.
    switch (suffix[0]) {
      case 'n': exp10 = -9; break;
      case 'u': exp10 = -6; break;
      case 'm': exp10 = -3; break;
      case 'k': exp10 = 3; break;
      case 'M': exp10 = 6; break;
      case 'G': exp10 = 9; break;
      case 'T': exp10 = 12; break;
      case 'P': exp10 = 15; break;
      case 'E': exp10 = 18; break;
      default: return invalid();
    }
  } else if (suffix[0] == 'e' || suffix[0] == 'E') {
    std::string_view e = suffix.substr(1);
    bool eneg = false;
    if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
      eneg = e.front() == '-';
      e.remove_prefix(1);
    }
    // At most four digits keeps the exponent within 9999.
    if (e.empty() || e.size() > 4) return invalid();
    int v = 0;
    for (char c : e) {
      if (!isDigit(c)) return invalid();
      v = v * 10 + (c - '0');
    }
    exp10 = eneg ? -v : v;
  } else {
    return invalid();
  }

  // Leading zeros carry nothing; digits beyond what an int128 holds exactly only round up.
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return int64_t{0};
  digits = digits.substr(first);
  bool inexact = false;
  int dropped = 0;
  if (digits.size() > kMaxDigits) {
    dropped = static_cast<int>(digits.size()) - kMaxDigits;
    // Dropped zeros lose nothing; any other dropped digit makes the result round up.
    inexact = digits.find_first_not_of('0', kMaxDigits) != std::string::npos;
    digits.resize(kMaxDigits);
  }
  i128 mantissa = 0;
  for (char c : digits) mantissa = mantissa * 10 + (c - '0');
  // For "1.5Gi" at scale 3: mantissa 15, exp2 30, and e10 = 0 - 1 + 0 + 3 = 2, so 15 × 2^30 × 100.
  int e10 = exp10 - fracDigits + dropped + scale10;

  i128 value = mantissa;
  for (int k = 0; k < exp2; ++k) value = mulSat(value, 2);
  bool remainder = inexact;
  if (e10 >= 0) {
    // Stops once past the cap, so a huge exponent costs few rounds.
    for (int k = 0; k < e10 && value <= kCap; ++k) value = mulSat(value, 10);
  } else {
    for (int k = 0; k < -e10 && value > 0; ++k) {
      // For "0.1m" at scale 3, e10 is -1: 1 leaves a remainder, becomes 0 and is rounded up to 1
      // below.
      if (value % 10 != 0) remainder = true;
      value /= 10;
    }
    if (value == 0 && mantissa != 0) remainder = true;
  }
  if (value > kCap) value = kCap;
  int64_t out = static_cast<int64_t>(value);
  if (negative) {
    // The ceiling of a negative value drops the remainder.
    return -out;
  }
  // At the maximum, adding one would overflow.
  if (remainder && out < std::numeric_limits<int64_t>::max()) ++out;
  return out;
}

}  // namespace corvalod::resourcemanager
