// The node-resource module as the service calls it.
//
// The module reports the node's capacity for sandboxes on a Unix socket (CPU, memory less the
// transient reservations, accelerators, ephemeral storage) and, when its metrics collector could
// be built, pushes node and sandbox metrics.
//
// Besides that report, the service uses it to hold transient memory reservations: memory set aside
// for the length of one operation (a Firecracker checkpoint or restore needs headroom on top of
// the sandbox's limit), which the module subtracts from the memory it reports until the
// reservation is released.
//
// The module is also the registry's stop observer: the registry reports each stopped sandbox to
// it, and it forwards the report to its collector.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::resourcemanager {

// The answer of ReserveTransientMemory. `release` removes the reservation (it may be called more
// than once; only the first call does anything); it does nothing when the reservation was refused.
struct TransientMemoryReservation {
  std::function<void()> release;
  bool granted = false;
};

// The source of the storage figures (the filestore volume).
struct EphemeralStorageCapacity {
  uint64_t capacity = 0;
  uint64_t allocatable = 0;
};
class EphemeralStorageProvider {
 public:
  virtual ~EphemeralStorageProvider() = default;
  [[nodiscard]] virtual errord::Result<resourcemanager::EphemeralStorageCapacity>
  EphemeralStorageCapacity() = 0;
};

// A sandbox's cgroup figures by cgroup path ("/" for the whole host); the service passes the
// cgroup pool's Stats.
using CgroupStatsReader =
    std::function<errord::Result<cgroupmanager::Stats>(const std::string& cgroupPath)>;

class Module : public sandbox::StopObserver {
 public:
  ~Module() override = default;

  // Listens on the module's socket and starts the periodic refresh; returns at once.
  [[nodiscard]] virtual errord::Error Start() = 0;
  // True when the last capacity refresh is less than 30 s old.
  virtual bool Healthy() const = 0;
  // Ends the refresh and the endpoint; runs once, later calls only wait.
  virtual void Stop() = 0;

  // Wiring, set once at start-up before any sandbox runs.
  virtual void SetXPUProvider(std::shared_ptr<xpumanager::Manager> provider) = 0;
  // Also refreshes the storage figures at once.
  virtual void SetEphemeralStorageProvider(std::shared_ptr<EphemeralStorageProvider> provider) = 0;
  // Handed to the metrics collector; no effect without one.
  virtual void SetCgroupStatsReader(CgroupStatsReader reader) = 0;
  virtual void SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource> source) = 0;

  // Reserves `bytes` for `owner`. Refused when the owner is empty, the bytes are not positive, the
  // owner already holds a reservation, or the memory left after the current reservations is
  // smaller than `bytes`.
  [[nodiscard]] virtual TransientMemoryReservation ReserveTransientMemory(const std::string& owner,
                                                                          int64_t bytes) = 0;
  // Removes the owner's reservation; an owner without one, or an empty owner, is ignored.
  virtual void ReleaseTransientMemory(const std::string& owner) = 0;

  // sandbox::StopObserver: forwards the stopped sandbox to the collector; no effect without one.
  void MarkSandboxStopped(const sandbox::MetricsTarget& target) override = 0;
};

}  // namespace corvalod::resourcemanager
