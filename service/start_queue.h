// The admission of the runtime work of Starts: at most a fixed number of Starts launch their
// runtime at once, the others wait for their turn, first come first served.
//
// A runtime launch (runc's create and start, a VM's boot) has a fixed time to show its sandbox
// running, counted from its own beginning. Launched all at once, a burst of Starts on a few
// processors would share them so thinly that none reaches its sandbox in that time, and every one
// would be undone; taking turns, each gets the processors for the time it needs. A Start waits as
// long as its context allows; once the waiting room is full (when it has a cap), once its context
// ends, or once the queue is closed for the shutdown, it leaves with an error and nothing
// admitted. The oldest waiting Starts may take their pooled resources while they wait, so that a
// turn holds the launch alone, but only as far as the pools can serve every Start ahead of them
// as well. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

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
    // How many of the waiting Starts, oldest first, may prepare ahead of their turn; below 0:
    // as many as there are slots.
    int lookahead = -1;
    // How many more Starts the pools can serve now without one failing at its limit, never more
    // than they can; none: no limit.
    std::function<int64_t()> headroom;
  };
  explicit startQueue(Options options);
  startQueue(const startQueue&) = delete;
  startQueue& operator=(const startQueue&) = delete;

 private:
  struct entry {
    std::condition_variable_any cv;
    std::chrono::steady_clock::time_point queuedAt;
    // All guarded by mu_.
    bool admitted = false;
    bool inLine = false;   // in waiting_, at `at`
    bool prepared = false;  // takes no more pooled resources
    std::list<entry*>::iterator at;
  };

 public:
  // A Start's place, from joining the line until it leaves: held() once it has its turn, which
  // lasts while its runtime work runs. Leaving (release, or the end of the place) lets in the
  // Start that waited longest. Used by one task at a time.
  class turn {
   public:
    turn() = default;
    turn(turn&& other) noexcept
        : q_(std::exchange(other.q_, nullptr)), e_(std::move(other.e_)) {}
    turn& operator=(turn&& other) noexcept;
    ~turn() { release(); }
    void release();
    bool held() const;

    // Waits until the Start may take its pooled resources before its turn (true), or until it
    // has its turn or its wait has ended (false: awaitTurn tells which). A waiting Start may while
    // it is among the `lookahead` oldest waiting ones and the pools' headroom covers it and every
    // Start ahead of it that has not finished its preparation: what it takes can never be what a
    // Start ahead of it finds missing.
    bool awaitPreparation(const util::Context& ctx);
    // The Start has taken its pooled resources (or given up taking them).
    void prepared();
    // Waits for the turn; the errors of startQueue::await, with the place left.
    [[nodiscard]] errord::Error awaitTurn(const util::Context& ctx);

   private:
    friend class startQueue;
    turn(startQueue* q, std::unique_ptr<entry> e) : q_(q), e_(std::move(e)) {}
    startQueue* q_ = nullptr;
    std::unique_ptr<entry> e_;
  };

  // A place behind the Starts that came before: it has its turn at once when a slot is free and
  // nobody waits. Fails, with no place: with the context's error (ErrCanceled,
  // ErrDeadlineExceeded) when it has ended; with ErrResourceExhausted ("the daemon is busy ...")
  // when the cap of waiting Starts is reached; with shuttingDownRefusal() once the queue is closed.
  [[nodiscard]] errord::Result<turn> join(const util::Context& ctx);
  // join, then the wait for the turn: fails with join's errors, and with the context's when it
  // ends first, or the shutdown's when the queue closes first, with nothing held.
  [[nodiscard]] errord::Result<turn> await(const util::Context& ctx);

  // Refuses every Start that waits, now, and every later one; the turns held stay held.
  void close();

  bool closed() const;
  int slots() const { return slots_; }
  int lookahead() const { return lookahead_; }
  size_t waiting() const;
  int running() const;

 private:
  void leave(entry& e);
  // Lets in waiting Starts, oldest first, while a slot is free. With mu_ held.
  void admitWaiting();
  // With mu_ held.
  bool mayPrepareAhead(const entry& e) const;
  void wakeLookahead() const;
  void recordDepth() const;
  [[nodiscard]] errord::Error refusal(const util::Context& ctx) const;

  const int slots_;
  const size_t maxWaiting_;  // 0: no cap
  const int lookahead_;
  const std::function<int64_t()> headroom_;
  mutable std::mutex mu_;
  std::list<entry*> waiting_;    // guarded by mu_; oldest first
  int running_ = 0;              // guarded by mu_
  int runningUnprepared_ = 0;    // of running_, those still preparing; guarded by mu_
  bool closed_ = false;          // guarded by mu_
};

}  // namespace corvalod::server
