/*
 * Plays a scripted container runtime for tests: setters queue wait outcomes or fix what list,
 * start and delete calls answer, and the runtime calls record themselves and return that script.
 * One mutex guards the script and the counters. A single condition variable is notified when a
 * wait outcome is queued and when a wait or list counter moves, so a test can block until the code
 * under test reaches a given point.
 */
#include "test/fakes/fake_handler.h"

#include <utility>

namespace corvalod::fakes {

void FakeHandler::FinishWait(const std::string& id, runtime::Exit exit) {
  std::lock_guard lock(mu_);
  // Outcomes queue per id and may arrive before the wait: after two queued exits, the first two
  // Wait calls return them in order and a third blocks.
  waits_[id].outcomes.push_back(Outcome{false, exit, {}});
  cv_.notify_all();
}

void FakeHandler::FailWait(const std::string& id, errord::Error err) {
  std::lock_guard lock(mu_);
  waits_[id].outcomes.push_back(Outcome{true, {}, std::move(err)});
  cv_.notify_all();
}

bool FakeHandler::AwaitLocked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                              const std::function<bool()>& pred) {
  // Returns the predicate's last value, so false means the timeout passed with the condition still
  // unmet. The mutex is released while sleeping, which lets the counters advance.
  return cv_.wait_for(lock, timeout, pred);
}

bool FakeHandler::AwaitWaitCalls(const std::string& id, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Counts are running totals: after two calls, n = 2 returns at once, and awaiting one more takes
  // n = 3.
  return AwaitLocked(lock, timeout, [&] { return waits_[id].calls >= n; });
}

bool FakeHandler::AwaitWaitCancels(const std::string& id, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return AwaitLocked(lock, timeout, [&] { return waits_[id].cancels >= n; });
}

bool FakeHandler::AwaitWaitReturns(const std::string& id, int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return AwaitLocked(lock, timeout, [&] { return waits_[id].returns >= n; });
}

int FakeHandler::WaitCalls(const std::string& id) const {
  std::lock_guard lock(mu_);
  // Uses find because operator[] would insert an entry, which a const method cannot do.
  auto it = waits_.find(id);
  return it == waits_.end() ? 0 : it->second.calls;
}

int FakeHandler::WaitCancels(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = waits_.find(id);
  return it == waits_.end() ? 0 : it->second.cancels;
}

void FakeHandler::SetStates(std::vector<runtime::State> states) {
  std::lock_guard lock(mu_);
  states_ = std::move(states);
}

void FakeHandler::SetListError(errord::Error err) {
  std::lock_guard lock(mu_);
  listErr_ = std::move(err);
}

void FakeHandler::SetListDelay(std::chrono::nanoseconds delay) {
  std::lock_guard lock(mu_);
  listDelay_ = delay;
}

void FakeHandler::SetListHang(bool hang) {
  std::lock_guard lock(mu_);
  listHang_ = hang;
}

void FakeHandler::SetListHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  listHook_ = std::move(hook);
}

int FakeHandler::ListCalls() const {
  std::lock_guard lock(mu_);
  return listCalls_;
}

bool FakeHandler::AwaitListCalls(int n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return AwaitLocked(lock, timeout, [&] { return listCalls_ >= n; });
}

void FakeHandler::SetStartError(errord::Error err) {
  std::lock_guard lock(mu_);
  startErr_ = std::move(err);
}

void FakeHandler::SetDeleteError(errord::Error err) {
  std::lock_guard lock(mu_);
  deleteErr_ = std::move(err);
}

std::vector<std::string> FakeHandler::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::vector<std::string> FakeHandler::Deleted() const {
  std::lock_guard lock(mu_);
  return deleted_;
}

errord::Error FakeHandler::Delete(const util::Context&, const std::string& id) {
  std::lock_guard lock(mu_);
  // Recorded before the scripted error is returned, so failed attempts are listed too.
  deleted_.push_back(id);
  return deleteErr_;
}

errord::Error FakeHandler::Start(const util::Context&, const runtime::StartConfig& config) {
  std::lock_guard lock(mu_);
  started_.push_back(config.ID);
  return startErr_;
}

errord::Result<std::vector<runtime::State>> FakeHandler::List(const util::Context& ctx) {
  std::vector<runtime::State> states;
  errord::Error err;
  std::chrono::nanoseconds delay{0};
  bool hang = false;
  std::function<void()> hook;
  {
    // Copies the script under the lock, so changes made during the delay or by the hook affect
    // only later calls. The count rises first, making a hanging call visible to AwaitListCalls.
    std::lock_guard lock(mu_);
    ++listCalls_;
    cv_.notify_all();
    states = states_;
    err = listErr_;
    delay = listDelay_;
    hang = listHang_;
    hook = listHook_;
  }
  if (hang) {
    (void)ctx.WaitDone();
    return errord::Unexpected(ctx.Err());
  }
  if (delay.count() > 0) {
    if (auto e = ctx.Sleep(std::chrono::duration_cast<util::Clock::duration>(delay))) {
      return errord::Unexpected(e);
    }
  }
  // Runs with the mutex released, so the hook may call this object's own methods without
  // deadlocking.
  if (hook) hook();
  if (err) return errord::Unexpected(err);
  return states;
}

errord::Result<runtime::Exit> FakeHandler::Wait(const util::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  ++waits_[id].calls;
  cv_.notify_all();
  ctx.Wait(cv_, lock, [&] { return !waits_[id].outcomes.empty(); });
  PerID& w = waits_[id];
  // The queue decides, not the context: an outcome already queued is delivered even if the context
  // has ended. An empty queue here counts as a cancel, not a return.
  if (w.outcomes.empty()) {
    ++w.cancels;
    cv_.notify_all();
    return errord::Unexpected(ctx.Err());
  }
  Outcome o = std::move(w.outcomes.front());
  w.outcomes.pop_front();
  ++w.returns;
  cv_.notify_all();
  if (o.failed) return errord::Unexpected(o.err);
  return o.exit;
}

}  // namespace corvalod::fakes
