// Builders of resource control: the GPU allocator, the node-resource module, the volume manager
// and the cgroup pool.

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/service_builders.h"

namespace corvalod::server {

// Needs no earlier builder, but buildNodeResources hands out.gpus to its module, so this has to
// run before it.
void buildGPUs(buildContext& b, resourceComponents& out) {
  // The GPU allocator drives the program of the runtime that takes GPUs.
  const auto& binaries = b.cfg.PluginConfig.RuntimeConfig.RuntimeBinary;
  std::string runscBinary;
  for (const auto& traits : knownRuntimes()) {
    if (!traits.GPU) continue;
    auto it = binaries.find(std::string(traits.Name));
    if (it != binaries.end()) runscBinary = it->second;
    // The search ends at the first runtime with the GPU trait, even if no binary is configured for
    // it. The factory then gets an empty path, not the binary of a later runtime.
    break;
  }
  if (b.factories.newXPUManager) out.gpus = b.factories.newXPUManager(runscBinary, b.sandboxRoot);
  // Covers both a build without the factory and a factory that returned null.
  if (!out.gpus) out.gpus = noGPUManager();
}

// An empty socket path means the module is switched off: the call succeeds and leaves
// out.nodeResources unset, which attachStorageCapacity and buildCgroupPool test before they use
// it.
errord::Error buildNodeResources(buildContext& b, resourceComponents& out) {
  const auto& nodeCfg = b.cfg.PluginConfig.NodeResourceConfig;
  if (nodeCfg.SockPath.empty()) {
    logging::Infof("node-resource module disabled (no [plugin.node_resource] config)");
    return {};
  }
  // The module was asked for by configuration here, so a build that lacks it fails instead of
  // running on without it.
  if (!b.factories.newResourceModule) {
    return errord::Errorf("node-resource module init: %w",
                          notSupportedByBuild("node-resource module"));
  }
  auto mod = b.factories.newResourceModule(nodeCfg.SockPath, nodeCfg.Provider);
  if (!mod) return errord::Errorf("node-resource module init: %w", mod.error());
  (*mod)->SetXPUProvider(out.gpus);
  if (auto err = (*mod)->Start()) {
    // A module that started part of its work stops it, though it is never handed out.
    (*mod)->Stop();
    return errord::Errorf("node-resource module start: %w", err);
  }
  // Published only once Start has succeeded, so a set out.nodeResources is a started module. The
  // undo step holds its own copy of the pointer and doesn't depend on `out`.
  out.nodeResources = *mod;
  b.undo.Add([mod = *mod] { mod->Stop(); });
  // The fallback name is for the log line alone; the factory was given the configured provider as
  // it stands, even when empty.
  logging::Infof("node-resource module ready, provider=%s sock=%s",
                 nodeCfg.Provider.empty() ? std::string("kubernetes") : nodeCfg.Provider,
                 nodeCfg.SockPath);
  return {};
}

errord::Error buildVolumes(buildContext& b, resourceComponents& out) {
  const auto& runtimeCfg = b.cfg.PluginConfig.RuntimeConfig;
  volumemanager::Config vc;
  vc.FilestoreDir = runtimeCfg.FilestoreDir;
  vc.Size = runtimeCfg.FilestoreDirSize;
  vc.XFSEnabled = runtimeCfg.FilestoreXFSEnabled;
  vc.LoopDeviceDir = runtimeCfg.LoopDeviceDir.empty() ? "/dev" : runtimeCfg.LoopDeviceDir;
  vc.OvercommitRatio = runtimeCfg.FilestoreOvercommitRatio;
  // The factory may be absent or return null. In both cases the plain-directory manager takes over
  // with the same settings, so Start below has an object to work on.
  auto volumes = b.factories.newVolumeManager ? b.factories.newVolumeManager(vc) : nullptr;
  if (!volumes) volumes = plainDirectoryVolumeManager(vc);
  if (auto err = volumes->Start()) return errord::Errorf("volumemanager: %w", err);
  out.volumes = volumes;
  b.undo.Add([volumes] {
    if (auto err = volumes->Stop()) logging::Warnf("init rollback: volumemanager Stop failed: %v", err);
  });
  return {};
}

errord::Error addFilestoreGarbage(buildContext& b) {
  if (!b.garbage) return {};
  // Registered before AddFolder, so a failure there still leaves a rollback step that stops the
  // collector. It is also registered when no filestore is configured.
  b.undo.Add([garbage = b.garbage] { garbage->Stop(); });
  const std::string& filestore = b.cfg.PluginConfig.RuntimeConfig.FilestoreDir;
  if (util::TrimASCIISpace(filestore).empty()) return {};
  if (auto err = b.garbage->AddFolder(util::Join(filestore, kGarbageFolder))) {
    return errord::Errorf("filestore: %w", err);
  }
  return {};
}

// Links two components, so it has to follow both buildNodeResources and buildVolumes; called
// earlier, it would find no module or pass on an unset volume manager.
void attachStorageCapacity(buildContext& b, resourceComponents& out) {
  if (out.nodeResources && !b.cfg.PluginConfig.RuntimeConfig.FilestoreDir.empty()) {
    out.nodeResources->SetEphemeralStorageProvider(out.volumes);
  }
}

// A disabled cgroup setting or a cache size of zero or less succeeds with out.cgroupPool left
// unset, so users of the pool must accept null. A positive size in a build without the factory is
// an error.
errord::Error buildCgroupPool(buildContext& b, const std::shared_ptr<store::DbStore>& store,
                              resourceComponents& out) {
  const auto& resourceCfg = b.cfg.PluginConfig.ResourceConfig;
  if (resourceCfg.DisableCgroup) {
    logging::Warnf(
        "EXPERIMENTAL: cgroup management is disabled; only runsc is available, and per-sandbox "
        "CPU, memory, and pids limits are not enforced");
    return {};
  }
  if (resourceCfg.CgroupCacheSize <= 0) return {};
  if (!b.factories.newCgroupManager) return notSupportedByBuild("cgroup pool");
  auto pool = b.factories.newCgroupManager(store, resourceCfg, b.sandboxLimit);
  if (!pool) return pool.error();
  out.cgroupPool = *pool;
  b.undo.Add([pool = *pool] {
    if (auto err = pool->ShutDown()) {
      logging::Warnf("init rollback: cgroup manager ShutDown failed: %v", err);
    }
  });
  // Reports the limit the pool itself answers with, which need not be the configured number.
  metrics::RecordResourceGauge("cgroup", static_cast<double>(out.cgroupPool->CacheSizeLimit()));
  if (out.nodeResources) {
    // The module must not keep the pool alive past the service, so it reads through a weak
    // reference.
    std::weak_ptr<cgroupmanager::CgroupManager> weak = out.cgroupPool;
    out.nodeResources->SetCgroupStatsReader(
        [weak](const std::string& path) -> errord::Result<cgroupmanager::Stats> {
          // The locked pointer keeps the pool alive until Stats returns, even if the service drops
          // its own reference meanwhile.
          auto pool = weak.lock();
          if (!pool) return errord::Unexpected(errord::Error::New("cgroup manager is stopped"));
          return pool->Stats(path);
        });
  }
  return {};
}

}  // namespace corvalod::server
