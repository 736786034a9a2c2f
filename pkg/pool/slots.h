// The count and the idle queue that the cgroup pool and the interface pool share.
//
// A pool bounds how many of its resources exist at once: idle ones, leased ones and those being
// made. `IdleSlots` keeps that count together with the queue of idle resources under one lock,
// so that decisions such as "room left in the idle queue? then keep it idle, else give its slot
// back" are atomic against every other such decision.
//
// A `Slot` is one unit of the count in flight: reserved for a resource about to be made, or
// claimed from a resource about to end. Dropping it gives the unit back; `Keep` hands it to a
// resource that now exists (idle or leased), which holds it until its slot is claimed again. So
// no error path can forget to give a slot back, and none can give one back twice.
//
// Thread safety: every operation may be called from any thread. The lock is a leaf: nothing else
// is taken while it is held, and no callback runs under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/util/queue.h"

namespace corvalod::pool {

class SlotCounter;

class Slot {
 public:
  Slot() = default;
  Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      GiveBack();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { GiveBack(); }

  // The resource this slot was for now exists: the unit stays counted.
  void Keep() { owner_ = nullptr; }
  // Gives the unit back now rather than when the slot is dropped.
  inline void GiveBack();
  // Whether the slot still holds its unit.
  explicit operator bool() const { return owner_ != nullptr; }

 private:
  friend class SlotCounter;
  explicit Slot(SlotCounter* owner) : owner_(owner) {}

  SlotCounter* owner_ = nullptr;
};

class SlotCounter {
 public:
  explicit SlotCounter(int64_t max) : max_(max) {}
  SlotCounter(const SlotCounter&) = delete;
  SlotCounter& operator=(const SlotCounter&) = delete;

  int64_t Max() const { return max_; }
  int64_t Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  // The count of the resources found at start-up, set before any task runs.
  void SetTotal(int64_t n) {
    std::lock_guard lock(mu_);
    total_ = n;
  }
  // A unit for one more resource, unless `max` exist already.
  std::optional<Slot> Reserve() {
    std::lock_guard lock(mu_);
    return reserveLocked();
  }
  // The unit of an existing resource that is about to end: dropping it lowers the count, `Keep`
  // leaves the resource counted (it could not be ended after all).
  Slot Claim() { return Slot(this); }

 protected:
  friend class Slot;

  std::optional<Slot> reserveLocked() {
    if (total_ >= max_) return std::nullopt;
    ++total_;
    return Slot(this);
  }
  // Gives `slot`'s unit back while mu_ is held.
  void giveBackLocked(Slot& slot) {
    if (!slot.owner_) return;
    slot.owner_ = nullptr;
    if (total_ > 0) --total_;
  }
  Slot claimLocked() { return Slot(this); }

  mutable std::mutex mu_;
  const int64_t max_;
  int64_t total_ = 0;  // guarded by mu_

 private:
  void giveBack() {
    std::lock_guard lock(mu_);
    if (total_ > 0) --total_;
  }
};

inline void Slot::GiveBack() {
  if (owner_) std::exchange(owner_, nullptr)->giveBack();
}

// The count plus the idle queue (oldest first; pushing an element already queued does nothing).
template <typename T>
class IdleSlots : public SlotCounter {
 public:
  IdleSlots(int64_t max, int64_t cacheSize) : SlotCounter(max), cacheSize_(cacheSize), idle_(T{}) {}

  int64_t CacheSize() const { return cacheSize_; }

  // A unit for one more idle resource: while the idle queue holds fewer than `cacheSize` and the
  // count is below `max`. The pools fill their cache with it.
  std::optional<Slot> ReserveToFill() {
    std::lock_guard lock(mu_);
    if (idle_.Length() >= cacheSize_) return std::nullopt;
    return reserveLocked();
  }

  // The oldest idle resource. Its unit stays counted: the caller leases it.
  std::optional<T> PopIdle() { return idle_.TryPop(); }

  // Makes `e` the newest idle resource, whatever the queue's length; its unit stays counted.
  void PushIdle(const T& e) { idle_.Push(e); }

  // Makes `e` the newest idle resource when the queue holds fewer than `cacheSize`, keeping
  // `slot`'s unit; otherwise gives the unit back and returns false, and the caller destroys `e`.
  bool KeepIdle(const T& e, Slot slot) {
    std::lock_guard lock(mu_);
    if (idle_.Length() < cacheSize_) {
      idle_.Push(e);
      slot.Keep();
      return true;
    }
    giveBackLocked(slot);
    return false;
  }

  // For the trim: the oldest idle resource while the queue holds more than `cacheSize`, with its
  // unit claimed. When it cannot be destroyed, the caller pushes it back and keeps the unit.
  std::optional<std::pair<T, Slot>> PopExcessIdle() {
    std::lock_guard lock(mu_);
    if (idle_.Length() <= cacheSize_) return std::nullopt;
    std::optional<T> e = idle_.TryPop();
    if (!e) return std::nullopt;
    return std::pair<T, Slot>(std::move(*e), claimLocked());
  }

  // A unit for a resource that is not taken from the idle queue: a new one while the count is
  // below `max`; at `max`, the unit of the oldest idle resource, which the caller destroys first
  // (`evicted`). Nothing when neither exists.
  struct Evicting {
    Slot slot;
    std::optional<T> evicted;
  };
  std::optional<Evicting> ReserveOrEvict() {
    std::lock_guard lock(mu_);
    if (std::optional<Slot> slot = reserveLocked()) return Evicting{std::move(*slot), std::nullopt};
    std::optional<T> e = idle_.TryPop();
    if (!e) return std::nullopt;
    return Evicting{claimLocked(), std::move(e)};
  }

  int IdleLength() const { return idle_.Length(); }
  std::vector<T> IdleList() const { return idle_.List(); }

  // Runs `f` under the lock, for a snapshot consistent with the count's decisions. `f` may read
  // the idle queue but must not reserve, claim or give back a slot.
  template <typename F>
  auto Locked(F&& f) const {
    std::lock_guard lock(mu_);
    return f();
  }

 private:
  const int64_t cacheSize_;
  util::Queue<T> idle_;  // locks on its own; the length decisions above are made under mu_
};

}  // namespace corvalod::pool
