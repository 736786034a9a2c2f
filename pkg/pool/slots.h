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
// The idle cache's own upkeep (a refill making a resource for it, a trim destroying one of it)
// holds its unit as an `UpkeepSlot`, and yields to Starts: a Start that finds no idle resource
// and the count at `max` waits (`Search::Retry`) for an upkeep under way to end, and looks again,
// since what a refill made is then there to take, or the unit it held is free; while a Start
// waits so, no upkeep begins. Only when no upkeep holds a unit is the limit truly reached.
//
// Thread safety: every operation may be called from any thread. The lock is a leaf: nothing else
// is taken while it is held, and no callback runs under it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

// A unit held by the idle cache's upkeep. It counts as upkeep under way until it ends (`End`, or
// when it is dropped); ending gives `slot` back unless it was kept, then wakes the Starts that
// wait. So a refill publishes what it made (queues it idle) before it ends.
class UpkeepSlot {
 public:
  UpkeepSlot(UpkeepSlot&& other) noexcept
      : slot(std::move(other.slot)), owner_(std::exchange(other.owner_, nullptr)) {}
  UpkeepSlot& operator=(UpkeepSlot&& other) noexcept {
    if (this != &other) {
      End();
      slot = std::move(other.slot);
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  UpkeepSlot(const UpkeepSlot&) = delete;
  UpkeepSlot& operator=(const UpkeepSlot&) = delete;
  ~UpkeepSlot() { End(); }

  inline void End();

  Slot slot;

 private:
  friend class SlotCounter;
  UpkeepSlot(Slot s, SlotCounter* owner) : slot(std::move(s)), owner_(owner) {}

  SlotCounter* owner_ = nullptr;
};

class SlotCounter {
 public:
  // How long a Start at the limit waits for one upkeep under way to end.
  static constexpr std::chrono::seconds kUpkeepWaitLimit{60};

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

  // A unit for the idle cache's upkeep, unless `max` exist or a Start waits for a slot.
  std::optional<UpkeepSlot> ReserveUpkeep() {
    std::lock_guard lock(mu_);
    return reserveUpkeepLocked();
  }

  // A Start's search for a slot. The Start looks (idle resources, a free unit, whatever else
  // its pool can reclaim) and, finding nothing, calls `Retry`: true means look again, an upkeep
  // having ended since the search began or since the last Retry (it waits for one under way to
  // end); false means that no upkeep holds a unit, so the limit is truly reached, or that the one
  // under way did not end within kUpkeepWaitLimit. From the first Retry until the search is
  // dropped, no upkeep begins.
  class Search {
   public:
    explicit Search(SlotCounter& c) : c_(c) {
      std::lock_guard lock(c_.mu_);
      mark_ = c_.upkeepEnded_;
    }
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;
    ~Search() {
      if (!waiting_) return;
      std::lock_guard lock(c_.mu_);
      --c_.waiting_;
    }

    bool Retry() {
      std::unique_lock lock(c_.mu_);
      if (!waiting_) {
        waiting_ = true;
        ++c_.waiting_;
      }
      if (c_.upkeepEnded_ == mark_) {
        if (c_.upkeep_ == 0) return false;
        // An upkeep ends as soon as the kernel has made or destroyed its resource; one that hangs
        // holds a Start no longer than kUpkeepWaitLimit, which then finds the limit reached.
        if (!c_.upkeepCv_.wait_for(lock, kUpkeepWaitLimit,
                                   [&] { return c_.upkeepEnded_ != mark_; })) {
          return false;
        }
      }
      mark_ = c_.upkeepEnded_;
      return true;
    }

   private:
    SlotCounter& c_;
    uint64_t mark_ = 0;
    bool waiting_ = false;
  };

  // Upkeep under way and Starts waiting for it, for tests and diagnostics.
  int64_t UpkeepUnderWay() const {
    std::lock_guard lock(mu_);
    return upkeep_;
  }
  int64_t StartsWaiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 protected:
  friend class Slot;
  friend class UpkeepSlot;

  std::optional<UpkeepSlot> reserveUpkeepLocked() {
    if (waiting_ > 0) return std::nullopt;
    std::optional<Slot> slot = reserveLocked();
    if (!slot) return std::nullopt;
    ++upkeep_;
    return UpkeepSlot(std::move(*slot), this);
  }
  // An upkeep of an existing resource (the trim's): its unit claimed.
  UpkeepSlot claimUpkeepLocked() {
    ++upkeep_;
    return UpkeepSlot(claimLocked(), this);
  }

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
  // Upkeep under way, upkeep ended so far, and Starts waiting; guarded by mu_.
  int64_t upkeep_ = 0;
  uint64_t upkeepEnded_ = 0;
  int64_t waiting_ = 0;
  std::condition_variable upkeepCv_;

 private:
  void giveBack() {
    std::lock_guard lock(mu_);
    if (total_ > 0) --total_;
  }
  // Gives `slot` back unless it was kept and ends one upkeep, in one step: a woken Start finds
  // the unit free.
  void endUpkeep(Slot& slot) {
    {
      std::lock_guard lock(mu_);
      giveBackLocked(slot);
      if (upkeep_ > 0) --upkeep_;
      ++upkeepEnded_;
    }
    upkeepCv_.notify_all();
  }
};

inline void Slot::GiveBack() {
  if (owner_) std::exchange(owner_, nullptr)->giveBack();
}

inline void UpkeepSlot::End() {
  if (owner_) std::exchange(owner_, nullptr)->endUpkeep(slot);
}

// The count plus the idle queue (oldest first; pushing an element already queued does nothing).
template <typename T>
class IdleSlots : public SlotCounter {
 public:
  IdleSlots(int64_t max, int64_t cacheSize) : SlotCounter(max), cacheSize_(cacheSize), idle_(T{}) {}

  int64_t CacheSize() const { return cacheSize_; }

  // A unit for one more idle resource: while the idle queue holds fewer than `cacheSize`, the
  // count is below `max` and no Start waits for a slot. The pools fill their cache with it; the
  // fill queues what it made idle and keeps the slot before the upkeep ends.
  std::optional<UpkeepSlot> ReserveToFill() {
    std::lock_guard lock(mu_);
    if (idle_.Length() >= cacheSize_) return std::nullopt;
    return reserveUpkeepLocked();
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
  // unit claimed as upkeep (a Start at the limit waits for it to end, the unit then free). When
  // it cannot be destroyed, the caller pushes it back and keeps the unit.
  std::optional<std::pair<T, UpkeepSlot>> PopExcessIdle() {
    std::lock_guard lock(mu_);
    if (idle_.Length() <= cacheSize_) return std::nullopt;
    std::optional<T> e = idle_.TryPop();
    if (!e) return std::nullopt;
    return std::pair<T, UpkeepSlot>(std::move(*e), claimUpkeepLocked());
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

  // The leases that may still be taken without a wait for upkeep: the free units and the idle
  // resources. A unit upkeep holds is not counted, so the figure never exceeds what a Start finds.
  int64_t Available() const {
    std::lock_guard lock(mu_);
    return std::max<int64_t>(max_ - total_, 0) + idle_.Length();
  }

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
