/*
 * Checks the ring-backed queue through its public calls: capacity as it fills and drains, order
 * across resizes, uniqueness, indexed reads and use from several threads. Each test builds its own
 * queue, so none depends on another. Numbered texts as elements let results be compared with a
 * counter.
 */
#include "internal/util/queue.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(Queue, GrowsWhenFullAndShrinksAtAQuarter) {
  Queue<std::string> q("");
  EXPECT_EQ(q.Capacity(), 64);
  for (int i = 0; i < 64; ++i) q.Push(std::to_string(i));
  EXPECT_EQ(q.Capacity(), 64);
  // The ring doubles only when a push finds all 64 slots taken, so the 65th element triggers it.
  q.Push("64");
  EXPECT_EQ(q.Capacity(), 128);
  EXPECT_EQ(q.Length(), 65);

  struct Step {
    int pops;
    int want_len;
    int want_cap;
  };
  // 33 pops leave 32 (32 × 4 = 128): back to 64 slots; below that it never shrinks.
  int next = 0;
  // The steps drain one queue in turn. After 32 pops 33 remain, and 33 × 4 = 132 misses 128, so
  // the ring is still large.
  for (const Step& s : {Step{32, 33, 128}, Step{1, 32, 64}, Step{16, 16, 64}, Step{16, 0, 64}}) {
    for (int i = 0; i < s.pops; ++i) EXPECT_EQ(q.Pop(), std::to_string(next++));
    EXPECT_EQ(q.Length(), s.want_len);
    EXPECT_EQ(q.Capacity(), s.want_cap);
  }
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Length(), 0);
}

TEST(Queue, OrderSurvivesWrappedGrowthAndShrink) {
  Queue<std::string> q("none");
  // Move the head into the middle of the ring so that growing has to unwrap it.
  for (int i = 0; i < 40; ++i) q.Push("old" + std::to_string(i));
  for (int i = 0; i < 40; ++i) q.Pop();
  // Head and tail both stand at slot 40, so the first 64 elements wrap; the 65th push unwraps them
  // into 128 slots, the 129th doubles again.
  for (int i = 0; i < 200; ++i) q.Push(std::to_string(i));
  EXPECT_EQ(q.Capacity(), 256);
  for (int i = 0; i < 136; ++i) ASSERT_EQ(q.Pop(), std::to_string(i));
  EXPECT_EQ(q.Capacity(), 128);  // 64 × 4 = 256
  auto list = q.List();
  ASSERT_EQ(list.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(list[i], std::to_string(136 + i));
  EXPECT_EQ(q.Top(), "136");
}

TEST(Queue, UniqueElementsAndPositions) {
  Queue<std::string> q("");
  EXPECT_EQ(q.Top(), "");
  EXPECT_EQ(q.Get(0), "");
  EXPECT_EQ(q.Get(-1), "");
  q.Push("a");
  q.Push("b");
  q.Push("a");
  q.Push("c");
  EXPECT_EQ(q.Length(), 3);
  EXPECT_EQ(q.Num(), 3);
  EXPECT_TRUE(q.Has("b"));
  EXPECT_FALSE(q.Has("d"));
  // With three elements, -3 becomes 0, the oldest; -4 becomes -1 and falls outside, as 3 does.
  const std::pair<long, std::string> gets[] = {
      {0, "a"}, {2, "c"}, {3, ""}, {-1, "c"}, {-3, "a"}, {-4, ""}, {100, ""}, {-100, ""}};
  for (const auto& [i, want] : gets) EXPECT_EQ(q.Get(i), want) << i;
  EXPECT_EQ(q.List(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_FALSE(q.Has("a"));
  q.Push("a");  // present again once it has left
  EXPECT_EQ(q.List(), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(Queue, TryPopTellsTheEmptyValueFromAnEmptyQueue) {
  Queue<std::string> q("");
  EXPECT_EQ(q.TryPop(), std::nullopt);
  q.Push("");
  q.Push("x");
  EXPECT_EQ(q.TryPop(), std::optional<std::string>(""));
  EXPECT_EQ(q.TryPop(), std::optional<std::string>("x"));
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_EQ(q.Length(), 0);
}

TEST(Queue, ConcurrentPushAndPopKeepEveryElementOnce) {
  Queue<std::string> q("");
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> popped{0};
  std::vector<std::string> seen;
  std::mutex seen_mu;
  {
    // Leaving this block joins the threads, so `seen` can be read below without its lock.
    std::vector<std::jthread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) q.Push(std::to_string(p) + "-" + std::to_string(i));
      });
    }
    threads.emplace_back([&] {
      while (popped.load() < kProducers * kEach) {
        std::string e = q.Pop();
        // Each pushed text holds a dash, so an empty one only means nothing was queued at that
        // moment.
        if (e.empty()) continue;
        popped.fetch_add(1);
        std::lock_guard lock(seen_mu);
        seen.push_back(std::move(e));
      }
    });
  }
  // Sorting brings equal texts together, which std::unique needs to find a repeat.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kEach));
  EXPECT_EQ(q.Length(), 0);
  EXPECT_EQ(q.Capacity(), 64);
}

}  // namespace
}  // namespace corvalod::util
