// A ticker for the polls of outside programs: ticks at a fixed period from its start and, like a
// Go ticker, keeps at most one tick pending, so a slow attempt is followed by the next at once
// and the rhythm never bunches up.
#pragma once

#include "internal/util/context.h"

namespace corvalod::runtime::firecracker {

class pollTicker {
 public:
  explicit pollTicker(util::Clock::duration period)
      : period_(period), next_(util::Clock::now() + period) {}

  // Returns at the next tick (at once when one is due), or with the Context's error when it ends
  // first.
  [[nodiscard]] errord::Error Wait(const util::Context& ctx) {
    if (auto err = ctx.Err()) return err;
    const auto now = util::Clock::now();
    if (now < next_) {
      if (auto err = ctx.Sleep(next_ - now)) return err;
      next_ += period_;
      return {};
    }
    next_ += period_ * ((now - next_) / period_ + 1);
    return {};
  }

 private:
  const util::Clock::duration period_;
  util::Clock::time_point next_;
};

}  // namespace corvalod::runtime::firecracker
