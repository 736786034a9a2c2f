/*
 * Checks the sharded map first from one thread, then with callbacks that change it, then with
 * threads racing to insert. The tests use only its public methods, so they hold whatever shard a
 * key lands in.
 */
#include "internal/util/sharded_map.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(ShardedMap, Operations) {
  ShardedMap<std::string, int> m;
  EXPECT_FALSE(m.Get("a").has_value());
  m.Set("a", 1);
  m.Set("a", 2);
  EXPECT_EQ(m.Get("a"), 2);
  EXPECT_FALSE(m.SetIfAbsent("a", 3));
  EXPECT_EQ(m.Get("a"), 2);
  EXPECT_TRUE(m.SetIfAbsent("b", 4));
  EXPECT_TRUE(m.Has("b"));
  EXPECT_EQ(m.Len(), 2u);
  auto keys = m.Keys();
  // Keys come in shard and hash order, so they are sorted before the comparison.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(m.Remove("a"), 2);
  EXPECT_FALSE(m.Remove("a").has_value());
  EXPECT_EQ(m.Len(), 1u);
}

TEST(ShardedMap, ForEachMayUseTheMap) {
  ShardedMap<int, int> m;
  for (int i = 0; i < 100; ++i) m.Set(i, i);
  int sum = 0;
  // Removing from inside the callback must not deadlock on the shard's lock.
  m.ForEach([&](const int& k, const int& v) {
    sum += v;
    m.Remove(k);
  });
  // 0 + 1 + ... + 99 = 4950: each entry is visited once although the callback removes it, because
  // ForEach walks a copy of the shard.
  EXPECT_EQ(sum, 4950);
  EXPECT_EQ(m.Len(), 0u);
}

TEST(ShardedMap, SetIfAbsentHasOneWinnerPerKey) {
  ShardedMap<int, int> m;
  constexpr int kThreads = 8, kKeys = 500;
  std::atomic<int> wins{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kKeys; ++k) {
          // 8 threads try 500 keys each, 4000 attempts of which exactly 500 may insert.
          if (m.SetIfAbsent(k, t)) wins.fetch_add(1);
          (void)m.Get(k);
          (void)m.Len();
        }
      });
    }
  }
  EXPECT_EQ(wins.load(), kKeys);
  EXPECT_EQ(m.Len(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace corvalod::util
