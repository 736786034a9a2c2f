// The orchestration service: the one object that owns every manager of the daemon.
//
// NewSandboxService reads and checks the configuration, guards the persisted state against a
// change of host and against lease records of an older form, builds the managers in a fixed order
// (through the factories of factories.h), restores the filesystem references and access-control
// bindings of the sandboxes that survived a restart, and starts the health watcher; a failure
// undoes what was built, newest first. Run finishes the recovery of lazy-image daemons and then
// runs the registry's event loop. Ready tells the health service whether the daemon is fit to
// serve. Shutdown deletes every sandbox and stops the managers in a fixed order.
//
// The RPC methods are members of sandboxService defined in their own files (start.cc, delete.cc,
// methods.cc); until a method is defined there, the unimplemented base answers it.
//
// Threads: the daemon's main thread builds the service and runs Shutdown; Run occupies a thread of
// its own; the health watcher is a thread owned here; every RPC runs in a gRPC thread. `ready` and
// `recoveryReady` are atomics written by one thread each. startMu guards the start admission
// (shuttingDown, startsInFlight) and is never held across a call out of the service. aclMu
// serialises access-control registration, removal and policy changes.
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
#include "internal/server/checkpoint.h"
#include "internal/server/factories.h"
#include "internal/server/network_glue.h"
#include "internal/server/start_resources.h"
#include "internal/util/context.h"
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

namespace corvalod::server {

class fsManager;  // fs_manager.h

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
  // The kernel's host name; none asks the kernel.
  std::function<errord::Result<std::string>()> hostname;
};

// Builds the service from the configuration directory `root` and the TOML file `configPath`.
[[nodiscard]] errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
    const std::string& root, const std::string& configPath);
[[nodiscard]] errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
    const std::string& root, const std::string& configPath, ServiceOptions options);

// The start-up steps, exposed for tests.
[[nodiscard]] errord::Error validateRuntimeFilestore(const config::RuntimeConfig& runtimeConfig);
[[nodiscard]] errord::Error resetStateIfPodChanged(const std::string& storeDir,
                                                   const std::string& rootDir,
                                                   const std::string& imageManagerRoot,
                                                   const std::string& hostname);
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

  // The delete road (delete.cc), shared by Delete and the shutdown: concurrent calls for one ID
  // share one run, which ignores the caller's cancellation and finishes even when every caller
  // has gone; a caller whose context ends first gets its context's error.
  [[nodiscard]] errord::Error deleteSandbox(const util::Context& ctx, const std::string& sandboxID);
  // The steps of one deletion, in order; the first failure ends it and keeps the registry entry.
  [[nodiscard]] errord::Error deleteSandboxRuntime(const util::Context& ctx,
                                                   const std::string& sandboxID);

  // --- For the RPC methods ---

  // Admission of a Start, taken before anything else: UNAVAILABLE once the shutdown has begun.
  // While the ticket lives the shutdown waits before it lists the sandboxes to delete, so a
  // sandbox started meanwhile is deleted too.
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

  // The loaded handler of a runtime, or null.
  std::shared_ptr<runtime::Handler> handlerOf(const std::string& runtimeName) const;

  // Fields, in the order of the record.
  config::Config config;
  std::shared_ptr<sandbox::HandlerMap> serviceHandler;
  std::unique_ptr<sandbox::Manager> sandboxManager;
  std::shared_ptr<cgroupmanager::CgroupManager> cgroupMgr;           // may be null
  std::shared_ptr<networkmanager::InterfaceManager> interfaceMgr;    // may be null
  std::shared_ptr<server::networkManager> networkMgr;
  std::shared_ptr<networkacl::Manager> aclMgr;                       // may be null
  std::shared_ptr<resourcemanager::Module> resourceMod;              // may be null
  std::shared_ptr<imagemanager::Module> imageMod;
  std::shared_ptr<imagemanager::api::Service> imageSvc;
  std::shared_ptr<volumemanager::Module> volumeMgr;
  std::shared_ptr<xpumanager::Manager> xpuMgr;
  std::shared_ptr<store::DbStore> store;
  std::shared_ptr<server::fsManager> fsMgr;
  std::atomic<bool> ready{false};
  std::atomic<bool> recoveryReady{false};
  std::mutex aclMu;
  // Checkpoint state and the node-wide Firecracker slot (checkpoint.h).
  std::shared_ptr<checkpointCoordinator> checkpoints;
  // Pooled resources and launches of Start and Delete (start_resources.h).
  std::shared_ptr<startResources> startRes;

 private:
  friend errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(
      const std::string&, const std::string&, ServiceOptions);
  sandboxService() = default;

  void loadRuntimeHandlers();
  [[nodiscard]] errord::Result<std::shared_ptr<runtime::Handler>> newRuntimeHandler(
      const config::Config& cfg, const std::string& binary, const std::string& runtimeName);
  [[nodiscard]] errord::Result<std::map<std::string, networkacl::Binding>> activeACLBindings();
  // Undoes a failed construction, newest first.
  void rollbackInit();
  void startHealthWatcher();
  void endStart();

  ServiceOptions options_;
  std::string sandboxRoot_;
  std::shared_ptr<sandbox::HealthChannel> healthChan_;
  std::jthread healthWatcher_;
  std::unique_ptr<grpc::Service> grpcService_;

  std::mutex startMu_;
  std::condition_variable startCv_;
  bool shuttingDown_ = false;  // guarded by startMu_
  int startsInFlight_ = 0;     // guarded by startMu_

 public:
  // Last member: it is destroyed first, so a detached deletion still running is joined before
  // anything it uses goes away.
  util::SingleFlight<std::string, errord::Error> deleteGroup;
};

// The sandbox root: "containers" in rootDir.
std::string sandboxRootOf(const std::string& rootDir);

}  // namespace corvalod::server
