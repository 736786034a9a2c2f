// The sandbox registry: the daemon's durable record of every sandbox it runs, kept in step with
// the runtimes by one exit monitor per sandbox, an event loop and a periodic housekeeping pass.
//
// Each sandbox has a bundle directory named by its identifier in "containers" under the daemon's
// root directory; the registry writes "meta.pb" and "status" there and reads the runtime's
// "config.json" for the resource annotations. Bundles without "meta.pb" found at start-up are
// moved to "_recycle", which every housekeeping pass empties into the garbage bin, unless the caller keeps them in place
// (ManagerOptions::KeepUnrecorded).
//
// Threads: the caller of Start runs the event loop; each monitored sandbox has one waiter thread
// blocked in its runtime's Wait; each housekeeping pass runs in a thread of its own, at most one at
// a time. All of them are owned here and joined by the destructor, after Stop has cancelled their
// waits. Destroy the registry only after Start has returned (Stop makes it return). Lock order: lifecycle_mu_ before threads_mu_; a status storage's own lock is innermost
// and never held across a call out of the registry. No registry lock is held while a runtime, the
// cgroup pool or the stop observer is called.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/runtime/v1/api.h"
#include "config/config.h"
#include "internal/util/channel.h"
#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/garbage.h"
#include "internal/util/id_generator.h"
#include "internal/util/sharded_map.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/event.h"
#include "pkg/sandbox/sandbox.h"
#include "pkg/sandbox/status.h"

namespace corvalod::sandbox {

// The service's runtime handlers by runtime name; shared with the service, only read here.
using HandlerMap = util::ShardedMap<std::string, std::shared_ptr<runtime::Handler>>;
// The unbuffered channel on which each housekeeping pass reports whether it was fast enough.
using HealthChannel = util::Channel<bool>;

// The registry's intervals and sizes; tests shorten them.
struct ManagerOptions {
  std::chrono::nanoseconds HousekeepingInterval = std::chrono::seconds(35);
  // Deadline of one pass's runtime listing, shared by all runtimes.
  std::chrono::nanoseconds ListTimeout = std::chrono::seconds(10);
  // A pass shorter than this reports true.
  std::chrono::nanoseconds MaxHousekeepingCost = config::HouseKeepingMaxCostTime;
  size_t EventQueueSize = 4096;
  // A bundle without "meta.pb" whose identifier this accepts stays where it is at load, and its
  // identifier stays reserved: its sandbox may still run, and its runtime is still to delete it.
  std::function<bool(const std::string& id)> KeepUnrecorded;
  // Takes the bundle folders the registry removes (and the recycled ones) off the road of the
  // Delete, the failed Start or the housekeeping pass that removes them: a bundle can hold what
  // the sandbox wrote. None: they are removed in place.
  std::shared_ptr<util::GarbageBin> Garbage;
};

class Manager;

// Builds the registry under `root` (the daemon's root directory) and loads the bundles found in
// its "containers" directory, starting an exit monitor for each. `maxSandboxNum` <= 0 means 1000.
// `healthChan` and `cgroupMgr` may be null.
[[nodiscard]] errord::Result<std::unique_ptr<Manager>> NewManager(
    const std::string& root, std::shared_ptr<HandlerMap> handlers,
    std::shared_ptr<HealthChannel> healthChan, std::shared_ptr<OOMChecker> cgroupMgr,
    int64_t maxSandboxNum, ManagerOptions options = {});

class Manager final : public SandboxMetricsSource {
 public:
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Where recorded stops are reported (the node-resource module); null for nowhere.
  void SetOnSandboxStopped(std::shared_ptr<StopObserver> observer);

  // --- Records ---
  // Persists `data` as the sandbox's "meta.pb" and registers (or re-registers) its record.
  [[nodiscard]] errord::Error StoreMetadata(const std::string& id, const v1::SandboxMetadata* data);
  // StoreMetadata in two steps: PrepareMetadata writes and syncs the content beside "meta.pb"
  // (creating the sandbox directory if need be) without registering anything, so that it can run
  // while the sandbox starts; CommitMetadata puts it in place and registers the record. A prepared
  // file never committed is removed with its PreparedFile, or with the sandbox directory.
  [[nodiscard]] errord::Result<util::PreparedFile> PrepareMetadata(const std::string& id,
                                                                   const v1::SandboxMetadata* data);
  [[nodiscard]] errord::Error CommitMetadata(const std::string& id, util::PreparedFile prepared);
  // The record, or errord::ErrNotFound itself.
  [[nodiscard]] errord::Result<Sandbox> Get(const std::string& id) const;
  // The records that every option accepts, in no fixed order.
  std::vector<Sandbox> List(const std::vector<ListOption>& options = {}) const;
  static ListOption ListFilterById(const std::string& id);
  // An empty selector accepts every record; an entry with an empty value only requires that the
  // record has labels.
  static ListOption ListFilterByLabels(const std::map<std::string, std::string>& labels);
  static ListOption ListFilterByLabels(const google::protobuf::Map<std::string, std::string>& labels);
  std::vector<MetricsTarget> SandboxMetricsTargets() const override;
  // Forgets the sandbox: reports it stopped, releases its identifier, removes its bundle
  // directory, its record, its monitor and its exit notifier. Never fails.
  void Delete(const std::string& id);
  // The first half of Delete, the one a restart depends on: removes "meta.pb" durably (a
  // restarted daemon no longer knows the sandbox, and cleans up what its bundle still holds),
  // then reports it stopped and removes its record, its monitor and its exit notifier. The
  // identifier stays reserved and the bundle in place until Delete. When "meta.pb" cannot be
  // removed durably, the record stays and the error is returned.
  [[nodiscard]] errord::Error Unregister(const std::string& id);
  // Removes the bundle directory only (also used by a failed Start's rollback). True when it is
  // gone; false when something (a mount still in place) kept it.
  bool CleanSandboxRoot(const std::string& id);

  // --- Identifiers ---
  // Reserves `requestedID`, or a new "sbox-<uuid>" when it is empty, under the sandbox limit. This
  // is where a caller's identifier is checked: what it answers is the checked type the layers
  // below take.
  [[nodiscard]] errord::Result<config::SandboxID> ReserveID(const std::string& requestedID);
  void ReleaseID(const std::string& id);

  // --- Resources ---
  // The resources recorded in the sandbox's "config.json" (registered or not), without those
  // marked released.
  [[nodiscard]] errord::Result<OccupiedResource> CollectResourceByID(const std::string& id) const;
  // Records durably, before the resource is given back, that resource `name` of the sandbox is
  // released (`released` false takes the mark back when giving it back failed and the pool still
  // holds it): no later call (a retried Delete, the restarted daemon's) releases a marked resource
  // again, even when it has gone to another sandbox meanwhile.
  [[nodiscard]] errord::Error MarkResourceReleased(const std::string& id, const std::string& name,
                                                   bool released = true);
  // Records durably that the runtime has ended the sandbox for its Delete and that the release
  // of its resources begins; idempotent.
  [[nodiscard]] errord::Error MarkDeleting(const std::string& id);
  // True when a Delete of the sandbox got past its runtime: the mark above, or (as a daemon that
  // wrote no such mark left it) a resource already marked released. Such a sandbox may hold only
  // part of its resources; the restarted daemon finishes its Delete.
  bool DeleteBegun(const std::string& id) const;
  // Readies the bundle of a sandbox that a Start is about to hand to `runtimeName`: removes the
  // marks an earlier Delete of the same identifier may have left in a bundle it could not remove
  // ("deleting", "released"), which the new sandbox must not inherit, and records the runtime in
  // "launched-runtime". Creates the bundle directory when need be.
  [[nodiscard]] errord::Error PrepareLaunch(const std::string& id, const std::string& runtimeName);

  // --- Events, exits, housekeeping ---
  // Runs the event loop in the calling thread; returns after Stop.
  void Start();
  // Stops the registry: ends the loop, every monitor and every exit wait. Later calls do nothing.
  void Stop();
  // "create" events are handled at once in the caller's thread; others go through the queue,
  // waiting for room unless the registry stops first.
  void ReceiveEvent(Event event);
  // Records an exit. ErrNotFound for a sandbox that is not registered; otherwise success, also
  // when the status could not be written (that is logged).
  [[nodiscard]] errord::Error SetExit(const std::string& id, int32_t exitCode,
                                      const std::string& finishAt, bool oomKilled);
  // Waits until the sandbox's exit is recorded, it is removed, `ctx` ends or the registry stops.
  [[nodiscard]] errord::Result<Status> WaitForExit(const util::Context& ctx, const std::string& id);

  // One housekeeping pass in the calling thread (the loop runs one per tick in a thread of its
  // own). Returns at once when a pass is already under way.
  void housekeeping();

  const std::string& root() const { return root_; }
  const std::string& recyclePath() const { return recyclePath_; }

 private:
  // The names in the sandbox's "released" file; none when it has none.
  [[nodiscard]] errord::Result<std::set<std::string>> releasedResources(const std::string& id) const;
  // The resources `spec` names for sandbox `id`, less those already released.
  [[nodiscard]] errord::Result<OccupiedResource> resourcesOfSpec(const std::string& id,
                                                                 const runtime::Spec& spec) const;

  struct MonitorStop {
    std::string id;
    util::Context ctx;  // the waiter's context; ends when the stop signal closes
    util::CancelFunc cancel;
    // The runtime's exit watch, for a runtime that reports exits by callback.
    std::mutex mu;
    std::unique_ptr<runtime::ExitWatcher::Watch> watch;  // guarded by mu
  };
  // Keeps exit callbacks off a registry that is being destroyed: each callback runs with `mu`
  // held shared and only while `alive`; the destructor clears it under the exclusive lock.
  struct callbackGuard {
    std::shared_mutex mu;
    bool alive = true;  // guarded by mu
  };
  struct exitNotifier {
    util::Context done;
    util::CancelFunc close;  // idempotent
  };

  friend errord::Result<std::unique_ptr<Manager>> NewManager(
      const std::string&, std::shared_ptr<HandlerMap>, std::shared_ptr<HealthChannel>,
      std::shared_ptr<OOMChecker>, int64_t, ManagerOptions);

  Manager(std::string root, std::string recyclePath, std::shared_ptr<HandlerMap> handlers,
          std::shared_ptr<HealthChannel> healthChan, std::shared_ptr<OOMChecker> cgroupMgr,
          int64_t maxSandboxNum, ManagerOptions options);

  [[nodiscard]] errord::Error loadSandboxes();
  [[nodiscard]] errord::Result<Sandbox> loadSandbox(const std::string& sandboxRoot);
  void notifySandboxStopped(const Sandbox& record);
  // Empties the recycle folder into the bin, leaving the mounts a crash left in it.
  void emptyRecycle() const;

  void syncEvent(const Event& event);
  void startMonitorGoroutine(std::shared_ptr<const v1::SandboxMetadata> metadata,
                             std::shared_ptr<MonitorStop> stop);
  void __startMonitor(std::shared_ptr<const v1::SandboxMetadata> metadata,
                      std::shared_ptr<MonitorStop> stop, std::shared_ptr<runtime::Handler> handler);
  // The monitor of a runtime that reports exits by callback: no thread of its own.
  void startExitWatch(std::shared_ptr<const v1::SandboxMetadata> metadata,
                      std::shared_ptr<MonitorStop> stop, runtime::ExitWatcher& watcher);
  // What the monitor does once the runtime has told the exit (or failed to).
  void onMonitorExit(const std::string& id, const std::string& cgroupName,
                     const errord::Result<runtime::Exit>& exit);
  void stopMonitor(const std::string& id);
  std::string oomCgroupName(const std::string& id);
  bool oomKilled(const std::string& id, const std::string& cgroupName);
  // Starts a pass in a thread of its own unless one is under way.
  void tickHousekeeping();
  void housekeepingPass();
  void reapMonitorThreads();
  std::shared_ptr<MonitorStop> newMonitorStop(const std::string& id) const;
  static std::shared_ptr<exitNotifier> newExitNotifier();

  const std::string root_;
  const std::string recyclePath_;
  util::ShardedMap<std::string, Sandbox> sandboxes_;
  const std::shared_ptr<HandlerMap> serviceHandler_;
  const std::shared_ptr<OOMChecker> cgroupMgr_;
  util::ShardedMap<std::string, std::shared_ptr<MonitorStop>> monitorStopChan_;
  util::ShardedMap<std::string, std::shared_ptr<exitNotifier>> exitNotifiers_;
  util::Channel<Event> syncEventChan_;
  const std::unique_ptr<util::UniqueIDGenerator> idGenerator_;
  std::mutex lifecycleMu_;
  bool stopped_ = false;  // guarded by lifecycleMu_
  // The stop signal: ends when Stop runs.
  util::Context stopCtx_;
  util::CancelFunc stopCancel_;
  const std::shared_ptr<HealthChannel> healthChan_;
  const int64_t maxSandboxNum_;
  mutable std::mutex observerMu_;
  std::shared_ptr<StopObserver> OnSandboxStopped_;  // guarded by observerMu_
  std::atomic<bool> isHousekeepingRunning_{false};
  const ManagerOptions options_;

  std::mutex threadsMu_;
  uint64_t nextMonitorThread_ = 0;                   // guarded by threadsMu_
  std::map<uint64_t, std::jthread> monitorThreads_;  // guarded by threadsMu_
  std::vector<uint64_t> finishedMonitorThreads_;     // guarded by threadsMu_
  std::jthread housekeepingThread_;                  // guarded by threadsMu_
  const std::shared_ptr<callbackGuard> callbacks_ = std::make_shared<callbackGuard>();
};

}  // namespace corvalod::sandbox
