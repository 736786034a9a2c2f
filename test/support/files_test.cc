#include "test/support/files.h"

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::testsupport {
namespace {

// A path that opens but cannot be read (a folder here; a /proc file of a process that ends between
// the open and the read fails the same way) reads as empty instead of throwing out of the test.
TEST(FilesTest, WhatCannotBeReadReadsAsEmpty) {
  TempDir dir;
  WriteText(dir.Sub("f"), std::string("a\0b\n", 4));
  EXPECT_EQ(ReadText(dir.Sub("f")), std::string("a\0b\n", 4));
  EXPECT_EQ(ReadTrimmed(dir.Sub("f")), std::string("a\0b", 3));
  for (const std::string& path : {dir.Sub("missing"), dir.path()}) {
    EXPECT_EQ(ReadText(path), "") << path;
  }
}

}  // namespace
}  // namespace corvalod::testsupport
