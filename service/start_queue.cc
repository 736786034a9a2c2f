#include "service/start_queue.h"

#include <sched.h>

#include <algorithm>
#include <chrono>

#include "internal/metrics/metrics.h"
#include "pkg/errord/grpc.h"
#include "pkg/networkmanager/cpu.h"
#include "service/teardowns.h"

namespace corvalod::server {

// Two per processor, and at least four: on one processor two launches at a time still leave it
// idle while each waits on runc's and the shim's start-up, four keep it busy; on many processors
// more than two each gain nothing and let the launches share the processors too thinly again.
int defaultStartConcurrency(int processors) {
  return std::max(2 * std::max(processors, 1), 4);
}

int usableProcessors() {
  int n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  // The cgroup's quota (or cpuset) bounds what the affinity mask allows.
  if (auto limit = networkmanager::getLocalCpuNum(); limit && *limit > 0) {
    n = n > 0 ? std::min(n, *limit) : *limit;
  }
  return std::max(n, 1);
}

startQueue::startQueue(Options options)
    : slots_(std::max(options.slots, 1)),
      maxWaiting_(options.maxWaiting > 0 ? static_cast<size_t>(options.maxWaiting) : 0) {
  recordDepth();
}

startQueue::turn& startQueue::turn::operator=(turn&& other) noexcept {
  if (this != &other) {
    release();
    q_ = std::exchange(other.q_, nullptr);
  }
  return *this;
}

void startQueue::turn::release() {
  if (startQueue* q = std::exchange(q_, nullptr)) q->releaseTurn();
}

errord::Result<startQueue::turn> startQueue::await(const util::Context& ctx) {
  auto refusedBy = [](const errord::Error& err) {
    metrics::RecordStartQueueRefusal(errord::IsDeadlineExceeded(err) ? "deadline" : "cancelled");
    return errord::Unexpected(err);
  };
  std::unique_lock lock(mu_);
  if (closed_) {
    metrics::RecordStartQueueRefusal("shutdown");
    return errord::Unexpected(shuttingDownRefusal());
  }
  if (auto err = ctx.Err()) return refusedBy(err);
  if (waiting_.empty() && running_ < slots_) {
    ++running_;
    metrics::RecordStartQueueWaitMs(0);
    return turn(this);
  }
  if (maxWaiting_ != 0 && waiting_.size() >= maxWaiting_) {
    metrics::RecordStartQueueRefusal("busy");
    errord::Error busy = errord::Errorf(
        "the daemon is busy: %d sandbox starts are already waiting for their turn: %w",
        waiting_.size(), errord::Error(errord::ErrResourceExhausted));
    // RESOURCE_EXHAUSTED for the client, the sentinel for the daemon's own tests of it.
    return errord::Unexpected(errord::Error::Wrap(
        busy.Message(),
        {errord::Error::FromStatus(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                                busy.Message())),
         busy}));
  }
  const auto queuedAt = std::chrono::steady_clock::now();
  waiter self;
  const auto at = waiting_.insert(waiting_.end(), &self);
  recordDepth();
  ctx.Wait(self.cv, lock, [&] { return self.admitted || closed_; });
  if (self.admitted) {
    const auto waited = std::chrono::steady_clock::now() - queuedAt;
    metrics::RecordStartQueueWaitMs(
        std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    turn admitted(this);
    // Let in at the same moment as its context ended: the turn goes to the next one.
    if (auto err = ctx.Err()) {
      lock.unlock();
      admitted.release();
      return refusedBy(err);
    }
    return admitted;
  }
  waiting_.erase(at);
  recordDepth();
  if (closed_) {
    metrics::RecordStartQueueRefusal("shutdown");
    return errord::Unexpected(shuttingDownRefusal());
  }
  return refusedBy(ctx.Err());
}

void startQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (waiter* w : waiting_) w->cv.notify_all();
}

size_t startQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

int startQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void startQueue::releaseTurn() {
  std::lock_guard lock(mu_);
  --running_;
  admitWaiting();
}

void startQueue::admitWaiting() {
  bool admitted = false;
  while (!waiting_.empty() && running_ < slots_) {
    waiter* next = waiting_.front();
    waiting_.pop_front();
    next->admitted = true;
    ++running_;
    next->cv.notify_all();
    admitted = true;
  }
  if (admitted) recordDepth();
}

void startQueue::recordDepth() const {
  metrics::RecordStartQueueDepth(static_cast<double>(waiting_.size()));
}

}  // namespace corvalod::server
