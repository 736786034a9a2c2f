/*
 * Pins the record's exact JSON text, the time forms accepted and refused, and ReadExit's errors.
 * The expected times build on 1797321600, which is 2026-12-15T08:00:00Z. The last test takes one
 * path through missing, foreign, cut-off and valid content, so its steps depend on their order.
 */
#include "pkg/runtime/runc/exit_record.h"

#include <cerrno>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::runtime::runc {
namespace {

using namespace std::chrono;

TEST(ExitRecordTest, GoldenEncodingAndRoundTrip) {
  const auto at = system_clock::time_point{seconds{1797321600} + milliseconds{500}};
  // Version is left at its default, which the text below shows as 1.
  ExitRecord r{.Started = true, .ExitCode = 3, .ExitedAt = at};
  EXPECT_EQ(EncodeExit(r),
            R"({"version":1,"started":true,"exit_code":3,"exited_at":"2026-12-15T08:00:00.5Z"})");
  r.RuntimeError = "boom";
  EXPECT_EQ(EncodeExit(r),
            R"({"version":1,"started":true,"exit_code":3,"exited_at":"2026-12-15T08:00:00.5Z",)"
            R"("runtime_error":"boom"})");
  auto back = DecodeExit(EncodeExit(r));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, r);
}

TEST(ExitRecordTest, ParsesRFC3339Forms) {
  const auto base = system_clock::time_point{seconds{1797321600}};
  // The offsets work both ways: 10:00 at +02:00 and 07:30 at -00:30 are both 08:00 UTC. The tenth
  // fraction digit is dropped.
  struct Case {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2026-12-15T08:00:00Z", base},
      {"2026-12-15T10:00:00+02:00", base},
      {"2026-12-15T07:30:00.123456789-00:30", base + nanoseconds{123456789}},
      {"2026-12-15T08:00:00.1234567891Z", base + nanoseconds{123456789}},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // In turn: empty, no time, no zone, month 13, a point without digits, and trailing text.
  for (const char* bad : {"", "2026-12-15", "2026-12-15T08:00:00", "2026-13-15T08:00:00Z",
                          "2026-12-15T08:00:00.Z", "2026-12-15T08:00:00Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(ExitRecordTest, ReadExitErrors) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("runc-exit.json");

  auto missing = ReadExit(path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  // Well-formed apart from its version, so decoding succeeds and the version check has to refuse
  // it.
  std::ofstream(path) << R"({"version":2,"started":true,"exit_code":0,"exited_at":"2026-12-15T08:00:00Z"})";
  auto v2 = ReadExit(path);
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Message(), "unsupported runc exit record version 2");

  std::ofstream(path) << R"({"version":1,"started":)";
  auto partial = ReadExit(path);
  ASSERT_FALSE(partial.has_value());
  // A cut-off record carries no errno, so it cannot pass for a missing file.
  EXPECT_EQ(partial.error().Errno(), 0);

  // An Error tests true when set, so false means the write succeeded, here over the broken
  // content.
  ASSERT_FALSE(WriteExit(path, ExitRecord{.ExitCode = 7}));
  auto ok = ReadExit(path);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->ExitCode, 7);
}

}  // namespace
}  // namespace corvalod::runtime::runc
