// Single-flight: concurrent calls for the same key share one run of the work.
//
// The run executes in a thread that the group owns, not in a caller's thread, so every caller can
// give up (its Context ends) while the work goes on to the end; Delete of a sandbox relies on that.
// Finished threads are joined by the next Do and by the destructor, which waits for every run
// still going. No thread is ever detached.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

template <typename K, typename R, typename Hash = std::hash<K>>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Waits for every run that is still going.
  ~SingleFlight() {
    std::vector<std::shared_ptr<Call>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, call] : calls_) all.push_back(call);
      all.insert(all.end(), finished_.begin(), finished_.end());
    }
    for (auto& call : all) {
      if (call->thread.joinable()) call->thread.join();
    }
  }

  // Runs `fn` for `key` unless a run for `key` is already going, and waits for that run's result.
  // When `ctx` ends first the caller gets ctx.Err() and the run continues; a later Do of the same
  // key joins it while it lasts. `fn` must not call Do with its own key.
  [[nodiscard]] errord::Result<R> Do(const Context& ctx, const K& key, std::function<R()> fn) {
    std::shared_ptr<Call> call;
    std::vector<std::shared_ptr<Call>> reap;
    {
      std::lock_guard lock(mu_);
      reap.swap(finished_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        call = it->second;
      } else {
        call = std::make_shared<Call>();
        calls_.emplace(key, call);
        // Assigned under mu_: the run hands itself to finished_ under mu_ too, so nobody joins
        // the thread before this assignment is complete.
        call->thread = std::jthread([this, key, raw = call.get(), fn = std::move(fn)] {
          Run(key, raw, fn);
        });
      }
    }
    for (auto& done : reap) done->thread.join();

    std::unique_lock lock(call->mu);
    ++call->waiters;
    const bool finished = ctx.Wait(call->cv, lock, [&] { return call->result.has_value(); });
    --call->waiters;
    if (!finished) return errord::Unexpected(ctx.Err());
    return *call->result;
  }

  // Whether a run for `key` is going.
  bool InFlight(const K& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }

  // How many callers are waiting for the run of `key` now.
  int Waiters(const K& key) const {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mu_);
      auto it = calls_.find(key);
      if (it == calls_.end()) return 0;
      call = it->second;
    }
    std::lock_guard lock(call->mu);
    return call->waiters;
  }

 private:
  struct Call {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<R> result;  // guarded by mu; set once when the run ends
    int waiters = 0;          // guarded by mu
    std::jthread thread;      // assigned and joined under the rules above
  };

  void Run(const K& key, Call* call, const std::function<R()>& fn) {
    R r = fn();
    // The result and the end of the run are published together under mu_, so a Do that comes
    // later starts a new run instead of taking this one's (possibly stale) result.
    {
      std::lock_guard group_lock(mu_);
      {
        std::lock_guard lock(call->mu);
        call->result.emplace(std::move(r));
      }
      auto it = calls_.find(key);
      if (it != calls_.end() && it->second.get() == call) {
        finished_.push_back(std::move(it->second));
        calls_.erase(it);
      }
    }
    call->cv.notify_all();
  }

  // Lock order: mu_ before a Call's mu.
  mutable std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>, Hash> calls_;  // guarded by mu_: runs going
  std::vector<std::shared_ptr<Call>> finished_;  // guarded by mu_: ended runs not yet joined
};

}  // namespace corvalod::util
