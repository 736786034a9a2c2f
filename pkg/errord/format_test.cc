/*
 * Pins down the exact text that Sprintf produces, with one table for the verbs, one for floats and
 * one for durations. Each row pairs an input or a formatted result with the wanted text, and a
 * loop compares them. The error markers for missing, extra and mismatched arguments are expected
 * output too, not failures.
 */
#include "pkg/errord/format.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pkg/errord/errord.h"

namespace corvalod::errord {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsAsGoPrintsThem) {
  struct Case {
    std::string got;
    std::string want;
  };
  std::vector<std::string> list = {"a", "b"};
  Error err = Error::New("boom");
  Error none;
  // In the row with U+3000 the literal is split before "b", because b is a hex digit and would
  // otherwise be read as part of the escape. The last row writes the smallest int64_t as a
  // subtraction, since its magnitude does not fit a signed literal.
  Case cases[] = {
      {Sprintf("%s=%d", "x", 42), "x=42"},
      {Sprintf("%v %v %v", 7, true, "t"), "7 true t"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")"},
      {Sprintf("%q", "h\xC3\xA9llo"), "\"h\xC3\xA9llo\""},
      {Sprintf("%q", "\xff"), R"("\xff")"},
      {Sprintf("%q", "\xC2\x85"), R"("\u0085")"},
      {Sprintf("%q", "a\xE3\x80\x80" "b\xC2\xA0"), R"("a\u3000b\u00a0")"},
      {Sprintf("%x %X %02x %#x", 255, 255, 5, 16), "ff FF 05 0x10"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%t", false), "false"},
      {Sprintf("%v", err), "boom"},
      {Sprintf("%v", none), "<nil>"},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "s"), "%!d(string=s)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%c", 'x'), "x"},
      {Sprintf("%s", std::string("owned")), "owned"},
      {Sprintf("%v", uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Sprintf("%d", int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, FloatsInGoShortestForm) {
  struct Case {
    double v;
    std::string want;
  };
  // The rows sit on both sides of each switch to exponent form: 123456 against 1e6, and 0.0001
  // against 0.00001.
  Case cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.999, "0.999"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e6, "1e+06"},
      {1e20, "1e+20"},

      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sprintf("%g", c.v), c.want) << c.v;
    EXPECT_EQ(Sprintf("%v", c.v), c.want) << c.v;
  }
}

TEST(Sprintf, DurationsInGoForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  // Covers each unit and the points where the form changes, from 999ns up to whole hours, plus a
  // negative value whose sign must stand in front of the whole text.
  Case cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {850us, "850\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {12500us, "12.5ms"},
      {3200ms, "3.2s"},
      {64500ms, "1m4.5s"},
      {2h, "2h0m0s"},
      {-1500ms, "-1.5s"},
      {30s, "30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf("%v", c.d), c.want);
  EXPECT_EQ(Sprintf("%d", 2s), "2000000000");
}

}  // namespace
}  // namespace corvalod::errord
