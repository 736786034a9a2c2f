// Exponential back-off for retry loops: initial, initial × factor, ... capped at max.
// Not thread-safe: each retry loop owns its own.
#pragma once

#include <algorithm>
#include <chrono>

namespace corvalod::util {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  Backoff(Duration initial, double factor, Duration max)
      : initial_(initial), factor_(factor < 1 ? 1 : factor), max_(max), next_(initial) {}

  // The delay to wait now; the following call gives the next one.
  Duration Next() {
    Duration current = std::min(next_, max_);
    const double grown = static_cast<double>(current.count()) * factor_;
    next_ = grown >= static_cast<double>(max_.count()) ? max_
                                                        : Duration(static_cast<Duration::rep>(grown));
    return current;
  }

  // Starts again from `initial`.
  void Reset() { next_ = initial_; }

 private:
  const Duration initial_;
  const double factor_;
  const Duration max_;
  Duration next_;
};

}  // namespace corvalod::util
