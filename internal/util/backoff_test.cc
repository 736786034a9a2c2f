#include "internal/util/backoff.h"

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, GrowsToMaxAndResets) {
  Backoff b(100ms, 2.0, 1s);
  const std::chrono::nanoseconds want[] = {100ms, 200ms, 400ms, 800ms, 1s, 1s};
  for (auto w : want) EXPECT_EQ(b.Next(), w);
  b.Reset();
  EXPECT_EQ(b.Next(), 100ms);

  Backoff capped(5s, 3.0, 1s);  // an initial above max starts at max
  EXPECT_EQ(capped.Next(), 1s);
  Backoff flat(10ms, 0.5, 1s);  // a factor below 1 would shrink; it stays flat
  EXPECT_EQ(flat.Next(), 10ms);
  EXPECT_EQ(flat.Next(), 10ms);
}

}  // namespace
}  // namespace corvalod::util
