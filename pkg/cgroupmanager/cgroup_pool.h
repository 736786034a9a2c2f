// The cgroup pool: cgroups kept ready below one root cgroup that the daemon owns.
//
// Every pooled cgroup is a direct child of the root, named root + "/" + twelve random letters and
// digits. A cgroup is idle (queued for the next sandbox), leased (to one sandbox until Recycle),
// or waiting for removal by the pool's deleter. The leased set is recorded in the metadata store
// under "cgroup", so a restarted daemon recognises the cgroups of sandboxes still running and
// takes every other child of the root back into the idle queue or removes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "pkg/cgroupmanager/cgroup_ops.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/store/store.h"

namespace corvalod::cgroupmanager {

// The store key of the lease record {"items":[...],"baselines":{...}}: the leased names, and per
// name what its cgroup had counted before the lease (CounterBaseline, its non-zero figures as
// "cpu_usage_ns", "cpu_user_ns", "cpu_kernel_ns", "memory_peak_bytes" and "oom_kills"), so a
// restarted daemon counts each sandbox from where its lease began.
inline constexpr const char* kCgroupStoreKey = "cgroup";
inline constexpr const char* kBaselinesKey = "baselines";

inline constexpr const char* errCgroupManagerStopped = "cgroup manager is stopped";

// Timing of the pool's tasks; the defaults are the daemon's, tests shorten them.
struct PoolOptions {
  std::chrono::milliseconds storeInterval{5000};
  std::chrono::milliseconds gcInitialBackoff{100};
  std::chrono::milliseconds gcMaxBackoff{10000};
  // Called on the creator's thread once the start-up fill of the idle cache has ended: a lease
  // taken before then may still be followed by one more cgroup of the fill.
  std::function<void()> fillEnded;
};

// Builds the pool under cgroup_root_name: checks the settings, prepares the root, takes back the
// cgroups found below it (leased again when the store's record lists them) and starts the
// creator, deleter and saver tasks. `max` bounds leased + idle + in-creation cgroups.
[[nodiscard]] errord::Result<std::shared_ptr<CgroupManager>> NewCgroupManager(
    std::shared_ptr<store::DbStore> db, int max, const config::ResourceConfig& cfg);

// The same on given operations (nullptr: the host's) and timing.
[[nodiscard]] errord::Result<std::shared_ptr<CgroupManager>> newCgroupManagerWithOps(
    std::shared_ptr<store::DbStore> db, int max, const config::ResourceConfig& cfg,
    std::unique_ptr<cgroupOps> ops, PoolOptions opts);

// The pool's root for a configured cgroup_root_name: absolute and lexically clean; "" means
// "/sandbox". Refuses the hierarchy's own root and any name that still holds "..".
[[nodiscard]] errord::Result<std::string> normalizeCgroupRoot(const std::string& configured);

// Whether `name`, cleaned, is a direct child of `root`.
bool belongsToRoot(const std::string& name, const std::string& root);

// The retry delay of the deleter after `attempt` failures (1 for the first).
std::chrono::milliseconds gcBackoff(int attempt, const PoolOptions& opts);

}  // namespace corvalod::cgroupmanager
