#include "internal/util/expiring_lru.h"

#include <string>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

using namespace std::chrono_literals;
using LRU = ExpiringLRU<std::string, int>;

struct FakeClock {
  LRU::Clock::time_point now{};
  LRU::NowFunc Func() {
    return [this] { return now; };
  }
};

TEST(ExpiringLRU, EvictsLeastRecentlyUsed) {
  FakeClock clock;
  LRU lru(2, 1h, clock.Func());
  lru.Set("a", 1);
  lru.Set("b", 2);
  EXPECT_EQ(lru.Get("a"), 1);  // b is now the least recently used
  lru.Set("c", 3);
  EXPECT_FALSE(lru.Get("b").has_value());
  EXPECT_EQ(lru.Get("a"), 1);
  EXPECT_EQ(lru.Get("c"), 3);
  lru.Set("a", 10);  // replacing does not grow it
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_EQ(lru.Get("a"), 10);
  EXPECT_TRUE(lru.Remove("a"));
  EXPECT_FALSE(lru.Remove("a"));
  EXPECT_EQ(lru.Len(), 1u);
}

TEST(ExpiringLRU, EntriesExpireAfterTheirTTL) {
  FakeClock clock;
  LRU lru(10, 10s, clock.Func());
  lru.Set("a", 1);
  clock.now += 6s;
  lru.Set("b", 2);
  EXPECT_EQ(lru.Get("a"), 1);  // a read does not extend the life
  clock.now += 4s;
  EXPECT_FALSE(lru.Get("a").has_value());
  EXPECT_EQ(lru.Len(), 1u);
  lru.Set("b", 3);  // a Set does
  clock.now += 9s;
  EXPECT_EQ(lru.Get("b"), 3);
  clock.now += 1s;
  EXPECT_EQ(lru.Len(), 0u);
}

TEST(ExpiringLRU, ExpiredEntriesMakeRoomBeforeLiveOnes) {
  FakeClock clock;
  LRU lru(2, 10s, clock.Func());
  lru.Set("old", 1);
  clock.now += 5s;
  lru.Set("live", 2);
  EXPECT_EQ(lru.Get("old"), 1);  // old is the most recently used, yet about to expire
  clock.now += 5s;
  lru.Set("new", 3);
  EXPECT_EQ(lru.Get("live"), 2);
  EXPECT_EQ(lru.Get("new"), 3);
}

TEST(ExpiringLRU, NoBoundsWhenZero) {
  FakeClock clock;
  LRU lru(0, 0s, clock.Func());
  for (int i = 0; i < 1000; ++i) lru.Set(std::to_string(i), i);
  clock.now += 24h;
  EXPECT_EQ(lru.Len(), 1000u);
  EXPECT_EQ(lru.Get("0"), 0);
}

}  // namespace
}  // namespace corvalod::util
