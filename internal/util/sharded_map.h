// A concurrent map split into independently locked shards, for maps that many request threads read
// at once (runtime handlers, the sandbox registry).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvalod::util {

template <typename K, typename V, typename Hash = std::hash<K>, size_t kShards = 32>
class ShardedMap {
  static_assert(kShards > 0 && (kShards & (kShards - 1)) == 0, "shard count is a power of two");

 public:
  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::optional<V> Get(const K& key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    return it->second;
  }

  bool Has(const K& key) const {
    const Shard& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    return s.items.contains(key);
  }

  // Inserts or replaces.
  void Set(const K& key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    s.items.insert_or_assign(key, std::move(value));
  }

  // Inserts unless the key is present; true when it inserted.
  bool SetIfAbsent(const K& key, V value) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    return s.items.try_emplace(key, std::move(value)).second;
  }

  // Removes the key; its value, or nothing when it was absent.
  std::optional<V> Remove(const K& key) {
    Shard& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.items.find(key);
    if (it == s.items.end()) return std::nullopt;
    std::optional<V> v(std::move(it->second));
    s.items.erase(it);
    return v;
  }

  // Calls fn(key, value) for a copy of every entry, shard by shard. No lock is held while `fn`
  // runs, so it may use the map; entries changed meanwhile may or may not be seen.
  void ForEach(const std::function<void(const K&, const V&)>& fn) const {
    for (const Shard& s : shards_) {
      std::vector<std::pair<K, V>> copy;
      {
        std::shared_lock lock(s.mu);
        copy.assign(s.items.begin(), s.items.end());
      }
      for (const auto& [k, v] : copy) fn(k, v);
    }
  }

  size_t Len() const {
    size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.items.size();
    }
    return n;
  }

  std::vector<K> Keys() const {
    std::vector<K> keys;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.items) keys.push_back(k);
    }
    return keys;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> items;  // guarded by mu
  };

  static size_t ShardIndex(const K& key) {
    // std::hash of an integer is the integer itself; mix so that neighbouring keys spread.
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h & (kShards - 1));
  }
  Shard& ShardFor(const K& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardFor(const K& key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace corvalod::util
