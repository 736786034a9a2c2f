/*
 * Races eight threads on one OnceResult to show that a single computation serves them all.
 */
#include "internal/util/once_result.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(OnceResult, FirstCallComputesEveryoneGetsIt) {
  OnceResult<std::string> once;
  std::atomic<int> runs{0};
  std::vector<std::string> got(8);
  EXPECT_FALSE(once.Done());
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        got[i] = once.Do([&] {
          runs.fetch_add(1);
          // The value depends on the thread, so equal results prove that one was shared and not
          // that eight were computed alike.
          return std::string("v") + std::to_string(i);
        });
      });
    }
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(once.Do([] { return std::string("ignored"); }), got[0]);
}

}  // namespace
}  // namespace corvalod::util
