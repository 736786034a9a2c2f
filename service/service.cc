#include "pkg/errord/grpc.h"
#include "service/service.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "internal/logging/logging.h"
#include "pkg/errord/format.h"
#include "service/lease_reconcile.h"

namespace corvalod::server {
namespace {

// The longest a shutdown waits, once the teardowns are stopped, for a pass of one still under way.
constexpr std::chrono::seconds kShutdownPassWait(10);

std::vector<std::string> unconfirmedIDs(const serviceParts& p) {
  std::vector<std::string> ids;
  for (const auto& u : p.unconfirmed) ids.push_back(u.id);
  return ids;
}

// An unrecorded sandbox that may still run keeps its endpoint, out of service: access control no
// longer covers it once restored without it.
void deactivateUnconfirmed(const serviceParts& p) {
  if (!p.network.glue) return;
  for (const auto& u : p.unconfirmed) {
    auto it = u.held.Resources.find(std::string(sandbox::kResourceInterface));
    if (it == u.held.Resources.end() || it->second.empty()) continue;
    if (auto err = p.network.glue->Deactivate(it->second)) {
      logging::Warnf("deactivate the endpoint of unrecorded sandbox %s failed: %v", u.id, err);
    }
  }
}

// For tests (an e2e test kills the daemon while the garbage is still there): CORVALOD_GARBAGE_HOLD=1
// keeps the bin's task from starting.
bool garbageHeld(const ServiceOptions& options) {
  if (options.holdGarbage) return true;
  const char* hold = std::getenv("CORVALOD_GARBAGE_HOLD");
  return hold != nullptr && std::string_view(hold) == "1";
}

// The turns of the runtime launches: start_concurrency at once, or as many as the processors the
// daemon may use keep busy; start_queue_limit Starts waiting at most. As many Starts as have turns
// may take their pooled resources while they wait, as far as the pools have room for them.
std::shared_ptr<startQueue> makeStartQueue(const config::ResourceConfig& cfg,
                                           std::shared_ptr<startResources> resources) {
  const int processors = usableProcessors();
  const int64_t configured = std::min<int64_t>(cfg.StartConcurrency, config::DefaultMaxSandboxNum);
  const int slots = configured > 0 ? static_cast<int>(configured) : defaultStartConcurrency(processors);
  const int limit = static_cast<int>(std::min<int64_t>(cfg.StartQueueLimit, 1 << 20));
  if (limit > 0) {
    logging::Infof("start admission: %d runtime launches at once (%d processors), at most %d "
                   "starts waiting",
                   slots, processors, limit);
  } else {
    logging::Infof("start admission: %d runtime launches at once (%d processors)", slots,
                   processors);
  }
  return std::make_shared<startQueue>(startQueue::Options{
      .slots = slots,
      .maxWaiting = limit,
      .headroom = [resources = std::move(resources)] { return resources->startResourceHeadroom(); }});
}

// The managers in their fixed order, each builder pushing its own undo.
errord::Error buildParts(buildContext& b, const ServiceOptions& options, serviceParts& p) {
  buildGPUs(b, p.resources);
  if (auto err = buildNodeResources(b, p.resources)) return err;
  if (auto err = buildImages(b, p.filesystems)) return err;
  openStore(b, p.state);
  p.handlers = std::make_shared<sandbox::HandlerMap>();
  buildFilesystems(p.state.store, p.filesystems);
  if (auto err = buildVolumes(b, p.resources)) return err;
  // Both bin folders exist before the runtimes, which discard into them from their first
  // clean-up on.
  if (auto err = addFilestoreGarbage(b)) return err;
  loadRuntimeHandlers(b, options.clock, *p.handlers);
  p.unconfirmed = sweepUnrecordedSandboxes(*p.handlers, b.sandboxRoot, p.resources);
  attachStorageCapacity(b, p.resources);
  if (auto err = buildCgroupPool(b, p.state.store, p.resources)) return err;
  if (auto err = buildInterfacePool(b, p.state.store, p.network)) return err;
  if (auto err = buildNetworkGlue(b, p.state.store, p.network)) return err;
  if (auto err = buildAccessControl(b, p.state.store, p.network)) return err;
  logging::Debugf("resource modules init success with config: %v",
                  config::FormatResourceConfig(b.cfg.PluginConfig.ResourceConfig));
  sandbox::ManagerOptions registryOptions = options.registry;
  registryOptions.Garbage = b.garbage;
  registryOptions.KeepUnrecorded = [ids = unconfirmedIDs(p)](const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  return buildRegistry(b, p.handlers, p.resources, registryOptions, p.state);
}

// Deletes cut short by a kill are finished first; then the pooled leases of no registered
// sandbox (nor of an unrecorded one that may still run) go back, and the port-forwarding rules of
// sandboxes that did not survive are removed; then the sandboxes that survived a restart, and the
// unrecorded ones that may still run, get back their filesystem references; then the survivors
// their access-control bindings, once the endpoints of the others are out of service.
errord::Error restoreSurvivors(serviceParts& p) {
  finishInterruptedDeletes(*p.state.registry, p.resources);
  auto held = recycleUnownedLeases(*p.state.registry, unconfirmedIDs(p),
                                   p.resources.cgroupPool.get(), p.network.interfacePool.get());
  for (auto& u : p.unconfirmed) {
    u.held.ID = u.id;
    if (auto it = held.find(u.id); it != held.end()) u.held = std::move(it->second);
  }
  removeUnregisteredPortForwarding(p.network, *p.state.registry);
  if (auto err = restoreFilesystems(p.filesystems, *p.state.registry, p.unconfirmed)) return err;
  deactivateUnconfirmed(p);
  return restoreAccessControl(p.network, *p.state.registry);
}

}  // namespace

// --- construction ---

errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(const std::string& root,
                                                                  const std::string& configPath) {
  ServiceOptions options;
  options.factories = DefaultFactories();
  return NewSandboxService(root, configPath, std::move(options));
}

errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(const std::string& root,
                                                                  const std::string& configPath,
                                                                  ServiceOptions options) {
  const networkmanager::NatBackendRegistry& natBackends =
      options.factories.natBackends ? *options.factories.natBackends
                                    : networkmanager::NatBackends();
  auto cfg = loadServiceConfig(root, configPath, natBackends);
  if (!cfg) return errord::Unexpected(cfg.error());
  serviceParts parts;
  // First of all: nothing below may wipe or sweep what another daemon still runs.
  auto lock = lockDaemonState(*cfg);
  if (!lock) return errord::Unexpected(lock.error());
  parts.state.lock = std::move(*lock);
  // Before the wipe of a changed pod, which moves the old sandbox root into it.
  auto garbage = openGarbageBin(*cfg);
  if (!garbage) return errord::Unexpected(garbage.error());
  parts.garbage = *garbage;
  if (auto err = guardPersistedState(*cfg, options.hostname, parts.garbage.get())) {
    return errord::Unexpected(err);
  }

  // Declared after the parts, so a failed construction runs the undo before it drops them.
  util::Undo undo;
  buildContext b{*cfg, options.factories, natBackends, sandboxRootOf(cfg->RootDir),
                 sandboxLimit(cfg->PluginConfig.ResourceConfig.MaxInstanceNum), undo,
                 parts.garbage};
  if (auto err = buildParts(b, options, parts)) return errord::Unexpected(err);
  if (auto err = restoreSurvivors(parts)) return errord::Unexpected(err);
  // What this start and the runs before it moved aside is removed behind the serving, never
  // before it: the task starts now and nothing waits for it.
  if (!garbageHeld(options)) parts.garbage->Start();
  undo.Dismiss();
  return std::unique_ptr<SandboxService>(
      new sandboxService(std::move(*cfg), std::move(parts), std::move(options)));
}

sandboxService::sandboxService(config::Config cfg, serviceParts parts, ServiceOptions options)
    : config_(std::move(cfg)),
      options_(std::move(options)),
      parts_(std::move(parts)),
      acl_(parts_.network.acl ? std::make_shared<accessControlGate>(parts_.network.acl) : nullptr),
      checkpoints_(std::make_shared<checkpointCoordinator>(checkpointCoordinator::Options{
          parts_.resources.cgroupPool, parts_.resources.nodeResources, {}})),
      startResources_(std::make_shared<startResources>(startResources::Options{
          parts_.resources.cgroupPool, parts_.network.glue,
          config_.PluginConfig.ResourceConfig.DisableCgroup,
          [handlers = parts_.handlers](const std::string& name) {
            auto h = handlers->Get(name);
            return h ? *h : nullptr;
          },
          checkpoints_,
          [registry = parts_.state.registry.get()](const std::string& id) {
            registry->CleanSandboxRoot(id);
          }})),
      startQueue_(makeStartQueue(config_.PluginConfig.ResourceConfig, startResources_)),
      start_(startCollaboratorsOf()),
      delete_(std::make_unique<deleteRoad>(deleteCollaboratorsOf())) {
  // Deleted through their runtime, and released, behind the start-up, tried again until the
  // runtime succeeds; one whose runtime did not load waits for the next start.
  for (const auto& u : parts_.unconfirmed) {
    if (u.handler) delete_->deleteUnrecorded(u.id, u.held, u.handler);
  }
  startHealthWatcher();
}

startCollaborators sandboxService::startCollaboratorsOf() const {
  startCollaborators c;
  c.settings.disableCgroup = config_.PluginConfig.ResourceConfig.DisableCgroup;
  c.settings.cpuLimitMode = config_.PluginConfig.ResourceConfig.CPULimitMode;
  c.settings.rootDir = config_.RootDir;
  c.settings.resolvConfPath = config_.PluginConfig.RuntimeConfig.ResolvConfPath;
  c.settings.filestoreDir = config_.PluginConfig.RuntimeConfig.FilestoreDir;
  c.settings.ownedFolders = ownedFoldersOf(config_);
  c.recovered = &recoveryReady_;
  c.registry = parts_.state.registry.get();
  c.filesystems = parts_.filesystems.filesystems;
  c.resources = startResources_;
  c.network = parts_.network.glue;
  c.acl = acl_;
  c.gpus = parts_.resources.gpus;
  c.volumes = parts_.resources.volumes;
  c.interfaces = parts_.network.interfacePool;
  c.handlers = [this](const std::string& name) { return handlerOf(name); };
  c.inFlight = reservedStarts_;
  c.teardowns = teardowns_;
  c.cutoff = startCutoff_;
  c.queue = startQueue_;
  c.leftBehind = std::make_shared<leftBehindWork>();
  return c;
}

deleteCollaborators sandboxService::deleteCollaboratorsOf() const {
  deleteCollaborators c;
  c.registry = parts_.state.registry.get();
  c.resources = startResources_;
  c.network = parts_.network.glue;
  c.acl = acl_;
  c.filesystems = parts_.filesystems.filesystems;
  c.gpus = parts_.resources.gpus;
  c.nodeResources = parts_.resources.nodeResources;
  c.handlers = [this](const std::string& name) { return handlerOf(name); };
  c.inFlight = reservedStarts_;
  c.teardowns = teardowns_;
  return c;
}

void sandboxService::startHealthWatcher() {
  healthWatcher_ = std::jthread([this, chan = parts_.state.healthChan] {
    for (;;) {
      auto v = chan->Receive(util::Background());
      if (!v) return;  // closed
      ready_.store(*v);
    }
  });
}

sandboxService::~sandboxService() {
  // A Start still under way (one the shutdown gave up waiting for) uses this object and the
  // managers: it is waited for. The daemon never gets here: its process ends, and such a Start
  // with it.
  {
    std::unique_lock lock(startMu_);
    startCv_.wait(lock, [this] { return startsInFlight_ == 0; });
  }
  // The registry's threads end with its Stop; the watcher with its channel.
  parts_.state.registry->Stop();
  if (parts_.garbage) parts_.garbage->Stop();
  parts_.state.healthChan->Close();
  if (healthWatcher_.joinable()) healthWatcher_.join();
}

std::shared_ptr<runtime::Handler> sandboxService::handlerOf(const std::string& runtimeName) const {
  auto h = parts_.handlers->Get(runtimeName);
  return h ? *h : nullptr;
}

// --- start admission ---

sandboxService::startTicket::~startTicket() {
  if (svc_ != nullptr) svc_->endStart();
}

errord::Result<sandboxService::startTicket> sandboxService::admitStart() {
  std::lock_guard lock(startMu_);
  if (shuttingDown_) return errord::Unexpected(shuttingDownRefusal());
  ++startsInFlight_;
  return startTicket(this);
}

void sandboxService::endStart() {
  std::lock_guard lock(startMu_);
  if (--startsInFlight_ == 0) startCv_.notify_all();
}

// --- serving ---

errord::Error sandboxService::RegisterServer(grpc::ServerBuilder& builder,
                                             api::BindingOptions options) {
  grpcService_ = api::RegisterSandboxServiceServer(builder, this, std::move(options));
  if (!grpcService_) return errord::Error::New("register sandbox service failed");
  return {};
}

errord::Error sandboxService::Run() {
  logging::Infof("sandbox service run at %s", config_.RootDir);
  for (;;) {
    auto err = parts_.filesystems.images->ReconcileRecoveredDaemons();
    if (!err) break;
    logging::WithError(err).Warnf("brisvelfs recovery is incomplete; retrying");
    std::unique_lock lock(startMu_);
    // A shutdown ends the retries: the registry it stops would end the loop below at once.
    if (startCv_.wait_for(lock, options_.reconcileRetryInterval,
                          [this] { return shuttingDown_; })) {
      return {};
    }
  }
  recoveryReady_.store(true);
  parts_.state.registry->Start();
  return {};
}

bool sandboxService::Healthy() const {
  if (!recoveryReady_.load() || !ready_.load()) return false;
  const auto& r = parts_.resources;
  if (r.nodeResources && !r.nodeResources->Healthy()) return false;
  if (parts_.filesystems.images && !parts_.filesystems.images->Healthy()) return false;
  if (r.volumes && !r.volumes->Healthy()) return false;
  return true;
}

void sandboxService::Shutdown() {
  logging::Infof("sandbox service shutting down: cleaning up sandboxes");
  // The shutdown's Deletes move their trees into the bin whatever it holds, for the next start:
  // none removes its tree in place, which would hold the shutdown for as long as that takes.
  if (parts_.garbage) parts_.garbage->StopPushingBack();
  closeStartAdmission();
  deleteEverySandbox();
  // What is still torn down after the bound is left to the next start's clean-up.
  const std::chrono::nanoseconds wait = options_.shutdownTeardownWait;
  if (!delete_->awaitTeardowns(wait)) {
    logging::Warnf("shutdown: %d sandbox teardowns still running after %v", teardowns_->size(),
                   wait);
  }
  // No teardown step may run against the managers stopped below.
  const std::chrono::nanoseconds passWait =
      std::min<std::chrono::nanoseconds>(wait, kShutdownPassWait);
  if (!delete_->stopTeardowns(passWait)) {
    logging::Warnf("shutdown: a sandbox teardown pass still running after %v", passWait);
  }
  parts_.filesystems.filesystems->Shutdown();
  parts_.state.registry->Stop();
  // Nothing discards any more that is worth waiting for: what the task had not removed yet stays
  // in the bin for the next start. Stopped before the filestore is unmounted below.
  if (parts_.garbage) parts_.garbage->Stop();
  stopManagers();
  logging::Infof("sandbox service shutdown complete");
}

void sandboxService::closeStartAdmission() {
  {
    std::lock_guard lock(startMu_);
    shuttingDown_ = true;
  }
  startCv_.notify_all();
  // A Start that only waits (for the teardown of its identifier, for room under the limit) may
  // wait for a teardown that never ends before the daemon stops: it is answered now.
  teardowns_->refuseWaits();
  // So is a Start that waits for its turn to launch.
  startQueue_->close();
  // The listing that follows must see every sandbox an admitted Start makes; one that does not
  // end in time must not keep the daemon from stopping.
  const std::chrono::nanoseconds wait = options_.shutdownStartWait;
  {
    std::unique_lock lock(startMu_);
    if (!startCv_.wait_for(lock, wait, [this] { return startsInFlight_ == 0; })) {
      logging::Warnf("shutdown: %d sandbox starts still running after %v", startsInFlight_, wait);
    }
  }
  // A Start still running registers nothing from here on (the listing would miss it) and undoes
  // nothing (its undo would reach the managers stopped below): what it made is left as a kill
  // leaves it, for the next start's clean-up. A registration under way is waited for.
  startCutoff_->cutOff();
}

void sandboxService::deleteEverySandbox() {
  const std::vector<sandbox::Sandbox> sandboxes = parts_.state.registry->List();
  // Every sandbox is asked to stop first, so that the grace periods of those that ignore the
  // signal run at once and the Deletes below, one after another, wait out one at most.
  for (const auto& sb : sandboxes) {
    if (!sb.Metadata) continue;
    auto handler = handlerOf(sb.Metadata->runtime_handler());
    if (auto* signaller = runtime::As<runtime::StopSignaller>(handler)) {
      if (auto err = signaller->SignalStop(util::Background(), sb.Metadata->id())) {
        logging::Warnf("shutdown: failed to ask sandbox %s to stop: %v", sb.Metadata->id(), err);
      }
    }
  }
  for (const auto& sb : sandboxes) {
    if (!sb.Metadata) continue;
    const std::string id = sb.Metadata->id();
    if (auto err = delete_->deleteSandbox(util::Background(), id)) {
      logging::Warnf("shutdown: failed to delete sandbox %s: %v", id, err);
    }
  }
}

void sandboxService::stopManagers() {
  const auto& r = parts_.resources;
  const auto& n = parts_.network;
  if (r.cgroupPool) {
    if (auto err = r.cgroupPool->ShutDown()) {
      logging::Warnf("shutdown: failed to stop cgroup manager: %v", err);
    }
  }
  if (n.acl) {
    if (auto err = n.acl->Close()) logging::Warnf("shutdown: failed to stop network ACL manager: %v", err);
  }
  if (n.interfacePool) {
    if (auto err = n.interfacePool->ShutDown()) {
      logging::Warnf("shutdown: failed to stop interface manager: %v", err);
    }
  }
  if (parts_.filesystems.images) parts_.filesystems.images->Stop();
  if (r.nodeResources) r.nodeResources->Stop();
  if (r.volumes) {
    if (auto err = r.volumes->Stop()) logging::Warnf("shutdown: failed to unmount filestore: %v", err);
  }
}

}  // namespace corvalod::server
