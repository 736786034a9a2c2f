// How the service builds the managers of the neighbouring subsystems.
//
// Every manager the service owns (the cgroup pool, the interface pool, the NAT backends, network
// access control, the node-resource module, the image module, the volume manager, the GPU
// allocator and the runtime handlers) is made through one of these factories, so the service can
// be built and run with fakes in tests, and with whatever this build offers in the daemon. An empty
// factory means the subsystem is not part of the build: the service then either runs without it
// (image module, volume manager, GPU allocator: stand-ins that answer "not configured") or, when
// the configuration asks for it, refuses to start with an error that says it is not supported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "internal/util/garbage.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/module.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/networkacl/manager.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/runtime.h"
#include "pkg/store/store.h"
#include "pkg/volumemanager/volumemanager.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::server {

// The error of a subsystem that this build does not have: "<what> is not supported by this
// build", wrapping errord::ErrNotImplemented.
errord::Error notSupportedByBuild(std::string_view what);

// The arguments of the interface pool.
struct InterfaceManagerArgs {
  std::shared_ptr<store::DbStore> store;
  std::string ipRange;        // ip_range
  int64_t size = 0;           // the sandbox limit after clamping
  int64_t cacheSize = 0;      // interface_cache_size
  std::string natBackend;     // the resolved NAT backend name
  std::string sandboxRoot;    // "containers" under rootDir
};

// A runtime's NewHandler: the whole configuration, the program path from runtime_binary, the
// bundle generator on the sandbox root and the bin that takes the trees a sandbox leaves off every
// road someone waits on. May be called again after a failure.
using RuntimeHandlerFactory = std::function<errord::Result<std::shared_ptr<runtime::Handler>>(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader, std::shared_ptr<util::GarbageBin> garbage)>;

struct ServiceFactories {
  // GPU allocator (runsc program path, sandbox root). Cannot fail.
  std::function<std::shared_ptr<xpumanager::Manager>(const std::string& runscBinary,
                                                     const std::string& sandboxRoot)>
      newXPUManager;
  // Node-resource module (sock_path, provider).
  std::function<errord::Result<std::shared_ptr<resourcemanager::Module>>(
      const std::string& sockPath, const std::string& provider)>
      newResourceModule;
  // Image module.
  std::function<errord::Result<std::shared_ptr<imagemanager::Module>>(const imagemanager::Config&)>
      newImageModule;
  // Volume manager; not started yet.
  std::function<std::shared_ptr<volumemanager::Module>(const volumemanager::Config&)>
      newVolumeManager;
  // Cgroup pool (store, [plugin.resource] with cpu_limit_mode normalised, sandbox limit).
  std::function<errord::Result<std::shared_ptr<cgroupmanager::CgroupManager>>(
      std::shared_ptr<store::DbStore> store, const config::ResourceConfig& cfg,
      int64_t maxSandboxNum)>
      newCgroupManager;
  // Interface pool.
  std::function<errord::Result<std::shared_ptr<networkmanager::InterfaceManager>>(
      const InterfaceManagerArgs&)>
      newInterfaceManager;
  // Network access control.
  std::function<errord::Result<std::shared_ptr<networkacl::Manager>>(const networkacl::Config&)>
      newNetworkACL;
  // The NAT backends by name; none means the process-wide registry.
  const networkmanager::NatBackendRegistry* natBackends = nullptr;
  // Runtime name ("runc", "runsc", "kata", "firecracker") -> its NewHandler. A name without an
  // entry is a runtime this build lacks.
  std::map<std::string, RuntimeHandlerFactory> runtimeHandlers;
};

// What this build offers: the cgroup pool, the interface pool and the iptables and eBPF ("bpfnat")
// NAT backends (registered in the process-wide registry by this call), the runtimes whose packages
// are linked in, network access control with both its backends, the GPU allocator, the volume
// manager, the node-resource module and the image module.
ServiceFactories DefaultFactories();

// Stand-ins for subsystems the build lacks.
//
// An image module that is healthy until Stop, has nothing to reconcile, and whose service answers
// every call "image service is not configured" (wrapping errord::ErrNotImplemented).
std::shared_ptr<imagemanager::Module> unconfiguredImageModule();
// A volume manager that keeps the filestore as an ordinary directory; a filestore image
// (filestore_dir_size) is refused at Start as not supported.
std::shared_ptr<volumemanager::Module> plainDirectoryVolumeManager(const volumemanager::Config& cfg);
// A GPU allocator with no GPUs: an empty request succeeds, any other is refused.
std::shared_ptr<xpumanager::Manager> noGPUManager();

}  // namespace corvalod::server
