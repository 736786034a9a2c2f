/*
 * Runs tables of texts through MustInt64 and ParseRFC3339Time, comparing with values worked out
 * from one known instant, 1709210096. The first table also covers the integer fallback and the
 * inputs that must give 0.
 */
#include "internal/util/timeutil.h"

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(MustInt64, Cases) {
  const std::pair<std::string, int64_t> cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56+08:00", 1709210096 - 8 * 3600},
      {"2024-02-29T12:34:56-01:30", 1709210096 + 5400},
      {"2024-02-29T12:34:56.123456789Z", 1709210096},
      {"1969-12-31T23:59:59Z", -1},
      {"1700000000", 1700000000},
      {"-42", -42},
      {"+7", 7},
      {"9223372036854775807", INT64_MAX},
      {"", 0},
      {"0", 0},
      {"2024-02-29 12:34:56.1 +0800 CST", 0},  // Go's default time text
      {"2023-02-29T00:00:00Z", 0},             // no such day
      {"2024-01-01T24:00:00Z", 0},
      {"2024-01-01T00:00:00", 0},              // no zone
      {"2024-01-01t00:00:00Z", 0},
      {"2024-01-01T00:00:00.Z", 0},
      {"9223372036854775808", 0},              // out of range
      {"12abc", 0},
      {"+-1", 0},
      {"1_000", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(MustInt64(text), want) << text;
}

TEST(ParseRFC3339Time, KeepsTheFraction) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // A bare integer is rejected here although MustInt64 accepts it. In the ten-digit fraction the
  // last digit is dropped, not rounded.
  const std::pair<std::string, std::optional<nanoseconds>> cases[] = {
      {"2024-02-29T12:34:56.123456789Z", seconds(1709210096) + nanoseconds(123456789)},
      {"2024-02-29T12:34:56.5+08:00", seconds(1709210096 - 8 * 3600) + nanoseconds(500000000)},
      {"2024-02-29T12:34:56.1234567891Z", seconds(1709210096) + nanoseconds(123456789)},
      {"2024-02-29T12:34:56Z", seconds(1709210096)},
      {"1700000000", std::nullopt},
      {"", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseRFC3339Time(text);
    // Has to be an ASSERT: the next step dereferences got, which must not happen when it is empty.
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      // Converted to nanoseconds so that the comparison does not depend on the tick of
      // system_clock.
      EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(got->time_since_epoch()), *want) << text;
    }
  }
}

}  // namespace
}  // namespace corvalod::util
