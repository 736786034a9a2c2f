// A least-recently-used cache whose entries also expire a fixed time after they were set.
// Thread-safe. The clock is a constructor parameter so tests control time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace corvalod::util {

template <typename K, typename V, typename Hash = std::hash<K>>
class ExpiringLRU {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFunc = std::function<Clock::time_point()>;

  // Holds at most `capacity` entries (0: no bound); each lives `ttl` after its last Set (a ttl of
  // zero or less: until evicted).
  ExpiringLRU(size_t capacity, Clock::duration ttl, NowFunc now = [] { return Clock::now(); })
      : capacity_(capacity), ttl_(ttl), now_(std::move(now)) {}
  ExpiringLRU(const ExpiringLRU&) = delete;
  ExpiringLRU& operator=(const ExpiringLRU&) = delete;

  // The value when present and not expired; it becomes the most recently used.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (Expired(*it->second, now_())) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  // Inserts or replaces with a fresh expiry; evicts expired entries, then the least recently used,
  // while over capacity.
  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    const auto now = now_();
    const auto expires = ttl_ > Clock::duration::zero() ? now + ttl_ : Clock::time_point::max();
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expires = expires;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, std::move(value), expires});
    index_.emplace(key, order_.begin());
    if (capacity_ == 0 || order_.size() <= capacity_) return;
    PurgeExpired(now);
    while (order_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  // True when the key was present (expired or not).
  bool Remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // The number of entries that have not expired.
  size_t Len() {
    std::lock_guard lock(mu_);
    PurgeExpired(now_());
    return order_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    Clock::time_point expires;
  };

  static bool Expired(const Entry& e, Clock::time_point now) { return now >= e.expires; }

  void PurgeExpired(Clock::time_point now) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (Expired(*it, now)) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const size_t capacity_;
  const Clock::duration ttl_;
  const NowFunc now_;
  std::mutex mu_;
  std::list<Entry> order_;  // guarded by mu_; most recently used first
  std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;  // guarded by mu_
};

}  // namespace corvalod::util
