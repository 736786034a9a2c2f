// The runc runtime: each sandbox is one runc container, driven for its whole life by its own
// shim process (runc-shim), which reports through files in the bundle directory. The daemon uses
// runc's command line only to query, signal and delete containers, so a daemon restart loses
// nothing: List and Wait work from runc's state and the bundle files alone.
//
// Each sandbox needs a pooled cgroup (the container lives in its child "runc", so the pool's
// limits, statistics and OOM events cover it) and an ephemeral veth endpoint in the named network
// namespace /var/run/netns/runc-<ID>.
//
// The handler keeps no state of its own after construction beyond the reaper of the shims it
// started; every operation may run at the same time as any other.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/internal/common/erofs_mounter.h"
#include "pkg/runtime/internal/common/executable.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runc/bundle_watch.h"
#include "pkg/runtime/runc/client.h"
#include "pkg/runtime/runc/rootfs.h"
#include "pkg/runtime/runc/shim_control.h"
#include "pkg/runtime/runc/traits.h"
#include "internal/util/garbage.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::runc {

inline constexpr char kRuntimeName[] = "runc";
inline constexpr char kDefaultStateRoot[] = "/run/corvalod/runc";
inline constexpr char kDefaultShimBinary[] = "/usr/local/bin/runc-shim";
inline constexpr char kDefaultKVMDevice[] = "/dev/kvm";

// What a handler is made of; NewHandler fills it from the configuration.
struct HandlerFields {
  std::string binary;       // the runc executable
  std::string shimBinary;   // the runc shim
  std::string stateRoot;    // runc's --root
  std::string sandboxRoot;  // "containers" under rootDir
  std::string storageRoot;  // ".runc" under filestore_dir
  std::string kvmDevice;
  uint64_t shmSizeBytes = 0;  // the size of /dev/shm; 0 keeps the base's
  std::shared_ptr<const OciLoader> ociLoader;
  std::shared_ptr<runcClient> client;
  common::EROFSImageMounter mountEROFS;
  // Writes "runc-shim.pid" (path, content); empty means an atomic replace with mode 0644.
  std::function<errord::Error(const std::string&, const std::string&)> writeShimPid;
  // Where the writable layers and bundle trees of ended sandboxes go, so that neither a Delete
  // nor the orphan clean-up at construction waits for their removal; null removes them in place.
  std::shared_ptr<util::GarbageBin> garbage;
};

class Handler final : public runtime::Handler,
                      public TraitsProvider,
                      public SandboxDefaultsProvider,
                      public ExitWatcher,
                      public StagedDeleter,
                      public StopSignaller,
                      public GracefulStopper,
                      public DeferredCPULimit {
 public:
  const Traits& RuntimeTraits() const override { return kTraits; }
  explicit Handler(HandlerFields fields);

  // Sends the container TERM; its Delete then waits only for what is left of the grace period.
  errord::Error SignalStop(const util::Context& ctx, const std::string& id) override;
  // TERM (unless SignalStop sent it), then the wait for the container's stop for what is left of
  // its grace period; the Delete that follows kills what is left at once.
  void AwaitStop(const util::Context& ctx, const std::string& id) override;

  errord::Error Delete(const util::Context& ctx, const std::string& id) override;
  // The container's stop and forced delete, then its shim's end; the root filesystem, the image
  // mounts and the writable layer stay for ReleaseHostState.
  errord::Error DeleteSandboxOnly(const util::Context& ctx, const std::string& id) override;
  errord::Error ReleaseHostState(const std::string& id) override;
  errord::Result<std::vector<runtime::State>> List(const util::Context& ctx) override;
  errord::Error Start(const util::Context& ctx, const StartConfig& config) override;
  errord::Result<Exit> Wait(const util::Context& ctx, const std::string& id) override;
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override;
  // Wait without a blocked thread: the shim's exit record and its end are events of the
  // handler's one watcher thread.
  errord::Result<std::unique_ptr<Watch>> WatchExit(
      const std::string& id, std::function<void(errord::Result<Exit>)> onExit) override;

  // Removes the containers and storage of runc sandboxes whose bundle has no "meta.pb".
  [[nodiscard]] errord::Error reconcileOrphans();

  const HandlerFields& fields() const { return f_; }

 private:
  // The default mount operations with the handler's bin.
  runcMountOps mountOps() const { return runcMountOps{.garbage = f_.garbage}; }
  // Sets `shim` to the started shim once its pid file is written.
  errord::Error launchShim(const util::Context& ctx, const std::string& bundle,
                           const StartConfig& config, std::optional<launchedShim>& shim);
  errord::Error waitStarted(const util::Context& ctx, const std::string& bundle);
  // Waits for `name` in the bundle, as waitStarted does for the init pid.
  errord::Error waitBundleFile(const util::Context& ctx, const std::string& bundle,
                               const char* name);
  // `bundle` may be empty when the ID names no bundle path.
  errord::Error stopContainer(const util::Context& ctx, const std::string& id,
                              const std::string& bundle);
  // (stopped, error)
  std::pair<bool, errord::Error> waitStopped(const util::Context& ctx, const std::string& id,
                                             const std::string& bundle,
                                             std::chrono::milliseconds limit);
  bool containerRuns(const util::Context& ctx, const std::string& id);
  // Once the container has stopped: waits, up to `limit`, until the shim has recorded the exit
  // (it does so when it reaps the init, which runc may already report as stopped) or has ended.
  void awaitExitRecord(const std::string& bundle, std::chrono::milliseconds limit);

  // Since when Wait has seen the shim gone without an exit record.
  struct exitProbe {
    bool gone = false;
    util::Clock::time_point goneSince{};
  };
  // One look at the bundle: the exit (or Wait's error) once known, nullopt while it runs.
  std::optional<errord::Result<Exit>> probeExit(const std::string& bundle,
                                                exitProbe& probe) const;
  // A pidfd on the bundle's shim when the pid file names it, else -1.
  int openShimPidfd(const std::string& bundle) const;
  // The end of the shim's process group, then the forced delete, after a start that got as far
  // as the shim.
  void abandonStart(const util::Context& ctx, const std::string& id, launchedShim& shim);

  // How long a container has after TERM before it is killed, counted from the signal.
  std::chrono::milliseconds graceLeft(const std::string& id);

  const HandlerFields f_;
  std::mutex stopSignalsMu_;
  // Guarded by stopSignalsMu_: when SignalStop sent each container TERM.
  std::map<std::string, util::Clock::time_point> stopSignals_;
  std::shared_ptr<shimReaper> reaper_;
  std::shared_ptr<bundleWatcher> watcher_;
};

// Builds the handler for `runcBinary`: applies the runc defaults, checks the host (runc and the
// shim executable, filestore_dir set, overlay and erofs registered, loop-control present),
// creates the state, bundle and storage directories and cleans up orphaned sandboxes (their trees
// go into `garbage` when one is given).
[[nodiscard]] errord::Result<std::shared_ptr<Handler>> NewHandler(
    const std::string& runcBinary, std::shared_ptr<const OciLoader> loader,
    const config::Config& cfg, std::shared_ptr<util::GarbageBin> garbage = nullptr);

// NewHandler in the form of the service's runtime handler factories:
//   factories.runtimeHandlers["runc"] = runc::NewRuntimeHandler;
[[nodiscard]] errord::Result<std::shared_ptr<runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage = nullptr);

// Checks used by NewHandler.
using common::validateExecutable;
// Whether `name` is a line's last field of `filesystemsFile` (/proc/filesystems).
[[nodiscard]] errord::Error requireHostFilesystem(const std::string& name,
                                                  const std::string& filesystemsFile =
                                                      "/proc/filesystems");

// Whether bundle/runtime.json names "runc".
bool isRuncRuntimeBundle(const std::string& bundle);

// The cleaned namespace path of an ephemeral runc endpoint.
[[nodiscard]] errord::Result<std::string> runcNetworkNamespace(
    const networkmanager::NetResource& network);

// Adds the devpts mount at /dev/pts unless one is there; one of another type is an error.
[[nodiscard]] errord::Error ensureRuncConsoleMount(Spec& spec);
// A request mount at /dev/shm replaces the base's there; without one, the base's tmpfs at
// /dev/shm gets a size of `sizeBytes` when that is not 0. `requested` are the request's mounts,
// which the specification holds after the base's.
void configureRuncShm(Spec& spec, const std::vector<v1::Mount>& requested, uint64_t sizeBytes);
// Gives the sandbox the host KVM device: a device cgroup rule and a bind mount at /dev/kvm.
[[nodiscard]] errord::Error configureRuncKVM(Spec& spec, const std::string& kvmDevice);

}  // namespace corvalod::runtime::runc
