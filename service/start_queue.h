// The admission of the runtime work of Starts: at most a fixed number of Starts launch their
// runtime at once, the others wait for their turn, first come first served.
//
// A runtime launch (runc's create and start, a VM's boot) has a fixed time to show its sandbox
// running, counted from its own beginning. Launched all at once, a burst of Starts on a few
// processors would share them so thinly that none reaches its sandbox in that time, and every one
// would be undone; taking turns, each gets the processors for the time it needs. A Start waits as
// long as its context allows; once the waiting room is full (when it has a cap), once its context
// ends, or once the queue is closed for the shutdown, it leaves with an error and nothing
// admitted. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::server {

// The number of runtime launches at once for `processors` usable processors: two per processor,
// at least four.
int defaultStartConcurrency(int processors);
// The processors the daemon may use: its affinity mask, bounded by its cgroup's CPU quota or
// cpuset when they can be read; at least 1.
int usableProcessors();

class startQueue {
 public:
  struct Options {
    int slots = 1;       // launches at once; below 1 means 1
    int maxWaiting = 0;  // Starts that may wait; 0 or below: no cap
  };
  explicit startQueue(Options options);
  startQueue(const startQueue&) = delete;
  startQueue& operator=(const startQueue&) = delete;

  // A Start's turn: held while its runtime work runs; its release (or its end) lets in the Start
  // that waited longest.
  class turn {
   public:
    turn() = default;
    turn(turn&& other) noexcept : q_(std::exchange(other.q_, nullptr)) {}
    turn& operator=(turn&& other) noexcept;
    ~turn() { release(); }
    void release();
    bool held() const { return q_ != nullptr; }

   private:
    friend class startQueue;
    explicit turn(startQueue* q) : q_(q) {}
    startQueue* q_ = nullptr;
  };

  // Waits for a turn behind the Starts that came before. Fails, with nothing held: with the
  // context's error (ErrCanceled, ErrDeadlineExceeded) when it ends first, at once when it has
  // ended already; with ErrResourceExhausted ("the daemon is busy ...") at once when the cap of
  // waiting Starts is reached; with shuttingDownRefusal() once the queue is closed.
  [[nodiscard]] errord::Result<turn> await(const util::Context& ctx);

  // Refuses every Start that waits, now, and every later one; the turns held stay held.
  void close();

  int slots() const { return slots_; }
  size_t waiting() const;
  int running() const;

 private:
  struct waiter {
    std::condition_variable_any cv;
    bool admitted = false;  // guarded by mu_
  };
  void releaseTurn();
  // Lets in waiting Starts, oldest first, while a slot is free. With mu_ held.
  void admitWaiting();
  void recordDepth() const;

  const int slots_;
  const size_t maxWaiting_;  // 0: no cap
  mutable std::mutex mu_;
  std::list<waiter*> waiting_;  // guarded by mu_; oldest first
  int running_ = 0;             // guarded by mu_
  bool closed_ = false;         // guarded by mu_
};

}  // namespace corvalod::server
