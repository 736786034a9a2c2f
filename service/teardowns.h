// The sandboxes whose Delete has answered while their teardown (unmounts, the filesystem and
// pool releases, the bundle's removal) still runs behind the answer. Their identifiers stay
// reserved until the teardown ends: a Start of the same identifier waits here first, and a Start
// refused for the sandbox limit waits for one of them to end before it tries again. Once the
// shutdown has begun no Start waits here any more: it is answered with the shutdown's refusal,
// since the teardown it would wait for may never end before the daemon stops. Safe from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::server {

// What a Start is answered once the shutdown has begun: UNAVAILABLE, "sandbox service is shutting
// down".
[[nodiscard]] errord::Error shuttingDownRefusal();

class pendingTeardowns {
 public:
  void add(const std::string& id);
  void remove(const std::string& id);
  // Returns once no teardown of `id` is pending, or the context's error when it ends first, or
  // shuttingDownRefusal() once the waits are refused while one still is.
  [[nodiscard]] errord::Error awaitEnd(const util::Context& ctx, const std::string& id);
  // With teardowns pending, waits until one of them ends and answers true; false at once when
  // none is pending, when the context ends first, or once the waits are refused.
  bool awaitAnyEnd(const util::Context& ctx);
  // The shutdown has begun: every wait above under way ends now, and every later one at once.
  void refuseWaits();
  bool refusingWaits() const;
  // The Starts waiting in awaitEnd or awaitAnyEnd now.
  size_t waiting() const;
  // Waits up to `limit` until none is pending; false when some still are.
  bool awaitNone(std::chrono::nanoseconds limit);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::multiset<std::string> ids_;  // guarded by mu_
  uint64_t ended_ = 0;              // guarded by mu_; teardowns ended so far
  bool refusing_ = false;           // guarded by mu_
  size_t waiting_ = 0;              // guarded by mu_
};

}  // namespace corvalod::server
