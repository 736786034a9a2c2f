#include "service/factories.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "pkg/cgroupmanager/cgroup_pool.h"
#include "pkg/errord/format.h"
#include "pkg/imagemanager/image_module.h"
#include "pkg/networkmanager/bpfnat/manager.h"
#include "pkg/networkmanager/bridge/bridge.h"
#include "pkg/networkmanager/interface_pool.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/resourcemanager/module.h"
#include "pkg/runtime/firecracker/handler.h"
#include "pkg/runtime/kata/handler.h"
#include "pkg/runtime/runc/handler.h"
#include "pkg/runtime/runsc/handler.h"
#include "pkg/volumemanager/filestore.h"
#include "pkg/xpumanager/allocator.h"

namespace corvalod::server {
namespace {

// Stateless: each operation, unmounts included, fails with the same error, so one instance can
// serve many callers at once.
class unconfiguredImageService final : public imagemanager::api::Service {
 public:
  errord::Result<std::optional<imageconfig::Process>> ImageProcess(const std::string&) override {
    return errord::Unexpected(err());
  }
  errord::Result<imagemanager::api::OCIMountResponse> MountOCI(
      const imagemanager::api::OCIMountRequest&) override {
    return errord::Unexpected(err());
  }
  errord::Result<imagemanager::api::MountInfo> MountOSS(
      const imagemanager::api::OSSMountRequest&) override {
    return errord::Unexpected(err());
  }
  errord::Error UmountOCI(const imagemanager::api::OCIUmountRequest&) override { return err(); }
  errord::Error UmountOSS(const imagemanager::api::OSSUmountRequest&) override { return err(); }

 private:
  // Builds a fresh error per call, wrapping ErrNotImplemented via %w as notSupportedByBuild does,
  // but blaming configuration rather than the build.
  static errord::Error err() {
    return errord::Errorf("image service is not configured: %w",
                          errord::Error(errord::ErrNotImplemented));
  }
};

// Reports healthy from construction until Stop, although its service refuses every request; health
// here tracks lifecycle, not ability. Nothing resets stopped_, so a stopped module stays
// unhealthy. Service keeps returning the same object even after Stop.
class unconfiguredImageModule_ final : public imagemanager::Module {
 public:
  std::shared_ptr<imagemanager::api::Service> Service() override { return service_; }
  bool Healthy() const override { return !stopped_.load(); }
  void Stop() override { stopped_.store(true); }
  errord::Error ReconcileRecoveredDaemons() override { return {}; }

 private:
  std::shared_ptr<imagemanager::api::Service> service_ =
      std::make_shared<unconfiguredImageService>();
  // Atomic so that Healthy and Stop can run on different threads without a lock.
  std::atomic<bool> stopped_{false};
};

// Uses an ordinary directory as the filestore. Healthy turns true only after a successful Start
// and false again after Stop, which leaves the directory in place.
class plainDirectoryVolumeManager_ final : public volumemanager::Module {
 public:
  explicit plainDirectoryVolumeManager_(volumemanager::Config cfg) : cfg_(std::move(cfg)) {}

  errord::Error Start() override {
    std::lock_guard lock(mu_);
    // With no directory configured there is nothing to prepare, so Start succeeds and Size is not
    // looked at.
    if (!cfg_.FilestoreDir.empty()) {
      // Checked before the directory is created, so a refused configuration leaves nothing on
      // disk. Both early returns also skip started_, which keeps its previous value.
      if (!cfg_.Size.empty()) {
        return notSupportedByBuild("a filestore image (plugin.runtime.filestore_dir_size)");
      }
      if (auto err = util::Os().MkdirAll(cfg_.FilestoreDir, 0755)) {
        return errord::Errorf("create filestore directory %s: %w", cfg_.FilestoreDir, err);
      }
      logging::Infof("volumemanager: using ordinary filestore directory %s", cfg_.FilestoreDir);
    }
    started_ = true;
    return {};
  }
  bool Healthy() const override {
    std::lock_guard lock(mu_);
    return started_;
  }
  errord::Error Stop() override {
    std::lock_guard lock(mu_);
    started_ = false;
    return {};
  }
  // Fails whether or not the manager has started, so callers need to handle the absence of a
  // capacity figure.
  errord::Result<resourcemanager::EphemeralStorageCapacity> EphemeralStorageCapacity() override {
    return errord::Unexpected(notSupportedByBuild("filestore capacity accounting"));
  }

 private:
  const volumemanager::Config cfg_;
  mutable std::mutex mu_;
  bool started_ = false;  // guarded by mu_
};

// Advertises no resources and keeps no state.
class noGPUManager_ final : public xpumanager::Manager {
 public:
  std::vector<xpumanager::Resource> Resources() const override { return {}; }
  errord::Result<std::optional<runtime::SpecUpdates>> Acquire(
      const std::string&, const std::vector<v1::XpuAllocation>& allocations) override {
    // An empty request is a success carrying no spec updates, so sandboxes without GPUs pass
    // through; a request with even one allocation gets an error.
    if (allocations.empty()) return std::optional<runtime::SpecUpdates>();
    return errord::Unexpected(notSupportedByBuild("GPU allocation"));
  }
  // Nothing to undo, because Acquire never hands out a device.
  void Release(const std::string&) override {}
};

}  // namespace

// Takes a noun phrase that starts the message: "GPU allocation" gives "GPU allocation is not
// supported by this build: ..." followed by the wrapped ErrNotImplemented.
errord::Error notSupportedByBuild(std::string_view what) {
  return errord::Errorf("%s is not supported by this build: %w", what,
                        errord::Error(errord::ErrNotImplemented));
}

std::shared_ptr<imagemanager::Module> unconfiguredImageModule() {
  return std::make_shared<unconfiguredImageModule_>();
}

// Constructing the manager touches no disk; the directory is made in Start. The config is copied,
// so later changes to the caller's cfg have no effect.
std::shared_ptr<volumemanager::Module> plainDirectoryVolumeManager(const volumemanager::Config& cfg) {
  return std::make_shared<plainDirectoryVolumeManager_>(cfg);
}

std::shared_ptr<xpumanager::Manager> noGPUManager() { return std::make_shared<noGPUManager_>(); }

ServiceFactories DefaultFactories() {
  // Both registrations go into the registry returned by NatBackends(), not into the table, and
  // come first so the backends are present before newInterfaceManager can be called. They run
  // again on each call of DefaultFactories.
  networkmanager::bridge::RegisterNATBackends(networkmanager::NatBackends());
  networkmanager::bpfnat::RegisterNATBackend(networkmanager::NatBackends());
  ServiceFactories f;
  f.newCgroupManager = [](std::shared_ptr<store::DbStore> db, const config::ResourceConfig& cfg,
                          int64_t maxSandboxNum) {
    // The limit is narrowed from int64_t, so it has to fit in an int to arrive unchanged.
    return cgroupmanager::NewCgroupManager(std::move(db), static_cast<int>(maxSandboxNum), cfg);
  };
  f.newInterfaceManager = [](const InterfaceManagerArgs& a)
      -> errord::Result<std::shared_ptr<networkmanager::InterfaceManager>> {
    auto pool = networkmanager::NewInterfaceManager(a.store, a.ipRange, static_cast<int>(a.size),
                                                    static_cast<int>(a.cacheSize), a.natBackend,
                                                    {a.sandboxRoot});
    if (!pool) return errord::Unexpected(pool.error());
    // Rewraps the pool as a pointer to the interface type the table promises; newNetworkACL and
    // newImageModule do likewise.
    return std::shared_ptr<networkmanager::InterfaceManager>(*pool);
  };
  f.newNetworkACL = [](const networkacl::Config& c)
      -> errord::Result<std::shared_ptr<networkacl::Manager>> {
    auto m = networkacl::New(c);
    if (!m) return errord::Unexpected(m.error());
    return std::shared_ptr<networkacl::Manager>(*m);
  };
  // Handlers are keyed by the name in each runtime's own traits. Names must differ, since
  // assigning through operator[] would replace an earlier entry.
  f.runtimeHandlers[std::string(runtime::runc::kTraits.Name)] = runtime::runc::NewRuntimeHandler;
  f.runtimeHandlers[std::string(runtime::kata::kTraits.Name)] = runtime::kata::NewRuntimeHandler;
  f.runtimeHandlers[std::string(runtime::runsc::kTraits.Name)] = runtime::runsc::NewRuntimeHandler;
  f.runtimeHandlers[std::string(runtime::firecracker::kTraits.Name)] =
      runtime::firecracker::NewRuntimeHandler;
  f.newXPUManager = xpumanager::New;
  f.newResourceModule = [](const std::string& sockPath, const std::string& provider) {
    return resourcemanager::NewModule(sockPath, provider);
  };
  f.newVolumeManager = volumemanager::New;
  f.newImageModule = [](const imagemanager::Config& c) -> errord::Result<std::shared_ptr<imagemanager::Module>> {
    auto m = imagemanager::NewModule(c);
    if (!m) return m.error();
    return std::shared_ptr<imagemanager::Module>(*m);
  };
  return f;
}

}  // namespace corvalod::server
