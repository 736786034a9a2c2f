// The node-resource module: the "/resource" endpoint on its own Unix socket, the periodic
// capacity refresh from the selected provider, the storage figures of the filestore, the
// transient memory reservations and the freshness that the service reads as health.
//
// Locks: `mu_` guards the figures, the sources and the reservations (the handler and Capacity
// read, refreshes and reservation changes write). The storage provider is called without it, the
// accelerator provider with it held for reading. `lastRefresh_` is a lone atomic so Healthy
// takes no lock. `stopMu_` orders Stop against itself and against Start; it is never held while
// `mu_` is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/cgroup_provider.h"
#include "pkg/resourcemanager/collector.h"
#include "pkg/resourcemanager/resourcemanager.h"

namespace httplib {
class Server;
}

namespace corvalod::resourcemanager {

// What the metrics collector reads of the module: CPU millicores and memory bytes left, the
// memory after the transient reservations.
class CapacityProvider {
 public:
  virtual ~CapacityProvider() = default;
  virtual AvailableResource Capacity() const = 0;
};

// The provider name trimmed and lower-cased, the empty name meaning "kubernetes"; an unknown name
// fails quoting the name as configured.
errord::Result<std::string> normalizeProvider(const std::string& provider);
// Builds the provider of that name.
errord::Result<std::unique_ptr<NodeResourceManager>> NewNodeResourceManager(
    const std::string& provider);

// Settings of a module beyond its socket and provider; the defaults are the daemon's.
struct ModuleOptions {
  std::chrono::nanoseconds refreshInterval = std::chrono::seconds(5);
  // Wall-clock time in nanoseconds since the Unix epoch.
  std::function<int64_t()> nowNanos;
  // Healthy while the last successful refresh is younger than this.
  std::chrono::nanoseconds healthWindow = std::chrono::seconds(30);
  // The metrics collector's settings (its receiver, interval and clock).
  CollectorOptions collector;
};

class nodeResourceModule final : public Module,
                                 public CapacityProvider,
                                 public std::enable_shared_from_this<nodeResourceModule> {
 public:
  nodeResourceModule(std::string sockPath, std::unique_ptr<NodeResourceManager> provider,
                     ModuleOptions options = {});
  ~nodeResourceModule() override;

  errord::Error Start() override;
  bool Healthy() const override;
  void Stop() override;

  void SetXPUProvider(std::shared_ptr<xpumanager::Manager> provider) override;
  void SetEphemeralStorageProvider(std::shared_ptr<EphemeralStorageProvider> provider) override;
  void SetCgroupStatsReader(CgroupStatsReader reader) override;
  void SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource> source) override;

  TransientMemoryReservation ReserveTransientMemory(const std::string& owner,
                                                    int64_t bytes) override;
  void ReleaseTransientMemory(const std::string& owner) override;
  void MarkSandboxStopped(const sandbox::MetricsTarget& target) override;

  AvailableResource Capacity() const override;

  // Hands the module its metrics collector; before Start.
  void attachCollector(std::unique_ptr<Collector> collector);

  // The body "/resource" answers with (compact JSON).
  std::string resourceBody() const;
  // One refresh of the capacity and then of the storage figures.
  void refreshOnce();
  void refreshEphemeralStorage();

 private:
  int64_t availableAfterTransientReservations() const;  // with mu_ held
  void refreshLoop(std::stop_token stop);

  const std::string sockPath_;
  const std::unique_ptr<NodeResourceManager> nodeResource_;
  const ModuleOptions options_;

  mutable std::shared_mutex mu_;
  int64_t availCpu_ = 0;  // whole cores
  int64_t availMem_ = 0;
  std::shared_ptr<xpumanager::Manager> xpu_;
  std::shared_ptr<EphemeralStorageProvider> ephemeralStorage_;
  uint64_t ephemeralStorageCapacity_ = 0;
  uint64_t ephemeralStorageAvailable_ = 0;
  bool ephemeralStorageReady_ = false;
  std::map<std::string, int64_t> transientMemory_;

  std::atomic<int64_t> lastRefresh_{0};

  // Set once before the module is handed out; absent when it could not be built.
  std::unique_ptr<Collector> collector_;

  std::mutex stopMu_;
  bool started_ = false;  // guarded by stopMu_: the socket is bound and the tasks run
  bool stopped_ = false;  // guarded by stopMu_
  std::atomic<bool> stopping_{false};  // stopped_, for the serving task
  const std::unique_ptr<httplib::Server> server_;
  std::mutex serveMu_;
  std::condition_variable serveCv_;
  bool serveDone_ = false;  // guarded by serveMu_
  std::jthread serveTask_;
  std::jthread refreshTask_;
};

// The module the service builds (sock_path, provider), with its metrics collector when that can
// be built.
errord::Result<std::shared_ptr<Module>> NewModule(const std::string& sockPath,
                                                  const std::string& provider,
                                                  ModuleOptions options = {});

}  // namespace corvalod::resourcemanager
