// The gVisor runtime: each sandbox is one runsc sandbox whose root container is created by
// runsc's command line and started (or restored) over its control socket.
//
// A sandbox that needs its root filesystem on the host (a GPU sandbox, or a root that lacks its
// mount points) gets a private root in its bundle directory: an overlay "nvproxy-rootfs" of the
// root (or of its EROFS image, mounted on "nvproxy-lower") with the writable "nvproxy-upper".
//
// The handler keeps no mutable state after construction: runsc's state files, the private
// mounts and the stdio relays' files in the bundles are all there is, so a daemon restart loses
// nothing, and every operation may run at the same time as any other, for one sandbox too.
//
// No stdio relay outlives its sandbox's Delete: one that a process outside the sandbox keeps
// going is ended before the Delete returns. Building the handler (at the daemon's start) ends
// the relays whose sandbox is gone.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/internal/common/erofs_mounter.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runsc/client.h"
#include "pkg/runtime/runsc/traits.h"
#include "internal/util/garbage.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::runsc {

inline constexpr char kRuntimeName[] = "runsc";
// The stdio relay program when `stdio_relay_binary` is empty.
inline constexpr char kDefaultStdioRelayBinary[] = "/usr/local/bin/stdio-relay";
// How long a Delete waits for the stdio relay to put the sandbox's last output into its files
// once runsc has ended the sandbox; a relay still running then is ended.
inline constexpr std::chrono::seconds kDeleteRelayWait{5};
// The limit of the runsc listing that the start-up sweep of stdio relays asks for.
inline constexpr std::chrono::seconds kStdioRelaySweepListTimeout{10};

// The limit of the clean-up after a failed start or restore, which runs even when the request
// was cancelled.
inline constexpr std::chrono::seconds runscRestoreCleanupTimeout{20};

// The host operations of the private root, handed to the handler so tests can pass fakes.
// `mountOverlay` gets its three directories escaped for the overlay's options already.
struct PrivateRootfsOps {
  std::function<errord::Error(const std::string& lower, const std::string& upper,
                              const std::string& work, const std::string& target)>
      mountOverlay;
  std::function<errord::Error(const std::string& target, int flags)> unmount;
  // A GPU sandbox writes its root into the private root's upper folder as far as it cares to:
  // with a bin, the folders a removal takes go into it and nobody waits for their removal;
  // without one they are removed in place.
  std::shared_ptr<util::GarbageBin> garbage;
};
// The host's own: an overlay mount(2) and umount2(2).
const PrivateRootfsOps& HostPrivateRootfsOps();

// Where runsc's debug logs of every sandbox go: "logs/runsc" beside the parent of `rootDir`.
std::string LogFolder(const std::string& rootDir);

class Handler final : public runtime::Handler,
                      public TraitsProvider,
                      public CheckpointHandler,
                      public SandboxDefaultsProvider,
                      public CheckpointRestoreCapabilitiesProvider {
 public:
  const Traits& RuntimeTraits() const override { return kTraits; }
  struct Fields {
    std::shared_ptr<runscClient> runsc;
    std::shared_ptr<const OciLoader> ociLoader;
    std::string rootfsOverlayTmpfsSize;
    std::string filestoreDir;
    std::string sandboxRoot;
    std::string stdioRelay;  // the stdio relay program, whose relays the handler ends
    common::EROFSImageMounter mountEROFS;
    PrivateRootfsOps rootfsOps = HostPrivateRootfsOps();
  };
  explicit Handler(Fields fields) : f_(std::move(fields)) {}

  errord::Error Start(const util::Context& ctx, const StartConfig& config) override;
  errord::Error Restore(const util::Context& ctx, const StartConfig& config) override;
  errord::Error Checkpoint(const util::Context& ctx, const CheckpointConfig& config) override;
  errord::Error Delete(const util::Context& ctx, const std::string& id) override;
  errord::Result<std::vector<runtime::State>> List(const util::Context& ctx) override;
  errord::Result<Exit> Wait(const util::Context& ctx, const std::string& id) override;
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override;
  ::corvalod::runtime::CheckpointRestoreCapabilities CheckpointRestoreCapabilities()
      const override;

  // The root-overlay value for runsc and the size handed to the bundle loader.
  struct rootOverlay {
    std::string Value;
    std::string Size;
  };
  [[nodiscard]] errord::Result<rootOverlay> resolveRootOverlay(uint64_t writableLayerLimitBytes) const;

  const Fields& fields() const { return f_; }

  // Ends every stdio relay of a bundle in `sandboxRoot` whose sandbox is gone: its bundle is
  // not there (removed or recycled), records another relay (an earlier sandbox of the same ID
  // left this one), or names a sandbox runsc no longer lists (a Delete cut short after runsc's,
  // say). The relay of a sandbox that is still there is left alone. For the start-up, while no
  // sandbox is being started.
  void sweepStdioRelays(const util::Context& ctx);

 private:
  // The bundle, its private root when needed and the client's arguments: the first steps of
  // Start and Restore. `cleanup` is set when a private root was made.
  struct prepared {
    StartArgs Args;
    std::function<errord::Error()> RootfsCleanup;
  };
  [[nodiscard]] errord::Result<prepared> prepare(const StartConfig& config) const;
  // Creates and then starts or restores the sandbox (`launch`), and undoes all of it when either
  // fails: the sandbox, its private root and the directories made for its output files.
  [[nodiscard]] errord::Error createAndLaunch(
      const util::Context& ctx, const StartConfig& config, const prepared& p,
      const std::function<errord::Error()>& launch) const;
  // Waits up to kDeleteRelayWait for the stdio relay of a sandbox runsc has deleted to end by
  // itself, then ends it; fails only when it outlives SIGKILL.
  [[nodiscard]] errord::Error finishStdioRelay(const util::Context& ctx, const std::string& id,
                                               const std::string& bundleDir) const;
  // Force-deletes the sandbox under a context of its own (the request's values, not its end),
  // ends its stdio relay, then removes the private root.
  [[nodiscard]] errord::Error cleanupAfterFailure(const util::Context& ctx, const std::string& id,
                                                  const std::string& bundleDir,
                                                  const std::function<errord::Error()>& rootfsCleanup) const;

  const Fields f_;
};

// Builds the handler for the runsc program `binary`; the private roots of its GPU sandboxes go
// into `garbage` when one is given.
[[nodiscard]] errord::Result<std::shared_ptr<Handler>> NewHandler(
    const std::string& binary, std::shared_ptr<const OciLoader> loader, const config::Config& cfg,
    std::shared_ptr<util::GarbageBin> garbage = nullptr);

// NewHandler in the form of the service's runtime handler factories.
[[nodiscard]] errord::Result<std::shared_ptr<runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage = nullptr);

// Builds the private root of `bundleDir` from `spec` (changed in place and written back as
// "config.json") and answers its removal.
[[nodiscard]] errord::Result<std::function<errord::Error()>> prepareRunscPrivateRootfsWithMounter(
    const std::string& bundleDir, Spec& spec, bool hostWritable,
    const common::EROFSImageMounter& mounter, const PrivateRootfsOps& ops = HostPrivateRootfsOps());
// Removes the private root of `bundleDir`; missing mounts and directories count as removed.
[[nodiscard]] errord::Error cleanupRunscNVProxyRootfs(
    const std::string& bundleDir, const PrivateRootfsOps& ops = HostPrivateRootfsOps());

}  // namespace corvalod::runtime::runsc
