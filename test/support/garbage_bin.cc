/*
 * Opens a bin for a test and searches its folders directly on disk, by the ending of each entry's
 * name.
 */
#include "test/support/garbage_bin.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace corvalod::testsupport {

std::shared_ptr<util::GarbageBin> OpenBin(const std::vector<std::string>& dirs) {
  auto bin = util::GarbageBin::Open({.dirs = dirs});
  EXPECT_TRUE(bin) << bin.error().Message();
  return bin ? *bin : nullptr;
}

std::vector<std::string> Binned(const util::GarbageBin& bin, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& dir : bin.Dirs()) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // An entry counts when its name ends in "-" and `name`: "7-b-a" is found for "a".
      if (e.path().filename().string().ends_with("-" + name)) out.push_back(e.path());
    }
  }
  return out;
}

}  // namespace corvalod::testsupport
