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

}  // namespace
}  // namespace corvalod::util
