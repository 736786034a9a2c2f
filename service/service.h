// The orchestration service: the one object that owns every manager of the daemon.
//
// NewSandboxService reads and checks the configuration, guards the persisted state against a
// change of host and against lease records of an older form, builds the managers in a fixed order
// (one builder per subsystem, service_builders.h, over the factories of factories.h), restores the
// filesystem references and access-control bindings of the sandboxes that survived a restart, and
// starts the health watcher; a failure undoes what was built, newest first. Run finishes the
// recovery of lazy-image daemons and then runs the registry's event loop. Ready tells the health
// service whether the daemon is fit to serve. Shutdown deletes every sandbox and stops the
// managers in a fixed order.
//
// The RPC methods are defined in their own files (start.cc, delete.cc, methods.cc). Start and
// Delete reach the managers only through the narrow collaborator sets of start.h and delete.h,
// which the service builds once; Checkpoint goes through the checkpoint coordinator.
//
// Threads: the daemon's main thread builds the service and runs Shutdown; Run occupies a thread of
// its own; the health watcher is a thread owned here; every RPC runs in a gRPC thread. `ready_` and
// `recoveryReady_` are atomics written by one thread each. startMu_ guards the start admission
// (shuttingDown_, startsInFlight_) and is never held across a call out of the service. The
// access-control gate (access_control.h) serialises registration, removal and policy changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/server_builder.h>

#include "api/runtime/v1/api.h"
#include "api/runtime/v1/service_base.h"
#include "config/config.h"
#include "internal/util/context.h"
#include "internal/util/garbage.h"
#include "internal/util/single_flight.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/module.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/sandbox/manager.h"
#include "pkg/store/store.h"
#include "pkg/volumemanager/volumemanager.h"
#include "pkg/xpumanager/xpumanager.h"
#include "service/access_control.h"
#include "service/checkpoint/checkpoint.h"
#include "service/delete.h"
#include "service/factories.h"
#include "service/service_builders.h"
#include "service/start.h"
#include "service/start_queue.h"
#include "service/start_resources.h"

namespace corvalod::server {

// What the daemon entry sees of the service.
class SandboxService : public api::UnimplementedSandboxServiceServer {
 public:
  // The RPCs (Checkpoint, Delete, List, ListAvailableRuntimes, SetNetworkPolicy, Start, Stats,
  // Wait) come from the base.

  // Whether the daemon is fit to serve; polled once a second by the health task.
  virtual bool Ready() = 0;
  // Registers the service on `builder` as runtime.v1.SandboxService. The registration lives as
  // long as the service, which must outlive the server built from `builder`.
  [[nodiscard]] virtual errord::Error RegisterServer(grpc::ServerBuilder& builder,
                                                     api::BindingOptions options) = 0;
  // Recovery, then the registry's event loop; returns (with no error) once the registry stops.
  [[nodiscard]] virtual errord::Error Run() = 0;
  // Deletes every sandbox and stops the managers; returns when done. Called once.
  virtual void Shutdown() = 0;
};

// The clock of the runtime-handler retries.
struct ServiceClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // none: steady_clock::now
  std::function<void(std::chrono::nanoseconds)> sleep;         // none: sleep_for
};

struct ServiceOptions {
  ServiceFactories factories;
  ServiceClock clock;
  // The registry's intervals.
  sandbox::ManagerOptions registry;
  // The pause between two attempts of the lazy-image recovery in Run.
  std::chrono::nanoseconds reconcileRetryInterval = std::chrono::seconds(1);
  // How long Shutdown waits for the Starts under way (those only waiting for a teardown or for
  // room under the sandbox limit are answered at once) before it deletes the sandboxes; a Start
  // still running then registers nothing and undoes nothing, and what it made is the next
  // start's to clean up.
  std::chrono::nanoseconds shutdownStartWait = std::chrono::seconds(30);
  // How long Shutdown waits for the teardowns behind answered Deletes before it stops them and
  // the managers; what is left then is the next start's to clean up.
  std::chrono::nanoseconds shutdownTeardownWait = std::chrono::seconds(60);
  // The kernel's host name; none asks the kernel.
  std::function<errord::Result<std::string>()> hostname;
  // For tests: the garbage bin's task is not started, so what a Delete or the wipe moved aside
  // stays in the bin folders where a test can see it (CORVALOD_GARBAGE_HOLD=1 does the same for
  // the daemon binary).
  bool holdGarbage = false;
};

// Builds the service from the configuration directory `root` and the TOML file `configPath`.
[[nodiscard]] errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
    const std::string& root, const std::string& configPath);
[[nodiscard]] errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
    const std::string& root, const std::string& configPath, ServiceOptions options);

// The start-up steps, exposed for tests.
[[nodiscard]] errord::Error validateRuntimeFilestore(const config::RuntimeConfig& runtimeConfig);
// The sandbox root and the image root go through `garbage` (in place without one).
[[nodiscard]] errord::Error resetStateIfPodChanged(const std::string& storeDir,
                                                   const std::string& rootDir,
                                                   const std::string& imageManagerRoot,
                                                   const std::string& hostname,
                                                   util::GarbageBin* garbage = nullptr);
[[nodiscard]] errord::Error resetMetadataIfResourceStateIncompatible(const std::string& storePath);
// max_instance_num clamped to 1..1000 (below 1 means 1000).
int64_t sandboxLimit(int64_t maxInstanceNum);

class sandboxService final : public SandboxService {
 public:
  ~sandboxService() override;
  sandboxService(const sandboxService&) = delete;
  sandboxService& operator=(const sandboxService&) = delete;

  bool Ready() override { return Healthy(); }
  bool Healthy() const;
  [[nodiscard]] errord::Error RegisterServer(grpc::ServerBuilder& builder,
                                             api::BindingOptions options) override;
  [[nodiscard]] errord::Error Run() override;
  void Shutdown() override;

  // --- The RPCs (start.cc, delete.cc, methods.cc) ---
  errord::Result<v1::StartResponse> Start(const util::Context& ctx,
                                          const v1::StartRequest& req) override;
  errord::Result<v1::CheckpointResponse> Checkpoint(const util::Context& ctx,
                                                    const v1::CheckpointRequest& req) override;
  errord::Result<v1::DeleteResponse> Delete(const util::Context& ctx,
                                            const v1::DeleteRequest& req) override;
  errord::Result<v1::WaitResponse> Wait(const util::Context& ctx,
                                        const v1::WaitRequest& req) override;
  errord::Result<v1::ListSandboxesResponse> List(const util::Context& ctx,
                                                 const v1::ListSandboxesRequest& req) override;
  errord::Result<v1::StatsResponse> Stats(const util::Context& ctx,
                                          const v1::StatsRequest& req) override;
  errord::Result<v1::ListAvailableRuntimesResponse> ListAvailableRuntimes(
      const util::Context& ctx, const v1::ListAvailableRuntimesRequest& req) override;
  errord::Result<v1::SetNetworkPolicyResponse> SetNetworkPolicy(
      const util::Context& ctx, const v1::SetNetworkPolicyRequest& req) override;

 private:
  friend errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
      const std::string&, const std::string&, ServiceOptions);
  // What tests look at and swap inside a built service; defined by the tests.
  friend struct serviceInternals;

  sandboxService(config::Config cfg, serviceParts parts, ServiceOptions options);

  // Admission of a Start, taken before anything else: UNAVAILABLE once the shutdown has begun.
  // While the ticket lives the shutdown waits (up to its bound) before it lists the sandboxes to
  // delete, so a sandbox started meanwhile is deleted too; one that would be registered after the
  // listing is not registered (startCutoff).
  class startTicket {
   public:
    startTicket(startTicket&& other) noexcept : svc_(std::exchange(other.svc_, nullptr)) {}
    startTicket& operator=(startTicket&&) = delete;
    ~startTicket();

   private:
    friend class sandboxService;
    explicit startTicket(sandboxService* svc) : svc_(svc) {}
    sandboxService* svc_;
  };
  [[nodiscard]] errord::Result<startTicket> admitStart();
  void endStart();

  // The loaded handler of a runtime, or null.
  std::shared_ptr<runtime::Handler> handlerOf(const std::string& runtimeName) const;

  startCollaborators startCollaboratorsOf() const;
  deleteCollaborators deleteCollaboratorsOf() const;
  void startHealthWatcher();
  // Refuses new Starts, answers those only waiting, waits up to the bound for the others to
  // finish, and then cuts off those still running.
  void closeStartAdmission();
  void deleteEverySandbox();
  // The managers, in the shutdown's order.
  void stopManagers();

  const config::Config config_;
  const ServiceOptions options_;
  const serviceParts parts_;
  // Null without access control.
  const std::shared_ptr<accessControlGate> acl_;
  // Checkpoint state and the node-wide Firecracker slot (checkpoint.h).
  const std::shared_ptr<checkpointCoordinator> checkpoints_;
  // Pooled resources and launches of Start and Delete (start_resources.h).
  const std::shared_ptr<startResources> startResources_;
  // The identifiers of the Starts under way, shared by Start and Delete.
  const std::shared_ptr<startsInFlight> reservedStarts_ = std::make_shared<startsInFlight>();
  // The teardowns behind answered Deletes, which a Start of the same identifier waits for.
  const std::shared_ptr<pendingTeardowns> teardowns_ = std::make_shared<pendingTeardowns>();
  // The end of the shutdown's wait for the Starts under way.
  const std::shared_ptr<startCutoff> startCutoff_ = std::make_shared<startCutoff>();
  // The turns of the Starts' runtime launches.
  const std::shared_ptr<startQueue> startQueue_;
  startCollaborators start_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> recoveryReady_{false};
  std::jthread healthWatcher_;
  std::unique_ptr<grpc::Service> grpcService_;

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool shuttingDown_ = false;  // guarded by startMu_
  int startsInFlight_ = 0;     // guarded by startMu_

  // Last member: it is destroyed first, so a detached deletion still running is joined before
  // anything it uses goes away.
  std::unique_ptr<deleteRoad> delete_;
};

// The sandbox root: "containers" in rootDir.
std::string sandboxRootOf(const std::string& rootDir);

}  // namespace corvalod::server
