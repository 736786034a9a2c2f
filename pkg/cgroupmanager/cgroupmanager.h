// The cgroup pool as the rest of the daemon calls it.
//
// The pool keeps cgroups ready below one root that the daemon owns, so a starting sandbox gets one
// without waiting for its creation, and the leases survive a restart of the daemon. A cgroup is
// named by its path below the cgroup mount ("/sandbox/ab12cd34ef56"); that name is the sandbox's
// cgroup path everywhere (start configuration, annotations, lease record).
//
// Every operation may be called from any task at the same time as any other; the pool guards its
// own state. Callers hold the pool as a CgroupManager, never as the implementation, so tests can
// put a fake in its place.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/runtime/v1/api.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"

namespace corvalod::cgroupmanager {

// What a drain that timed out wraps (its text is the timeout's own): tasks of the cgroup outlived
// their SIGKILL, as one in uninterruptible sleep does.
inline constexpr errord::Sentinel ErrCgroupNotEmpty{"cgroup still holds tasks after SIGKILL"};

// CPU and memory figures of one cgroup (or of the whole host for "/").
struct Stats {
  uint64_t CPUUsageNanos = 0;
  uint64_t CPUUserNanos = 0;
  uint64_t CPUKernelNanos = 0;
  uint64_t MemoryUsageBytes = 0;
  uint64_t MemoryLimitBytes = 0;  // the cgroup's current memory limit
  uint64_t MemoryMaxUsageBytes = 0;

  bool operator==(const Stats&) const = default;
};

class CgroupManager {
 public:
  virtual ~CgroupManager() = default;

  // Leases a cgroup: an idle one when there is one, otherwise one the pool's worker creates.
  // ErrResourceExhausted when the pool already holds its maximum; "cgroup manager is stopped"
  // after ShutDown.
  [[nodiscard]] virtual errord::Result<std::string> Allocate() = 0;
  // Allocate, with the lease record handed to the metadata store without waiting for the disk:
  // it goes out with the next store commit of the process, at the latest in FlushLeases. A
  // caller that records the cgroup's holder where a restart reads it calls FlushLeases first.
  [[nodiscard]] virtual errord::Result<std::string> AllocateDeferred() { return Allocate(); }
  // Returns once every lease AllocateDeferred handed out is durable, or with the store's error.
  [[nodiscard]] virtual errord::Error FlushLeases() { return {}; }
  // How many more leases Allocate would hand out now without failing at the limit (never more
  // than it would); 0 when the pool cannot tell.
  virtual int64_t LeaseHeadroom() const { return 0; }

  // Applies the CPU shares (when not 0), the CPU quota (when positive), the CPU period (when not
  // 0) and the memory limit (when positive) to a leased cgroup; other fields are not applied.
  // Calling it again sets the values anew, which is how a memory limit is raised later.
  // "cgroup manager is stopped" after ShutDown.
  [[nodiscard]] virtual errord::Error Prepare(const std::string& cgroup_path,
                                              const v1::LinuxSandboxResources& resources) = 0;

  // Ends a lease: the cgroup is cleaned and kept idle, or deleted. A path that is not leased is
  // ignored. Fails only after ShutDown, with "cgroup manager is stopped": the lease then stays,
  // as the saved lease record has it, for the next start to take back.
  [[nodiscard]] virtual errord::Error Recycle(const std::string& cgroup_path) = 0;

  // Ends every process of a leased cgroup and of the cgroups below it at once, its CPU limits
  // lifted first so that no killed task waits for its share of a quota, and waits until it is
  // empty or `ctx` ends; the cgroup stays leased. A cgroup still holding tasks then (one in
  // uninterruptible sleep) fails with an error that wraps ErrCgroupNotEmpty. A path the pool
  // has not leased, and a cgroup that is gone, hold nothing of a sandbox's: nothing is done. "cgroup manager
  // is stopped" after ShutDown.
  [[nodiscard]] virtual errord::Error KillAll(const util::Context& ctx,
                                              const std::string& cgroup_path) = 0;

  // Figures of a child of the pool's root (leased or not), or of "/".
  [[nodiscard]] virtual errord::Result<cgroupmanager::Stats> Stats(
      const std::string& cgroup_path) = 0;

  // MemoryLimitBytes of Stats as a signed value (an unlimited cgroup v2 limit reads as -1).
  [[nodiscard]] virtual errord::Result<int64_t> ReadMemoryLimit(const std::string& cgroup_path) = 0;

  // True when the kernel's OOM killer has killed a process of the leased cgroup since it was last
  // cleaned. "cgroup manager is stopped" after ShutDown.
  [[nodiscard]] virtual errord::Result<bool> OOMKilled(const std::string& cgroup_path) = 0;

  // Snapshot of the leased names and the idle names.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> Status() = 0;

  // How many idle cgroups the pool keeps at most (cgroup_cache_size).
  virtual int64_t CacheSizeLimit() const = 0;

  // Stops the pool's tasks and saves the lease record; runs once, later calls return the first
  // call's result. Every cgroup is kept. It waits for the Allocate, Prepare, Recycle, KillAll and
  // OOMKilled calls under way; from then on they refuse and change nothing (Stats still reads).
  [[nodiscard]] virtual errord::Error ShutDown() = 0;
};

}  // namespace corvalod::cgroupmanager
