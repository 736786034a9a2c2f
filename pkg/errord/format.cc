/*
 * Turns a Go-style format string and a list of typed arguments into text. SprintfArgs walks the
 * format, collects flags, width and precision into a Spec, and passes one argument per verb to
 * FormatOne, which picks the rendering by argument kind and verb; Pad then applies the width as
 * the last step. A mismatch between format and arguments does not fail but shows up in the output
 * as a "%!" marker. Quote, FormatDuration and FormatFloatG do the kind-specific work and can also
 * be called on their own.
 */
#include "pkg/errord/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pkg/errord/errord.h"

namespace corvalod::errord {
namespace {

// The flags and numbers of one verb. For width and prec, -1 means not given, which differs from 0:
// "%.0f" prints no decimals, while "%f" falls back to six.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
};

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 with length 1
// for a byte that does not start a valid sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // Reads s[i] unchecked, so callers must keep i below s.size(). The lead byte gives the length
  // and the top bits, and each following byte adds six more: C3 A9 starts with cp = 3, then (3 <<
  // 6) | 0x29 = 0xE9.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  size_t n;
  int32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return {-1, 1};
  }
  // A sequence cut off by the end of the text counts as one bad byte. Length 1 rather than n lets
  // the caller resume at the very next byte, so a valid character there is not swallowed.
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past the Unicode range are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    // For example, C0 80 has the shape of a two-byte sequence but decodes to 0, which fits in one
    // byte, so it is refused.
    return {-1, 1};
  }
  return {cp, n};
}

// An approximation of Go's unicode.IsPrint for code points outside ASCII: the C1 controls, the
// soft hyphen, the line and paragraph separators, private use and unassigned planes' specials
// are treated as not printable.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  // Space separators other than the ASCII space are escaped, as Go does.
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000) {
    return false;
  }
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x2029) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  // Goes from the highest requested digit to the lowest, which keeps leading zeros: 0x85 with four
  // digits gives 0085.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string Pad(std::string s, const Spec& spec, bool numeric) {
  if (spec.width < 0 || static_cast<int>(s.size()) >= spec.width) return s;
  // Width counts runes, as Go does.
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).second) ++runes;
  if (static_cast<int>(runes) >= spec.width) return s;
  size_t n = spec.width - runes;
  // Left alignment is tested before zero fill, because zeros added on the right would change the
  // value of a number.
  if (spec.minus) return s + std::string(n, ' ');
  if (spec.zero && numeric) {
    // Zeros belong between the sign and the digits: "-42" at width 5 becomes "-0042", not "00-42".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

// Only one of v and uv is meaningful, as is_signed tells. Sign, prefix and digits are built
// separately and joined at the end, so precision zeros count towards the digits alone.
std::string FormatInt(int64_t v, uint64_t uv, bool is_signed, char verb, const Spec& spec) {
  bool neg = is_signed && v < 0;
  // The negation is done in unsigned arithmetic, because the smallest int64_t has no positive
  // counterpart and negating it as a signed value would overflow.
  uint64_t mag = is_signed ? (neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v)) : uv;
  // Base 2 is the longest case, with 64 digits for a 64-bit value, so the buffer always has room
  // and the result of to_chars needs no error check.
  char buf[72];
  int base = 10;
  if (verb == 'x' || verb == 'X') base = 16;
  if (verb == 'o') base = 8;
  if (verb == 'b') base = 2;
  auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (verb == 'X') {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision is a minimum number of digits: "%.5d" of 42 gives 00042. It never shortens a number.
  if (spec.prec >= 0 && static_cast<int>(digits.size()) < spec.prec) {
    digits = std::string(spec.prec - digits.size(), '0') + digits;
  }
  std::string prefix;
  if (spec.sharp) {
    if (verb == 'x') prefix = "0x";
    if (verb == 'X') prefix = "0X";
    if (verb == 'o') prefix = "0";
  }
  std::string sign = neg ? "-" : (spec.plus ? "+" : (spec.space ? " " : ""));
  // An explicit precision turns zero fill off, so the width is then made up with spaces.
  return Pad(sign + prefix + digits, spec, spec.prec < 0);
}

std::string FormatFloat(double v, char verb, const Spec& spec) {
  std::string s;
  if (std::isnan(v)) {
    s = "NaN";
  } else if (std::isinf(v)) {
    s = v > 0 ? "+Inf" : "-Inf";
  } else if ((verb == 'g' || verb == 'v' || verb == 'G') && spec.prec < 0) {
    // Without a precision, %g and %v print the shortest digits that read back as the same value.
    // FormatFloatG writes no plus sign, so the flag is applied here.
    s = FormatFloatG(v);
    if (spec.plus && v >= 0) s = "+" + s;
  } else {
    int prec = spec.prec < 0 ? 6 : spec.prec;
    char fmt[16];
    char conv = (verb == 'v') ? 'g' : verb;
    // Builds a printf format at run time, for example "%.2f" or "%+.2f". 'v' is not a printf
    // conversion, so 'g' has taken its place by now.
    std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", spec.plus ? "+" : "", prec, conv);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    s = buf;
  }
  // NaN and the infinities are not numeric for padding, so the 0 flag cannot put zeros in front of
  // their letters.
  return Pad(s, spec, std::isfinite(v));
}

// Builds the marker for a verb that does not suit its argument, such as "%!d(string=s)".
// SprintfArgs cuts the first four characters and the last one off this text for its EXTRA list, so
// a change of layout here must be matched there.
std::string BadVerb(char verb, const FormatArg& a) {
  std::string type;
  std::string value;
  switch (a.kind()) {
    case FormatArg::Kind::kString:
      type = "string";
      value = std::string(a.str());
      break;
    case FormatArg::Kind::kInt:
      type = "int";
      value = std::to_string(a.i());
      break;
    case FormatArg::Kind::kUint:
      type = "uint";
      value = std::to_string(a.u());
      break;
    case FormatArg::Kind::kFloat:
      type = "float64";
      value = FormatFloatG(a.f());
      break;
    case FormatArg::Kind::kBool:
      type = "bool";
      value = a.i() ? "true" : "false";
      break;
    case FormatArg::Kind::kError:
      type = "error";
      value = a.err()->ok() ? "<nil>" : a.err()->Message();
      break;
    case FormatArg::Kind::kDuration:
      type = "time.Duration";
      value = FormatDuration(std::chrono::nanoseconds(a.i()));
      break;
    case FormatArg::Kind::kStrings:
      type = "[]string";
      break;
    case FormatArg::Kind::kChar:
      type = "int32";
      value = std::to_string(a.i());
      break;
    case FormatArg::Kind::kPointer:
      type = "pointer";
      break;
  }
  return std::string("%!") + verb + "(" + type + "=" + value + ")";
}

// Chooses the text by argument kind first and verb second. Apart from error markers and the empty
// Error under %w, results go through Pad, so width works alike across the kinds.
std::string FormatOne(char verb, const Spec& spec, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (a.kind()) {
    case K::kString: {
      std::string_view s = a.str();
      if (verb == 's' || verb == 'v') {
        std::string t(s);
        if (spec.prec >= 0) {
          size_t i = 0;
          // Precision on text counts characters, not bytes, so the cut never lands inside a valid
          // UTF-8 sequence: "%.1s" of a text starting with C3 A9 keeps both bytes.
          for (int n = 0; n < spec.prec && i < t.size(); ++n) i += DecodeRune(t, i).second;
          t.resize(i);
        }
        return Pad(t, spec, false);
      }
      if (verb == 'q') return Pad(Quote(s), spec, false);
      if (verb == 'x' || verb == 'X') {
        std::string out;
        // The bytes are taken as unsigned char; as a negative char, a byte from 0x80 up would be
        // widened with its sign and print as more than two digits.
        for (unsigned char c : s) {
          char b[3];
          std::snprintf(b, sizeof b, verb == 'x' ? "%02x" : "%02X", c);
          out += b;
        }
        return Pad(out, spec, false);
      }
      return BadVerb(verb, a);
    }
    case K::kInt:
    case K::kUint: {
      bool is_signed = a.kind() == K::kInt;
      if (verb == 'd' || verb == 'v' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') {
        return FormatInt(a.i(), a.u(), is_signed, verb == 'v' ? 'd' : verb, spec);
      }
      if (verb == 'c') {
        std::string out;
        // Treats the integer as a code point and encodes it as UTF-8 by hand: 0xE9 lies below
        // 0x800 and gives the bytes C3 A9.
        uint32_t r = static_cast<uint32_t>(is_signed ? a.i() : a.u());
        if (r < 0x80) {
          out.push_back(static_cast<char>(r));
        } else if (r < 0x800) {
          out.push_back(static_cast<char>(0xC0 | (r >> 6)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else if (r < 0x10000) {
          out.push_back(static_cast<char>(0xE0 | (r >> 12)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        } else {
          out.push_back(static_cast<char>(0xF0 | (r >> 18)));
          out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
          out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
        }
        return Pad(out, spec, false);
      }
      if (verb == 'g' || verb == 'f' || verb == 'e') {
        return BadVerb(verb, a);
      }
      return BadVerb(verb, a);
    }
    case K::kChar: {
      if (verb == 'c' || verb == 's' || verb == 'v') {
        return Pad(std::string(1, static_cast<char>(a.i())), spec, false);
      }
      if (verb == 'q') return Pad("'" + std::string(1, static_cast<char>(a.i())) + "'", spec, false);
      // Numeric verbs show the character's code, so "%d" of 'A' prints 65.
      return FormatInt(a.i(), 0, true, verb, spec);
    }
    case K::kFloat:
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'f' || verb == 'F' || verb == 'e' ||
          verb == 'E') {
        return FormatFloat(a.f(), verb == 'F' ? 'f' : verb, spec);
      }
      return BadVerb(verb, a);
    case K::kBool:
      if (verb == 't' || verb == 'v') return Pad(a.i() ? "true" : "false", spec, false);
      return BadVerb(verb, a);
    case K::kError: {
      const Error& e = *a.err();
      if (e.ok()) {
        // Wrapping an empty Error is marked in the text, and SprintfArgs does not record it as a
        // cause either.
        if (verb == 'w') return "%!w(<nil>)";
        return Pad("<nil>", spec, false);
      }
      if (verb == 's' || verb == 'v' || verb == 'w') return Pad(e.Message(), spec, false);
      if (verb == 'q') return Pad(Quote(e.Message()), spec, false);
      return BadVerb(verb, a);
    }
    // The argument holds nanoseconds. Text verbs give the readable form, while %d gives the bare
    // count, 2000000000 for two seconds.
    case K::kDuration:
      if (verb == 'v' || verb == 's') {
        return Pad(FormatDuration(std::chrono::nanoseconds(a.i())), spec, false);
      }
      if (verb == 'q') return Pad(Quote(FormatDuration(std::chrono::nanoseconds(a.i()))), spec, false);
      return FormatInt(a.i(), 0, true, verb, spec);
    case K::kStrings: {
      // Only %q changes how the elements look. The width applies to the finished list, brackets
      // included, not to each element.
      std::string out = "[";
      bool first = true;
      for (const auto& s : *a.strs()) {
        if (!first) out += ' ';
        first = false;
        out += (verb == 'q') ? Quote(s) : s;
      }
      out += ']';
      return Pad(out, spec, false);
    }
    case K::kPointer: {
      if (verb == 'p' || verb == 'v') {
        if (a.u() == 0) return Pad("<nil>", spec, false);
        std::string out = "0x";
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, a.u(), 16);
        out.append(buf, res.ptr);
        return Pad(out, spec, false);
      }
      return BadVerb(verb, a);
    }
  }
  // Each case above returns, so this is reached only with a kind outside the enumeration.
  return BadVerb(verb, a);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A byte that is not valid UTF-8 is written by its value, as in \xff, and skipped alone, so
    // decoding picks up again at the next byte.
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace {

// Writes v/10^prec with its trailing fractional zeros (and a bare point) removed, as Go's
// Duration.String does.
std::string FracText(uint64_t v, int prec) {
  // Splits the decimal text prec digits from its end: 1500 with prec 3 becomes "1" and "500", and
  // after trimming reads "1.5".
  std::string digits = std::to_string(v);
  // Fills up to prec + 1 digits so that the whole part is never empty: 5000000 with prec 9 becomes
  // 0005000000 and prints as 0.005.
  if (static_cast<int>(digits.size()) <= prec) digits = std::string(prec - digits.size() + 1, '0') + digits;
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Taking the magnitude as unsigned also covers the most negative count, which cannot be negated
  // as int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracText(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = FracText(u, 6) + "ms";
    }
  } else {
    // For 64.5 seconds the remainder is 4500000000 and mins is 1, which gives "4.5s" and then
    // "1m4.5s".
    uint64_t secs_ns = u % 60000000000ULL;  // seconds part with fraction, in ns
    uint64_t mins = u / 60000000000ULL;
    out = FracText(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      uint64_t m = mins % 60;
      // Minutes are written whenever there is at least one full minute, even if m is 0, so two
      // hours read "2h0m0s" with no unit left out in the middle.
      out = std::to_string(m) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest digits that round-trip, in scientific form: d.ddde±x.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  // The sign is taken off first, so the digit positions below count from the first digit; it is
  // put back on return.
  if (neg) sci.erase(0, 1);
  size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // The exponent text carries its own sign, as in "+06", which stoi accepts.
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  // Go's 'g' with the shortest precision switches to exponent form below 1e-4 and from 1e6 up.
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[24];
    // The exponent has at least two digits, so 0.00001 prints as 1e-05.
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (exp < 0) {
    // For 0.0001 the digits are "1" and exp is -4, so three zeros follow the point.
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<int>(digits.size()) <= exp + 1) {
    // The digits end before the units place, so zeros fill it up: 120 has digits "12" and exp 2
    // and needs one zero.
    out = digits + std::string(exp + 1 - digits.size(), '0');
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return neg ? "-" + out : out;
}

// Arguments are used strictly from left to right, one per verb. The pointers put into wrapped
// refer to the caller's own Errors, so they must not be used after those are gone.
std::string SprintfArgs(std::string_view format, std::initializer_list<FormatArg> args,
                        std::vector<const Error*>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  const FormatArg* next = args.begin();
  const FormatArg* end = args.end();
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec spec;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') {
        spec.minus = true;
        // Here and at '0' below, minus cancels zero, so the order of the two flags makes no
        // difference.
        spec.zero = false;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '0') {
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // The first digit replaces the -1 that stands for no width; after that "12" builds up as 1,
      // then 12. A leading 0 never gets here, as the flag loop has taken it.
      spec.width = (spec.width < 0 ? 0 : spec.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, not an unset one.
      spec.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        spec.prec = spec.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    // A percent sign uses up no argument, so this has to come before the check for a missing one.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next == end) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    // Causes are recorded in the order of their %w verbs. With no wrapped list, %w just prints the
    // text.
    if (verb == 'w' && wrapped != nullptr && a.kind() == FormatArg::Kind::kError && !a.err()->ok()) {
      wrapped->push_back(a.err());
    }
    // FormatOne cannot be left to catch this: it would print a duration or character given to %w
    // as a plain number, hiding the mistake.
    if (verb == 'w' && a.kind() != FormatArg::Kind::kError) {
      out += BadVerb('w', a);
      continue;
    }
    out += FormatOne(verb, spec, a);
  }
  // Arguments left over are listed with type and value, so one extra 1 after "a" gives "a%!(EXTRA
  // int=1)".
  if (next != end) {
    out += "%!(EXTRA ";
    bool first = true;
    for (; next != end; ++next) {
      if (!first) out += ", ";
      first = false;
      std::string bad = BadVerb('v', *next);
      // "%!v(type=value)" -> "type=value"
      out += bad.substr(4, bad.size() - 5);
    }
    out += ")";
  }
  return out;
}

}  // namespace corvalod::errord
