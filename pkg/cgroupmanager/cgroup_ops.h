// The cgroup file-system operations the pool runs, one implementation per cgroup layout:
// cgroupV1 for the legacy and hybrid layouts (one hierarchy per controller), cgroupV2 for the
// unified layout. The pool picks one with newCgroupOps and reaches the kernel only through it.
//
// Every name handed to an operation is a pool name: an absolute path below the cgroup mount
// ("/sandbox/ab12cd34ef56"); stat also takes "/", the top of the hierarchy. The operations keep no
// state between calls and take no locks, so the pool calls them from any task at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/cgroup_mode.h"
#include "internal/util/context.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/cgroupmanager/oom_watcher.h"
#include "pkg/errord/errord.h"

namespace corvalod::cgroupmanager {

// The host's cgroup layout, as every package detects it (internal/util/cgroup_mode.h).
using util::CgroupMode;
using util::CgroupModeName;
using util::Hybrid;
using util::Legacy;
using util::Unavailable;
using util::Unified;

// The limits an operation writes, each optional (absent means "leave as it is").
struct CgroupResources {
  std::optional<uint64_t> cpuShares;
  std::optional<int64_t> cpuQuota;
  std::optional<uint64_t> cpuPeriod;
  std::optional<int64_t> memoryLimit;
  std::optional<int64_t> pidsLimit;

  bool empty() const {
    return !cpuShares && !cpuQuota && !cpuPeriod && !memoryLimit && !pidsLimit;
  }
};

// What a recycled cgroup still counts of its earlier sandboxes once its counters were set back
// where the kernel allows it: the next lease counts from these values, so that its figures are its
// own sandbox's alone.
struct CounterBaseline {
  uint64_t cpuUsageNanos = 0;
  uint64_t cpuUserNanos = 0;
  uint64_t cpuKernelNanos = 0;
  // The memory peak the kernel could not set back (0: it was, or there is none).
  uint64_t memoryPeakBytes = 0;
  // The OOM kills counted in the cgroup's tree (the OOM watcher's Kills).
  uint64_t oomKills = 0;

  bool operator==(const CounterBaseline&) const = default;
};

// The figures of one lease: the cumulative CPU times less the baseline (a counter below its
// baseline was set back since and counts from zero); the peak as read when it rose above the
// baseline's peak, else the current usage, since a peak no higher than what an earlier sandbox
// reached says nothing of this one's. Usage and limit are read as they are.
Stats applyBaseline(const Stats& raw, const CounterBaseline& baseline);

// Defaults that reset writes back into a cgroup made idle again.
inline constexpr uint64_t defaultV1CPUShares = 1024;
inline constexpr int64_t defaultV1CPUQuota = -1;
inline constexpr int64_t defaultV1MemoryMax = -1;
inline constexpr uint64_t defaultCPUPeriod = 100000;

// How long kill waits for a signalled cgroup to empty, and (cgroup v2) how soon it looks again
// while only tasks that await their parent's reap remain, on a kernel whose pidfds report no reap.
inline constexpr std::chrono::milliseconds cgroupDrainTimeout{2000};
inline constexpr std::chrono::milliseconds cgroupDrainPoll{10};
// How long killAll waits for a freezer to report the tree frozen. A task that does not freeze in
// that time (one in uninterruptible sleep) leaves the kill to go on without the freeze.
inline constexpr std::chrono::milliseconds cgroupFreezeWait{1000};
// How long killAll waits while no task of the killed tree ends. A tree that still empties is
// waited for, however slowly a loaded host lets thousands of killed tasks run their exit; one in
// which nothing ends for this long holds a task that outlives SIGKILL.
inline constexpr std::chrono::milliseconds cgroupStallWait{5000};

class cgroupOps {
 public:
  virtual ~cgroupOps() = default;

  // Creates the cgroup; of `resources` only the pids limit is written.
  [[nodiscard]] virtual errord::Error create(const std::string& name,
                                             const CgroupResources& resources) = 0;
  // Removes the cgroup; one that is already gone is success. Refuses while processes remain.
  [[nodiscard]] virtual errord::Error remove(const std::string& name) = 0;
  // killAll, waiting up to cgroupDrainTimeout for the tree to empty.
  [[nodiscard]] virtual errord::Error kill(const std::string& name) {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), cgroupDrainTimeout);
    errord::Error err = killAll(ctx, name);
    cancel();
    return err;
  }
  // Ends every task of the cgroup's tree at once, whatever they do meanwhile, then waits until
  // the tree is empty or `ctx` ends. The CPU limits of every level are lifted first (quota
  // unlimited, default shares or weight): a killed task must run to die, and one throttled by its
  // sandbox's quota waits for the next period each time, so that thousands of them took tens of
  // seconds. Then cgroup v2 writes "cgroup.kill" where the kernel has it, which no fork escapes;
  // otherwise the tree is frozen while its processes are listed and SIGKILLed until a listing
  // finds none new, and thawed (every level, whoever froze it). A tree that has not emptied when
  // `ctx` ends, or in which no task ended for cgroupStallWait, fails with an error that wraps
  // ErrCgroupNotEmpty; one that no longer exists fails.
  [[nodiscard]] virtual errord::Error killAll(const util::Context& ctx, const std::string& name) = 0;
  // The child cgroups of `root` as names ("/sandbox" + "/" + entry); a missing root has none.
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> list(const std::string& root) = 0;
  // The child cgroups of `root` in every hierarchy that may hold a directory of them, those of
  // `list` included: where only one tree exists, `list` itself.
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> listEverywhere(
      const std::string& root) {
    return list(root);
  }
  // Removes the cgroup's directories from the hierarchies that `create` does not make it in but
  // runc does (the cgroup v2 tree of a hybrid host, other named hierarchies), each only when no
  // process is left in it; none outside the created ones exists where only one tree exists.
  [[nodiscard]] virtual errord::Error removeExtra(const std::string& /*name*/) { return {}; }
  virtual CgroupMode mode() const = 0;
  [[nodiscard]] virtual errord::Result<std::unique_ptr<oomWatcher>> newOOMWatcher() = 0;
  // Makes `root` ready to hold the pool's cgroups.
  [[nodiscard]] virtual errord::Error prepareRoot(const std::string& root, int64_t pidsLimit) = 0;
  // CPU and memory controls back to their defaults.
  [[nodiscard]] virtual errord::Error reset(const std::string& name) = 0;
  // Sets the cumulative figures of a cgroup without processes back to zero where the kernel
  // allows it, and gives the values of those it does not (oomKills is left to the OOM watcher).
  [[nodiscard]] virtual errord::Result<CounterBaseline> zeroCounters(const std::string& name) = 0;
  // Writes pids.max ("max" for 0 or less); a host without the pids controller accepts only 0.
  [[nodiscard]] virtual errord::Error setPidsLimit(const std::string& name, int64_t limit) = 0;
  [[nodiscard]] virtual errord::Result<Stats> stat(const std::string& name) = 0;
  // Writes the CPU and memory limits that are present.
  [[nodiscard]] virtual errord::Error update(const std::string& name,
                                             const CgroupResources& resources) = 0;
};

// The operations for `mode` (the host's is util::HostCgroupLayout().mode): cgroupV1 for legacy
// and hybrid, cgroupV2 on "/sys/fs/cgroup" for unified.
[[nodiscard]] errord::Result<std::unique_ptr<cgroupOps>> newCgroupOps(CgroupMode mode);

// cgroup v1: the controllers' hierarchies, each at the directory of its name below the v1 root.
class cgroupV1 final : public cgroupOps {
 public:
  explicit cgroupV1(CgroupMode detectedMode) : detectedMode_(detectedMode) {}

  errord::Error create(const std::string& name, const CgroupResources& resources) override;
  errord::Error remove(const std::string& name) override;
  errord::Error killAll(const util::Context& ctx, const std::string& name) override;
  errord::Result<std::vector<std::string>> list(const std::string& root) override;
  errord::Result<std::vector<std::string>> listEverywhere(const std::string& root) override;
  errord::Error removeExtra(const std::string& name) override;
  CgroupMode mode() const override { return detectedMode_ == Hybrid ? Hybrid : Legacy; }
  errord::Result<std::unique_ptr<oomWatcher>> newOOMWatcher() override;
  errord::Error prepareRoot(const std::string& root, int64_t pidsLimit) override;
  errord::Error reset(const std::string& name) override;
  errord::Result<CounterBaseline> zeroCounters(const std::string& name) override;
  errord::Error setPidsLimit(const std::string& name, int64_t limit) override;
  errord::Result<Stats> stat(const std::string& name) override;
  errord::Error update(const std::string& name, const CgroupResources& resources) override;

 private:
  CgroupMode detectedMode_;
};

// One v1 controller hierarchy: the controller's name and the directory it is mounted at.
struct v1Hierarchy {
  std::string controller;
  std::string path;
};

// The v1 hierarchy set of this host, in a fixed controller order: the v1 root is the parent of the
// mount point of the first "cgroup" entry of /proc/self/mountinfo; a controller counts only when
// its directory below that root exists.
[[nodiscard]] errord::Result<std::vector<v1Hierarchy>> v1Hierarchies();

// The hierarchies of the set in which `name` exists.
[[nodiscard]] errord::Result<std::vector<v1Hierarchy>> v1Locate(const std::string& name);

// The other cgroup hierarchies mounted beside the set below the v1 root, where runc makes a
// container's cgroup too but the pool does not: on a hybrid host the cgroup v2 tree at "unified",
// and named hierarchies outside the set. Each is named after its directory; a hierarchy that is
// also reachable through the set (a second mount, or "cpu,cpuacct" behind the links "cpu" and
// "cpuacct") is not among them.
[[nodiscard]] errord::Result<std::vector<v1Hierarchy>> v1ExtraHierarchies();

// cgroup v2: one tree below `mountpoint`.
class cgroupV2 final : public cgroupOps {
 public:
  explicit cgroupV2(std::string mountpoint) : mountpoint_(std::move(mountpoint)) {}

  errord::Error create(const std::string& name, const CgroupResources& resources) override;
  errord::Error remove(const std::string& name) override;
  errord::Error killAll(const util::Context& ctx, const std::string& name) override;
  errord::Result<std::vector<std::string>> list(const std::string& root) override;
  CgroupMode mode() const override { return Unified; }
  errord::Result<std::unique_ptr<oomWatcher>> newOOMWatcher() override;
  errord::Error prepareRoot(const std::string& root, int64_t pidsLimit) override;
  errord::Error reset(const std::string& name) override;
  errord::Result<CounterBaseline> zeroCounters(const std::string& name) override;
  errord::Error setPidsLimit(const std::string& name, int64_t limit) override;
  errord::Result<Stats> stat(const std::string& name) override;
  errord::Error update(const std::string& name, const CgroupResources& resources) override;

  // Creates every level of `group` below the mount point and enables `controllers` in the
  // subtree control of each level, the mount point included, so children of `group` get them.
  [[nodiscard]] errord::Error enableControllers(const std::string& group,
                                                const std::vector<std::string>& controllers);

  const std::string& mountpoint() const { return mountpoint_; }

 private:
  std::string path(const std::string& name) const;
  // Removes the (drained) child cgroups and disables every controller in subtree_control.
  errord::Error clearSubtree(const std::string& name);

  std::string mountpoint_;
};

// The v2 weight for v1-style CPU shares; shares outside the range the kernel accepts
// (2..262144) are clamped first.
uint64_t cpuWeightFromShares(uint64_t shares);

// Helpers shared by both layouts (cgroup_fs.cc).

// The subdirectories of `dir`, each as `root` + "/" + entry name; a missing `dir` gives none.
[[nodiscard]] errord::Result<std::vector<std::string>> listChildDirs(const std::string& dir,
                                                                     const std::string& root);
// The process IDs of "cgroup.procs" in `dir` and every directory below it.
[[nodiscard]] errord::Result<std::vector<int64_t>> collectTreeProcs(const std::string& dir);
// Refuses the whole list when an ID is below 2, above 2^31 - 1 or this process's own.
[[nodiscard]] errord::Error validateCgroupProcesses(const std::vector<int64_t>& pids);
// Validates, then SIGKILLs each ID in order; a process already gone is not an error.
[[nodiscard]] errord::Error killCgroupProcesses(const std::vector<int64_t>& pids);
// `dir` and every directory below it, each before those below it.
[[nodiscard]] errord::Result<std::vector<std::string>> treeDirs(const std::string& dir);
// Removes `dir` and the directories below it, deepest first, in up to 5 attempts.
[[nodiscard]] errord::Error removeCgroupDir(const std::string& dir);
// The file's decimal value; "max" is 2^64 - 1; anything unreadable or unparsable is 0.
uint64_t readUintFile(const std::string& path);
// "pids.current": nothing for a missing file.
[[nodiscard]] errord::Result<std::optional<uint64_t>> readV2PidsCurrent(const std::string& path);
// Reads the whole file.
[[nodiscard]] errord::Result<std::string> readCgroupFile(const std::string& path);
// Writes `data` to the file (created with mode 0644 when missing, as on a fixture tree).
[[nodiscard]] errord::Error writeCgroupFile(const std::string& path, std::string_view data);
}  // namespace corvalod::cgroupmanager
