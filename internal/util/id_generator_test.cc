/*
 * Exercises the identifier generators through their public interface: the in-use count, the shape
 * of generated names, the two ways Next fails, and threads sharing one generator. Where the number
 * of attempts matters, an injected lambda counts its calls; random names are matched by pattern or
 * alphabet, since their values cannot be predicted.
 */
#include "internal/util/id_generator.h"

#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace corvalod::util {
namespace {

TEST(UniqueIDGenerator, ReserveReleaseAndLen) {
  // Seeded, reserved and generated identifiers count alike, so Len runs 1, 2, 3. Releasing an
  // unknown name must leave it at 3.
  auto gen = NewUUIDGenerator("sbox", {"sbox-a"});
  EXPECT_EQ(gen->Len(), 1);
  EXPECT_FALSE(gen->Reserve("sbox-a"));
  EXPECT_TRUE(gen->Reserve("sbox-b"));
  EXPECT_EQ(gen->Len(), 2);
  auto id = gen->Next();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(gen->Len(), 3);
  EXPECT_FALSE(gen->Reserve(*id));
  gen->Release("never-used");
  EXPECT_EQ(gen->Len(), 3);
  gen->Release(*id);
  EXPECT_EQ(gen->Len(), 2);
  EXPECT_TRUE(gen->Reserve(*id));
}

TEST(UniqueIDGenerator, UUIDForm) {
  auto gen = NewUUIDGenerator("sbox", {});
  auto id = gen->Next();
  ASSERT_TRUE(id.has_value());
  // The fixed 4 is the UUID version; [89ab] is the variant, whose top two bits are 10.
  EXPECT_TRUE(std::regex_match(
      *id, std::regex("sbox-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
}

TEST(UniqueIDGenerator, SameCandidateIsGivenOnceThenFails) {
  int calls = 0;
  auto gen = NewUniqueIDGenerator(
      [&]() -> errord::Result<std::string> {
        ++calls;
        return std::string("same");
      },
      {});
  auto first = gen->Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "same");
  // Reset so that the count covers the second call alone, where each retry meets the candidate
  // already taken.
  calls = 0;
  auto second = gen->Next();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "failed to generate a unique ID after 1000 attempts");
  EXPECT_EQ(calls, 1000);
}

TEST(UniqueIDGenerator, GenerateErrorStopsAtOnce) {
  int calls = 0;
  auto gen = NewUniqueIDGenerator(
      [&]() -> errord::Result<std::string> {
        ++calls;
        return errord::Unexpected(errord::Error::New("boom"));
      },
      {});
  // Unlike a duplicate, a source error is not retried, and its message comes back unchanged.
  auto id = gen->Next();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "boom");
  EXPECT_EQ(calls, 1);
}

TEST(UniqueIDGenerator, FixedLengthWithModifiersInOrder) {
  auto gen = NewFixedLengthIDGenerator(12, {}, PrefixID("/root/"), PrefixID("x"));
  auto id = gen->Next();
  ASSERT_TRUE(id.has_value());
  // "/root/" is put on first and "x" then goes in front of it: 1 + 6 characters before the 12
  // random ones.
  ASSERT_EQ(id->size(), 7u + 12u);
  EXPECT_EQ(id->substr(0, 7), "x/root/");
  EXPECT_TRUE(std::regex_match(id->substr(7), std::regex("[a-zA-Z0-9]{12}")));

  auto bad = NewFixedLengthIDGenerator(0, {})->Next();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "ID length must be positive");
}

TEST(UniqueIDGenerator, ConcurrentCallersNeverShareAnID) {
  // A two-letter space makes collisions between candidates certain.
  auto gen = NewFixedLengthIDGenerator(2, {});
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The threads join at the end of this block, so `got` is complete before it is read; each
    // thread appends to its own got[t] and needs no lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (auto id = gen->Next()) got[t].push_back(*id);
        }
      });
    }
  }
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& ids : got) {
    total += ids.size();
    all.insert(ids.begin(), ids.end());
  }
  // The set drops duplicates, so the sizes match only if no identifier was handed out twice.
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(gen->Len(), static_cast<int>(total));
}

TEST(RandomID, LengthAndAlphabet) {
  for (int length : {1, 12, 300}) {
    auto id = randomID(length);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->size(), static_cast<size_t>(length));
    EXPECT_EQ(id->find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890"),
              std::string::npos);
  }
  for (int length : {0, -1}) {
    auto id = randomID(length);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().Message(), "ID length must be positive");
  }
}

}  // namespace
}  // namespace corvalod::util
