/*
 * Checks the two formulas on fixed counts, then the path functions against the real file system.
 */
#include "pkg/imagemanager/diskusage/diskusage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvalod::diskusage {
namespace {

TEST(DiskUsageTest, Measures) {
  // Zero blocks must give 0, not NaN.
  EXPECT_EQ(RatioByAvailable({0, 0, 0}), 0);
  EXPECT_EQ(PercentByFree({0, 0, 0}), 0);
  // Available excludes the reserve, free includes it.
  EXPECT_DOUBLE_EQ(RatioByAvailable({100, 30, 20}), 0.8);
  // 30 of 100 blocks are free, so 70 percent is used.
  EXPECT_DOUBLE_EQ(PercentByFree({100, 30, 20}), 70);
  EXPECT_EQ(RatioByAvailable({100, 200, 200}), 0);  // clamped

  auto ratio = UsedRatioByAvailable("/");
  ASSERT_TRUE(ratio) << ratio.error().Message();
  // The host's fill level is unknown, so only the range is checked.
  EXPECT_GE(*ratio, 0);
  EXPECT_LE(*ratio, 1);
  auto missing = UsedPercentByFree("/nonexistent/i26");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to statfs /nonexistent/i26: no such file or directory");
  // The errno must stay reachable through the wrapped message.
  EXPECT_TRUE(errord::IsErrno(missing.error(), ENOENT));
}

}  // namespace
}  // namespace corvalod::diskusage
