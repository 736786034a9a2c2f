/*
 * Pins the version text exactly, the toolchain text only loosely.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace corvalod::version {
namespace {

TEST(VersionTest, Texts) {
  EXPECT_EQ(Version, "v0.1.0");
  EXPECT_TRUE(ToolchainVersion.starts_with("gcc ") || ToolchainVersion.starts_with("clang "))
      << ToolchainVersion;
  // "clang " alone is 6 characters, so more must follow it.
  EXPECT_GT(ToolchainVersion.size(), 6u);
}

}  // namespace
}  // namespace corvalod::version
