// The creator task of a pool: the one thread that makes the pool's resources.
//
// It first fills the pool's cache, then makes one resource for each request, in request order,
// until it stops; between requests it may run a periodic task (the interface pool trims its idle
// cache that way). A caller that found no idle resource reserves a slot and waits in `Create`
// for the creator's answer. A failed creation gives the slot back before the answer is delivered,
// so the caller sees the count restored.
//
// Thread safety: `Create` may be called from any thread, also while the fill runs (it waits for
// the fill to end). `Start`, `RequestStop` and `Stop` are called by the owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "pkg/errord/errord.h"
#include "pkg/pool/slots.h"

namespace corvalod::pool {

template <typename T>
class Creator {
 public:
  struct Tasks {
    // Runs once when the creator starts; it looks at the token before each creation.
    std::function<void(const std::stop_token&)> fill;
    // Makes one resource for a waiting `Create`; logs its own failure.
    std::function<errord::Result<T>()> create;
    // Runs every `tickInterval` between requests; none when the interval is 0.
    std::chrono::milliseconds tickInterval{0};
    std::function<void()> tick;
  };

  struct Created {
    T value;
    Slot slot;  // the slot handed to Create, for the caller to keep
  };

  Creator() = default;
  Creator(const Creator&) = delete;
  Creator& operator=(const Creator&) = delete;
  ~Creator() { Stop(); }

  void Start(Tasks tasks) {
    tasks_ = std::move(tasks);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // Hands a creation request with `slot` to the creator and waits for its answer. A failed
  // creation has given the slot back. Nothing when the creator stops before it answers; the slot
  // is then given back once neither side holds the request.
  std::optional<errord::Result<Created>> Create(Slot slot) {
    auto req = std::make_shared<request>();
    req->slot = std::move(slot);
    std::unique_lock lock(mu_);
    if (stopping_) return std::nullopt;
    queue_.push_back(req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req->answer.has_value() || stopping_; });
    if (!req->answer) return std::nullopt;
    if (!*req->answer) return errord::Result<Created>(errord::Unexpected(req->answer->error()));
    return errord::Result<Created>(Created{std::move(**req->answer), std::move(req->slot)});
  }

  // Stops taking requests and wakes every waiter; the creation in progress runs to its end.
  void RequestStop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.request_stop();
  }

  // RequestStop, then waits for the task to end.
  void Stop() {
    RequestStop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct request {
    Slot slot;
    std::optional<errord::Result<T>> answer;  // guarded by mu_
  };

  void run(const std::stop_token& stop) {
    if (tasks_.fill) tasks_.fill(stop);
    const bool ticking = tasks_.tickInterval.count() > 0 && tasks_.tick;
    auto nextTick = std::chrono::steady_clock::now() + tasks_.tickInterval;
    std::unique_lock lock(mu_);
    const auto ready = [this] { return stopping_ || !queue_.empty(); };
    while (!stop.stop_requested() && !stopping_) {
      if (ticking) {
        cv_.wait_until(lock, stop, nextTick, ready);
      } else {
        cv_.wait(lock, stop, ready);
      }
      if (stop.stop_requested() || stopping_) break;
      if (!queue_.empty()) {
        std::shared_ptr<request> req = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        errord::Result<T> made = tasks_.create();
        if (!made) req->slot.GiveBack();
        lock.lock();
        req->answer = std::move(made);
        cv_.notify_all();
        continue;
      }
      if (ticking && std::chrono::steady_clock::now() >= nextTick) {
        lock.unlock();
        tasks_.tick();
        lock.lock();
        nextTick = std::chrono::steady_clock::now() + tasks_.tickInterval;
      }
    }
    // Requests never taken up give their slots back as they go; their callers see the stop.
    std::deque<std::shared_ptr<request>> dropped = std::move(queue_);
    queue_.clear();
    lock.unlock();
  }

  Tasks tasks_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<request>> queue_;  // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  std::jthread thread_;
};

}  // namespace corvalod::pool
