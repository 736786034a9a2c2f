// The composition root of the service: one builder per subsystem.
//
// NewSandboxService (service.cc) calls the builders below in a fixed order. Each one builds the
// components of its subsystem from the normalised configuration and the factories, puts them into
// that subsystem's record, and pushes an undo step for every component that has one. When a later
// step fails, the construction's undo runs those steps newest first; the components without an
// undo (the GPU allocator, the store, the filesystem manager, the registry, the runtime handlers)
// are simply dropped.
//
// A subsystem whose parts are built at different points of the order (the node-resource module
// before the image module, the cgroup pool after the runtimes) has one builder function per part;
// they all fill the same record. Plugging in a real module means giving its factory in
// ServiceFactories (factories.h); the builder keeps calling it at its place in the order and
// falls back to its stand-in when the build has none.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/util/garbage.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/module.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/manager.h"
#include "pkg/store/store.h"
#include "pkg/volumemanager/volumemanager.h"
#include "pkg/xpumanager/xpumanager.h"
#include "service/factories.h"
#include "service/fsmanager/fs_manager.h"
#include "service/netglue/network_glue.h"

namespace corvalod::server {

struct ServiceClock;  // service.h

// The name of the garbage bin's folder in rootDir and in filestore_dir. Fixed, so that the next
// start finds what a shutdown or a crash left in it.
inline constexpr char kGarbageFolder[] = "_garbage";

// What every builder reads.
struct buildContext {
  const config::Config& cfg;
  const ServiceFactories& factories;
  const networkmanager::NatBackendRegistry& natBackends;
  std::string sandboxRoot;    // "containers" in rootDir
  int64_t sandboxLimit = 0;   // max_instance_num clamped
  // The undo steps of the construction in progress: unless it is dismissed at the end, they run
  // newest first when the construction returns early, taking back what was built before.
  util::Undo& undo;
  // Takes the trees a sandbox leaves (bundles, writable layers) off the roads someone waits on;
  // the runtime handlers get it. Empty: they are removed in place.
  std::shared_ptr<util::GarbageBin> garbage = nullptr;
};

// A sandbox whose bundle no "meta.pb" names and that may still run: the runtime its Start had
// handed it to ("launched-runtime", or the runtime that lists it) has not confirmed it gone.
struct unconfirmedSandbox {
  std::string id;
  std::string runtime;
  std::shared_ptr<runtime::Handler> handler;  // none when that runtime did not load
  // The pooled resources it holds, once the restore has sorted the pools' leases out.
  sandbox::OccupiedResource held;
};

// --- Configuration and persisted state (service_config.cc) ---

// The configuration directory, the file, its checks and the normalised values (runsc platform,
// CPU limit mode, NAT backend name) in the service's own copy; then the NAT backend's own
// settings, since a backend that cannot take them must stop start-up before anything is wiped.
[[nodiscard]] errord::Result<config::Config> loadServiceConfig(
    const std::string& root, const std::string& configPath,
    const networkmanager::NatBackendRegistry& natBackends);
// The daemon's exclusive lock on its state, held while the descriptor is open: flock(2) on
// ".corvalod.lock" in rootDir, which nothing wipes (a change of pod removes storeDir whole but
// only "containers" of rootDir). Taken before anything is wiped or swept, so that a second daemon
// over the same state stops there ("another daemon holds the state lock %s").
[[nodiscard]] errord::Result<util::UniqueFd> lockDaemonState(const config::Config& cfg);
// The directories the service wipes and fills must be safe to wipe; then the pod identity check
// (whose wipe moves the trees aside into `garbage`), the lease-record form check and the sandbox
// root.
[[nodiscard]] errord::Error guardPersistedState(
    const config::Config& cfg, const std::function<errord::Result<std::string>()>& hostname,
    util::GarbageBin* garbage);
// The garbage bin over "_garbage" in rootDir, its task not started yet.
[[nodiscard]] errord::Result<std::shared_ptr<util::GarbageBin>> openGarbageBin(const config::Config& cfg);
// "metadata.db" in storeDir.
std::string metadataStorePath(const config::Config& cfg);

// --- Resources: GPUs, node resources, volume, cgroup pool (build_resources.cc) ---

struct resourceComponents {
  std::shared_ptr<xpumanager::Manager> gpus;                 // a stand-in without GPUs at least
  std::shared_ptr<resourcemanager::Module> nodeResources;    // none without [plugin.node_resource]
  std::shared_ptr<volumemanager::Module> volumes;            // a plain directory at least
  std::shared_ptr<cgroupmanager::CgroupManager> cgroupPool;  // none when disabled or not sized
};

// The GPU allocator. Cannot fail.
void buildGPUs(buildContext& b, resourceComponents& out);
// The node-resource module, started, with the GPU allocator as its accelerator inventory.
[[nodiscard]] errord::Error buildNodeResources(buildContext& b, resourceComponents& out);
// The volume manager, started.
[[nodiscard]] errord::Error buildVolumes(buildContext& b, resourceComponents& out);
// A bin folder in filestore_dir, once the volume manager has mounted its file system there: the
// runtimes keep writable layers in it. The undo stops the bin's task before the volume manager
// unmounts the filestore.
[[nodiscard]] errord::Error addFilestoreGarbage(buildContext& b);
// The volume manager becomes the node report's storage-capacity source when there is a filestore.
void attachStorageCapacity(buildContext& b, resourceComponents& out);
// The cgroup pool over the store; its statistics feed the node-resource module's collector.
[[nodiscard]] errord::Error buildCgroupPool(buildContext& b,
                                            const std::shared_ptr<store::DbStore>& store,
                                            resourceComponents& out);

// --- Networking: interface pool, NAT glue, access control (build_network.cc) ---

struct networkComponents {
  std::shared_ptr<networkmanager::InterfaceManager> interfacePool;  // none when not sized
  std::shared_ptr<networkGlue> glue;
  std::shared_ptr<networkacl::Manager> acl;  // none unless enable_network_acl
};

[[nodiscard]] errord::Error buildInterfacePool(buildContext& b,
                                               const std::shared_ptr<store::DbStore>& store,
                                               networkComponents& out);
[[nodiscard]] errord::Error buildNetworkGlue(buildContext& b,
                                             const std::shared_ptr<store::DbStore>& store,
                                             networkComponents& out);
[[nodiscard]] errord::Error buildAccessControl(buildContext& b,
                                               const std::shared_ptr<store::DbStore>& store,
                                               networkComponents& out);
// The bindings of the live sandboxes that access control covers (every runtime but runc), from
// their recorded endpoints.
[[nodiscard]] errord::Result<std::map<std::string, networkacl::Binding>> activeACLBindings(
    sandbox::Manager& registry);
// Access control takes over the bindings of the sandboxes that survived a restart.
[[nodiscard]] errord::Error restoreAccessControl(const networkComponents& network,
                                                 sandbox::Manager& registry);
// Puts back the rules a Delete cut short by a kill had withdrawn from a sandbox the registry still
// holds, removes the recorded port-forwarding rules of every sandbox it no longer holds, and has
// the backend replace the rules of the rest that an earlier build installed in another form.
void removeUnregisteredPortForwarding(const networkComponents& network,
                                      sandbox::Manager& registry);

// --- Filesystems and images (build_filesystems.cc) ---

struct filesystemComponents {
  std::shared_ptr<imagemanager::Module> images;
  std::shared_ptr<imagemanager::api::Service> imageService;
  std::shared_ptr<fsManager> filesystems;
};

// The image module (a stand-in that answers "not configured" when the build has none).
[[nodiscard]] errord::Error buildImages(buildContext& b, filesystemComponents& out);
// The sandbox filesystem manager over the image service, recording into the store.
void buildFilesystems(const std::shared_ptr<store::DbStore>& store, filesystemComponents& out);
// The filesystem manager takes over the references of the sandboxes the registry knows and of the
// unrecorded ones that may still run.
[[nodiscard]] errord::Error restoreFilesystems(const filesystemComponents& filesystems,
                                               sandbox::Manager& registry,
                                               const std::vector<unconfirmedSandbox>& unconfirmed);

// --- Store and registry (build_store.cc) ---

struct stateComponents {
  util::UniqueFd lock;  // lockDaemonState's, for the life of the service
  std::shared_ptr<store::DbStore> store;
  std::shared_ptr<sandbox::HealthChannel> healthChan;
  std::unique_ptr<sandbox::Manager> registry;
};

// The metadata store on "metadata.db" in storeDir.
void openStore(buildContext& b, stateComponents& out);
// rootDir, the health channel and the registry over the handler map; the node-resource module
// watches the registry's sandboxes.
[[nodiscard]] errord::Error buildRegistry(buildContext& b, std::shared_ptr<sandbox::HandlerMap> handlers,
                                          const resourceComponents& resources,
                                          const sandbox::ManagerOptions& options,
                                          stateComponents& out);
// Removes the record of every sandbox whose Delete was cut short after its runtime had ended it
// (sandbox::Manager::DeleteBegun), so that the restore steps that follow release what it still
// held instead of re-adopting it; its GPUs and transient checkpoint memory go back here.
void finishInterruptedDeletes(sandbox::Manager& registry, const resourceComponents& resources);

// The bundles in `sandboxRoot` that no "meta.pb" names (a Start killed before it recorded its
// sandbox). Each one's runtime (the one its "launched-runtime" names, else one that lists it) is
// asked to delete the sandbox; one that never reached a runtime, or whose runtime stages its
// Delete (that runtime cleans up after its own unrecorded sandboxes when it is built), is gone.
// The GPUs and transient checkpoint memory of those gone are given back; the registry then moves
// their bundles aside and the restore gives back their pooled leases. Returns the others: their
// runtime's Delete failed, or their runtime did not load. Runs before the registry loads, so that
// the runtime finds what it made in the bundle.
std::vector<unconfirmedSandbox> sweepUnrecordedSandboxes(const sandbox::HandlerMap& handlers,
                                                         const std::string& sandboxRoot,
                                                         const resourceComponents& resources);

// --- Runtimes (runtime_handlers.cc) ---

// Loads every runtime of runtime_binary into `handlers`, retrying the missing ones on a doubling
// back-off for up to 30 s while the required runsc is missing. Never fails: a runtime that does
// not load is left out.
void loadRuntimeHandlers(buildContext& b, const ServiceClock& clock, sandbox::HandlerMap& handlers);
// One runtime's handler over its bundle generator; ErrNotImplemented for a name no runtime has.
[[nodiscard]] errord::Result<std::shared_ptr<runtime::Handler>> newRuntimeHandler(
    const ServiceFactories& factories, const config::Config& cfg, const std::string& binary,
    const std::string& runtimeName, std::shared_ptr<util::GarbageBin> garbage = nullptr);

// Everything the builders make, as the service keeps it.
struct serviceParts {
  std::shared_ptr<sandbox::HandlerMap> handlers;  // filled during construction only
  stateComponents state;
  resourceComponents resources;
  networkComponents network;
  filesystemComponents filesystems;
  // Kept in place, with their leases, until their runtime has deleted them.
  std::vector<unconfirmedSandbox> unconfirmed;
  std::shared_ptr<util::GarbageBin> garbage;  // the one of buildContext
};

}  // namespace corvalod::server
