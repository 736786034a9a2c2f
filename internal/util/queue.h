// A thread-safe first-in first-out queue of unique elements, kept on a power-of-two ring that
// doubles when full and halves when a Pop leaves it a quarter full (never below 64 slots). The
// cgroup and interface pools keep their idle and garbage lists in it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace corvalod::util {

inline constexpr int minQueueLen = 64;

template <typename T>
class Queue {
 public:
  // An empty queue of 64 slots; `emptyObj` is what reads of an absent element return.
  explicit Queue(T emptyObj) : buf_(minQueueLen), empty_(std::move(emptyObj)) {}
  static std::unique_ptr<Queue> New(T emptyObj) {
    return std::make_unique<Queue>(std::move(emptyObj));
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends `e` unless it is already queued.
  void Push(const T& e) {
    std::lock_guard lock(mu_);
    if (buf_map_.contains(e)) return;
    if (count_ == buf_.size()) Resize(buf_.size() * 2);
    buf_[tail_] = e;
    tail_ = (tail_ + 1) & (buf_.size() - 1);
    buf_map_.insert(e);
    ++count_;
  }

  // Removes and returns the oldest element; `empty` when there is none.
  T Pop() {
    std::optional<T> e = TryPop();
    return e ? std::move(*e) : empty_;
  }

  // Removes and returns the oldest element; nothing when the queue is empty, so that every value
  // of T, the empty one included, can be queued.
  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (count_ == 0) return std::nullopt;
    T e = std::move(*buf_[head_]);
    // Cleared so the ring does not keep the element alive.
    buf_[head_].reset();
    head_ = (head_ + 1) & (buf_.size() - 1);
    --count_;
    if (buf_.size() > static_cast<size_t>(minQueueLen) && count_ * 4 == buf_.size()) {
      Resize(buf_.size() / 2);
    }
    buf_map_.erase(e);
    return e;
  }

  // The oldest element without removing it; `empty` when there is none.
  T Top() const {
    std::lock_guard lock(mu_);
    return count_ == 0 ? empty_ : *buf_[head_];
  }

  // The element `i` places after the oldest; a negative `i` counts back from the newest (-1 is
  // the newest). `empty` outside the queue.
  T Get(long i) const {
    std::lock_guard lock(mu_);
    const long n = static_cast<long>(count_);
    if (i < 0) i += n;
    if (i < 0 || i >= n) return empty_;
    return *buf_[(head_ + static_cast<size_t>(i)) & (buf_.size() - 1)];
  }

  bool Has(const T& e) const {
    std::lock_guard lock(mu_);
    return buf_map_.contains(e);
  }

  int Length() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(count_);
  }
  int Num() const { return Length(); }

  // The elements, oldest first.
  std::vector<T> List() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    out.reserve(count_);
    for (size_t i = 0; i < count_; ++i) out.push_back(*buf_[(head_ + i) & (buf_.size() - 1)]);
    return out;
  }

  // The number of slots of the ring.
  int Capacity() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(buf_.size());
  }

 private:
  // Moves the elements, oldest first, to the start of a ring of `size` slots.
  void Resize(size_t size) {
    std::vector<std::optional<T>> next(size);
    for (size_t i = 0; i < count_; ++i) {
      next[i] = std::move(buf_[(head_ + i) & (buf_.size() - 1)]);
    }
    buf_ = std::move(next);
    head_ = 0;
    tail_ = count_ & (size - 1);
  }

  mutable std::mutex mu_;
  // All guarded by mu_. Invariants: count_ == buf_map_.size(); the elements fill count_ slots
  // from head_, wrapping; tail_ == (head_ + count_) mod capacity.
  std::vector<std::optional<T>> buf_;
  std::unordered_set<T> buf_map_;
  const T empty_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
};

}  // namespace corvalod::util
