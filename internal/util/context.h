// Request contexts: cancellation, a deadline and values, carried down every call that can block.
//
// A Context is a cheap handle to a shared node; copies observe the same cancellation. A derived
// context ends when its parent ends, when its own cancel function is called, or when its deadline
// passes. WithoutCancel keeps the parent's values but never ends.
//
//   auto [ctx, cancel] = util::WithTimeout(parent, 10s);
//   if (auto err = ctx.Err()) return err;             // ErrCanceled / ErrDeadlineExceeded
//   ctx.WaitFor(cv, lock, 5s, [&] { return ready; });  // returns early when ctx ends
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "pkg/errord/errord.h"

namespace corvalod::util {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  struct Node;

  // The root context: never ends, has no values. (A default-constructed Context is the same.)
  static Context Background();
  Context();

  // True once the context has ended.
  bool Done() const;
  // Success while the context runs; errord::ErrCanceled or errord::ErrDeadlineExceeded after.
  errord::Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // A token whose stop is requested when the context ends (never, for a context that cannot
  // end). A passed deadline requests it from the deadline timer's thread, or from the first
  // Done()/Err() that notices it.
  std::stop_token StopToken() const;

  // The value stored under `key` by WithValue in this context or an ancestor.
  const std::any* Value(const std::string& key) const;
  // The text value under `key`, when it is a std::string.
  std::optional<std::string> StringValue(const std::string& key) const;

  // Blocks until the context ends or `d` passes. Returns Err() (success when the time passed).
  errord::Error Sleep(Clock::duration d) const;
  // Blocks until the context ends. Returns Err().
  errord::Error WaitDone() const;

  // Waits on `cv` (with `lock` held, as std::condition_variable_any::wait) until `pred` holds,
  // the context ends or `timeout` passes. Returns pred(). Any notifier must also notify `cv`;
  // the context's own end wakes the wait by itself (the stop token's wait cannot miss it).
  template <typename Pred>
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
               Clock::duration timeout, Pred pred) const {
    return WaitUntil(cv, lock, Clock::now() + timeout, std::move(pred));
  }
  template <typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                 Clock::time_point until, Pred pred) const;
  // Waits until `pred` holds or the context ends. Returns pred().
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    return WaitUntil(cv, lock, Clock::time_point::max(), std::move(pred));
  }

  // Runs `fn` once when the context ends (at once, on this thread, when it already has). The
  // returned handle unregisters `fn` when destroyed or reset; `fn` never runs after that returns.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    using Callback = std::stop_callback<std::function<void()>>;
    std::unique_ptr<Callback> callback_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<Node>& node() const { return node_; }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

using CancelFunc = std::function<void()>;

inline Context Background() { return Context::Background(); }
// A child that ends when `cancel` is called (idempotent, safe from any thread) or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (with ErrDeadlineExceeded).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
// A child carrying `value` under `key`; it ends with its parent.
Context WithValue(const Context& parent, std::string key, std::any value);
// A child with the parent's values that never ends.
Context WithoutCancel(const Context& parent);

template <typename Pred>
bool Context::WaitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                        Clock::time_point until, Pred pred) const {
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  if (Done()) return pred();
  std::stop_token token = StopToken();
  if (until == Clock::time_point::max()) {
    cv.wait(lock, token, pred);
  } else {
    cv.wait_until(lock, token, until, pred);
  }
  return pred();
}

}  // namespace corvalod::util
