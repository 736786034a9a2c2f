// A value computed once, on first use, by whichever caller comes first; the others wait for it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace corvalod::util {

template <typename T>
class OnceResult {
 public:
  // The value of the first call's `fn`; later calls return it without running theirs.
  const T& Do(const std::function<T()>& fn) {
    std::call_once(once_, [&] {
      value_.emplace(fn());
      done_.store(true, std::memory_order_release);
    });
    return *value_;
  }

  // Whether the value has been computed.
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::once_flag once_;
  std::optional<T> value_;  // written once inside call_once, read only after it
  std::atomic<bool> done_{false};
};

}  // namespace corvalod::util
