/*
 * Hands out a bounded number of launch slots in arrival order. join either grants a slot at once
 * or puts the caller's entry at the back of the line, and the returned turn keeps that place until
 * it is released. While in line, the oldest entries may pass awaitPreparation early, then report
 * prepared and block in awaitTurn. Giving up a place goes through leave, which passes a freed slot
 * to the front of the line and wakes those who may now prepare. One mutex guards the line, the
 * counters and the entries' flags, while each entry has its own condition variable.
 */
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
    // When the mask could not be read n is still 0, so the limit stands alone; with 8 processors
    // in the mask and a limit of 2 the result is 2.
    n = n > 0 ? std::min(n, *limit) : *limit;
  }
  return std::max(n, 1);
}

startQueue::startQueue(Options options)
    : slots_(std::max(options.slots, 1)),
      maxWaiting_(options.maxWaiting > 0 ? static_cast<size_t>(options.maxWaiting) : 0),
      lookahead_(options.lookahead < 0 ? std::max(options.slots, 1) : options.lookahead),
      headroom_(std::move(options.headroom)) {
  recordDepth();
}

startQueue::turn& startQueue::turn::operator=(turn&& other) noexcept {
  if (this != &other) {
    release();
    // The place held so far is given up first, or its slot would stay counted as running.
    q_ = std::exchange(other.q_, nullptr);
    e_ = std::move(other.e_);
  }
  return *this;
}

void startQueue::turn::release() {
  // Clearing q_ first makes a second release do nothing. The entry is freed only after leave,
  // because waiting_ holds a raw pointer to it.
  if (startQueue* q = std::exchange(q_, nullptr)) q->leave(*e_);
  e_.reset();
}

bool startQueue::turn::held() const {
  if (q_ == nullptr) return false;
  std::lock_guard lock(q_->mu_);
  return e_->admitted;
}

bool startQueue::turn::awaitPreparation(const util::Context& ctx) {
  if (q_ == nullptr) return false;
  std::unique_lock lock(q_->mu_);
  entry& e = *e_;
  if (e.admitted || e.prepared) return false;
  ctx.Wait(e.cv, lock,
           [&] { return e.admitted || q_->closed_ || q_->mayPrepareAhead(e); });
  // The wait can also end through the context, so the conditions are tested again under the same
  // lock.
  return !e.admitted && !q_->closed_ && q_->mayPrepareAhead(e);
}

void startQueue::turn::prepared() {
  if (q_ == nullptr) return;
  std::lock_guard lock(q_->mu_);
  if (e_->prepared) return;
  e_->prepared = true;
  // Only admitted entries are in this counter; mayPrepareAhead finds the unprepared waiting ones
  // by walking the line.
  if (e_->admitted) --q_->runningUnprepared_;
  q_->wakeLookahead();
}

errord::Error startQueue::turn::awaitTurn(const util::Context& ctx) {
  if (q_ == nullptr) return errord::Error::New("the start has left the queue");
  std::unique_lock lock(q_->mu_);
  entry& e = *e_;
  ctx.Wait(e.cv, lock, [&] { return e.admitted || q_->closed_; });
  // Let in at the same moment as its context ended: the turn goes to the next one.
  if (e.admitted && !ctx.Err()) return {};
  errord::Error err = q_->refusal(ctx);
  // leave locks mu_ again, and std::mutex is not recursive.
  lock.unlock();
  release();
  return err;
}

errord::Error startQueue::refusal(const util::Context& ctx) const {
  // An ended context takes precedence over the shutdown when both hold.
  if (auto err = ctx.Err()) {
    metrics::RecordStartQueueRefusal(errord::IsDeadlineExceeded(err) ? "deadline" : "cancelled");
    return err;
  }
  metrics::RecordStartQueueRefusal("shutdown");
  return shuttingDownRefusal();
}

errord::Result<startQueue::turn> startQueue::join(const util::Context& ctx) {
  std::unique_lock lock(mu_);
  if (closed_) {
    metrics::RecordStartQueueRefusal("shutdown");
    return errord::Unexpected(shuttingDownRefusal());
  }
  if (ctx.Err()) return errord::Unexpected(refusal(ctx));
  auto e = std::make_unique<entry>();
  // A newcomer takes a slot directly only when nobody waits, so it cannot overtake the line.
  if (waiting_.empty() && running_ < slots_) {
    e->admitted = true;
    ++running_;
    ++runningUnprepared_;
    metrics::RecordStartQueueWaitMs(0);
    return turn(this, std::move(e));
  }
  // With 4 slots and a cap of 2, four Starts run, two wait and the seventh is refused.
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
  e->queuedAt = std::chrono::steady_clock::now();
  e->inLine = true;
  // The entry lives on the heap, so this pointer stays valid when the turn is moved; the stored
  // iterator lets leave erase it without a search.
  e->at = waiting_.insert(waiting_.end(), e.get());
  recordDepth();
  return turn(this, std::move(e));
}

errord::Result<startQueue::turn> startQueue::await(const util::Context& ctx) {
  auto place = join(ctx);
  if (!place) return place;
  if (auto err = place->awaitTurn(ctx)) return errord::Unexpected(err);
  return place;
}

void startQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (entry* e : waiting_) e->cv.notify_all();
}

bool startQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t startQueue::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

int startQueue::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void startQueue::leave(entry& e) {
  std::lock_guard lock(mu_);
  if (e.admitted) {
    --running_;
    if (!e.prepared) --runningUnprepared_;
    admitWaiting();
  } else if (e.inLine) {
    waiting_.erase(e.at);
    e.inLine = false;
    recordDepth();
  }
  // Whoever looked past this Start looks again.
  wakeLookahead();
}

void startQueue::admitWaiting() {
  bool admitted = false;
  while (!waiting_.empty() && running_ < slots_) {
    entry* next = waiting_.front();
    waiting_.pop_front();
    next->inLine = false;
    next->admitted = true;
    metrics::RecordStartQueueWaitMs(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - next->queuedAt)
                                        .count());
    ++running_;
    if (!next->prepared) ++runningUnprepared_;
    next->cv.notify_all();
    admitted = true;
  }
  if (admitted) recordDepth();
}

// With one running Start unprepared and two waiting ahead, one of them prepared, unpreparedAhead
// is 2, so headroom must be at least 3. headroom_ runs with mu_ held and must not call back into a
// method that locks it.
bool startQueue::mayPrepareAhead(const entry& e) const {
  if (!e.inLine) return false;
  int64_t unpreparedAhead = runningUnprepared_;
  int position = 0;
  for (const entry* w : waiting_) {
    if (w == &e) break;
    if (++position >= lookahead_) return false;
    if (!w->prepared) ++unpreparedAhead;
  }
  // Catches a lookahead of 0, where even the front entry may not prepare early.
  if (position >= lookahead_) return false;
  return !headroom_ || headroom_() > unpreparedAhead;
}

void startQueue::wakeLookahead() const {
  int n = 0;
  for (entry* w : waiting_) {
    if (n++ >= lookahead_) break;
    w->cv.notify_all();
  }
}

void startQueue::recordDepth() const {
  metrics::RecordStartQueueDepth(static_cast<double>(waiting_.size()));
}

}  // namespace corvalod::server
