// The Firecracker runtime: every sandbox runs as a micro-VM. This file holds the handler's
// construction from the configuration (defaults, host checks, directories), its answers to the
// runtime contract's optional questions and the sizing of a VM.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/firecracker/checkpoint.h"
#include "pkg/runtime/firecracker/checkpoint_format.h"
#include "pkg/runtime/firecracker/instance.h"
#include "pkg/runtime/firecracker/snapshot.h"
#include "pkg/runtime/firecracker/traits.h"
#include "internal/util/garbage.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::firecracker {

inline constexpr const char* firecrackerRuntimeRoot = "/run/corvalod/firecracker";
inline constexpr uint32_t firecrackerMaxVCPUs = 32;
inline constexpr uint64_t firecrackerMinMemoryMiB = 128;
inline constexpr int64_t firecrackerVMMOverheadBytes = 64LL << 20;

// The configuration with every empty or zero value replaced by its default.
config::FirecrackerConfig applyFirecrackerDefaults(config::FirecrackerConfig cfg);
[[nodiscard]] errord::Error validateFirecrackerWritablePolicy(const std::string& engine,
                                                              const std::string& cache_type);
[[nodiscard]] errord::Error validateFirecrackerRegularFile(const std::string& path,
                                                           const std::string& description,
                                                           bool executable);
[[nodiscard]] errord::Error validateFirecrackerKVM(const std::string& path);

struct firecrackerMachineSize {
  uint32_t vcpus = 0;
  uint32_t memoryMiB = 0;
};
[[nodiscard]] errord::Result<firecrackerMachineSize> machineSize(
    const std::optional<v1::LinuxSandboxResources>& resources, uint32_t default_vcpus,
    uint32_t default_mem);
std::optional<v1::LinuxSandboxResources> firecrackerHostResources(
    const std::optional<v1::LinuxSandboxResources>& resources);
// The sandbox's output and error files. An empty path: /dev/null. Otherwise appended to, created
// 0644 with its missing parents 0755, never through a link in its last component and without
// waiting on a FIFO that has no reader. The removal of the directories made for them, with the
// files made in them, is registered with `undo`.
struct firecrackerOutputs {
  util::UniqueFd out;
  util::UniqueFd err;
};
[[nodiscard]] errord::Result<firecrackerOutputs> openFirecrackerOutputs(const std::string& stdoutPath,
                                                                        const std::string& stderrPath,
                                                                        util::Undo& undo);
// mkdir(2) that fails when `path` exists ("mkdir %s: %w"), then `mode` regardless of the umask.
[[nodiscard]] errord::Error makeFirecrackerDirExclusive(const std::string& path, mode_t mode);

// The poll(2) with which the watcher of a re-adopted VM waits on its pidfds; tests put in one that
// fails.
using recoveredWatchPollFunc = int (*)(pollfd*, nfds_t, int);
extern std::atomic<recoveredWatchPollFunc> recoveredWatchPoll;
// How that watcher opens the pidfds of the VMM and its virtiofsd (util::OpenPidfd); tests put in
// one that fails.
using recoveredWatchPidfdFunc = errord::Result<util::UniqueFd> (*)(pid_t);
extern std::atomic<recoveredWatchPidfdFunc> recoveredWatchPidfd;

class Handler : public ::corvalod::runtime::Handler,
                public TraitsProvider,
                public StartRequestValidator,
                public HostResourcesProvider,
                public SandboxDefaultsProvider,
                public CheckpointRestoreCapabilitiesProvider,
                public CheckpointHandler {
 public:
  // Ends the threads that wait for VMs and joins them; the VMs stay.
  ~Handler() override;
  const Traits& RuntimeTraits() const override { return kTraits; }
  // `runtime_root` is "/run/corvalod/firecracker" outside tests.
  static errord::Result<std::unique_ptr<Handler>> New(
      const std::string& binary, std::shared_ptr<const OciLoader> loader,
      const config::Config& cfg, const std::string& runtime_root = firecrackerRuntimeRoot);

  errord::Error ValidateStartRequest(const v1::StartRequest& request) const override;
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& resources) const override;
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override;
  ::corvalod::runtime::CheckpointRestoreCapabilities CheckpointRestoreCapabilities()
      const override;

  // Boots a VM for the sandbox with its cgroup and TAP endpoint already allocated; a failure
  // undoes every step it made, its clean-up errors joined one per line.
  [[nodiscard]] errord::Error Start(const util::Context& ctx, const StartConfig& config) override;
  // Shuts the guest down (500 ms), stops the VMM and removes its three directories; a sandbox
  // this runtime does not know counts as deleted. A VMM that outlives SIGKILL fails the Delete and
  // keeps the record and the directories for the next one.
  [[nodiscard]] errord::Error Delete(const util::Context& ctx, const std::string& id) override;
  [[nodiscard]] errord::Result<std::vector<State>> List(const util::Context& ctx) override;
  [[nodiscard]] errord::Result<Exit> Wait(const util::Context& ctx, const std::string& id) override;
  // Pauses the VM, has the VMM write its snapshot beside a copy of the writable layer and seals the
  // directory; then resumes the VM (LeaveRunning) or stops it with exit code 0. A failure after
  // the pause resumes the VM and tells the guest.
  [[nodiscard]] errord::Error Checkpoint(const util::Context& ctx, const CheckpointConfig& config) override;
  [[nodiscard]] errord::Error Restore(const util::Context& ctx, const StartConfig& config) override;

  // The record of `id` from the table, else re-adopted from its state file (one ID at a time).
  [[nodiscard]] errord::Result<std::shared_ptr<firecrackerInstance>> lookupInstance(
      const std::string& id);
  [[nodiscard]] errord::Error validatePersistedState(const std::string& id,
                                                     const std::string& bundle_path,
                                                     const firecrackerPersistedState& state) const;
  // The record of `id`, or null.
  std::shared_ptr<firecrackerInstance> instance(const std::string& id) const;

  const std::string& binary() const { return binary_; }
  const std::string& storageRoot() const { return storageRoot_; }
  const std::string& runtimeRoot() const { return runtimeRoot_; }
  const std::string& sandboxRoot() const { return sandboxRoot_; }
  uint32_t defaultVCPUs() const { return defaultVCPUs_; }
  uint32_t defaultMem() const { return defaultMem_; }
  firecrackerPrograms programs() const { return {binary_, virtiofsdPath_}; }
  const std::string& checkpointMode() const { return checkpointMode_; }

  // The stack fingerprint recorded in a checkpoint and compared before a restore.
  [[nodiscard]] errord::Result<firecrackerCheckpointCompat> buildCheckpointCompat(uint32_t vcpus,
                                                                                 bool virtio_fs) {
    return compat_->build(vcpus, virtio_fs);
  }
  [[nodiscard]] errord::Error verifyCheckpointCompat(const firecrackerCheckpointArtifact& artifact) {
    return compat_->verify(artifact);
  }
  checkpointDigestCache& digestCache() { return digestCache_; }

 private:
  Handler() = default;
  void recoverInstances();
  [[nodiscard]] errord::Error withCheckpointSnapshotMemoryCharge(const std::string& cgroup,
                                                                 firecrackerInstance& instance,
                                                                 const std::function<errord::Error()>& snapshot,
                                                                 const firecrackerPersistedState& state);
  [[nodiscard]] errord::Error finishCheckpointedSandbox(firecrackerInstance& instance, const std::string& id,
                                                        const firecrackerPersistedState& state);
  std::shared_ptr<firecrackerInstance> recoverState(const firecrackerPersistedState& state);
  // Delete of a sandbox whose bundle holds no state file: a Start cut short after it launched
  // virtiofsd or the VMM and before it wrote the file leaves them running, found only by their
  // command lines. They are ended and the directories removed, as Delete does for a recorded VM;
  // nothing is touched when none of the sandbox's directories is there.
  [[nodiscard]] errord::Error deleteWithoutState(const std::string& id);
  // The last steps of a Delete, each tried: the bundle's "firecracker" directory `state_dir` (the
  // state file among it), the socket directory of `api_path` and the writable layer's directory.
  [[nodiscard]] errord::Error removeVMDirectories(const std::string& id,
                                                  const std::string& state_dir,
                                                  const std::string& api_path) const;
  // Watches a recovered VM through its pidfd (and its virtiofsd's) until it exits or `ctx` ends;
  // when the pidfds cannot be waited on, by its identity every 100 ms. Its exit is recorded on
  // every way out but the end of `ctx`.
  static void monitorRecovered(firecrackerPrograms programs,
                               std::shared_ptr<firecrackerInstance> instance, util::Context ctx);
  // Runs `fn` on a thread the handler owns.
  void spawnWatcher(std::function<void(util::Context)> fn);
  // The tasks of a VM (waitCommand, waitGuest, waitVirtioFS) on threads the handler owns.
  void startWaitCommand(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                        std::unique_ptr<util::Process> command);
  void startWaitGuest(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance);
  void startWaitVirtioFS(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                         std::shared_ptr<firecrackerVirtioFSProcess> process);

  // What Start and Restore both refuse, in this order: no managed cgroup, nested KVM, host
  // device-provider updates, no cached TAP network, a sandbox of that ID already here.
  [[nodiscard]] errord::Error checkStartConfig(const StartConfig& config) const;
  // The steps Start and Restore share while a VM comes up. Each adds its undo to `undo` (run
  // newest first by the caller when a later step fails).
  // The virtiofsd of a sandbox being started: null state without exports. Its undo stops
  // virtiofsd and cleans the share until the instance's wait task owns the process.
  struct virtioFSLaunch {
    std::shared_ptr<const firecrackerVirtioFSState> state;
    std::shared_ptr<firecrackerVirtioFSProcess> process;
    bool handedOver = false;
  };
  // Fills the shared directory below `storage_dir` when there are exports.
  [[nodiscard]] errord::Error prepareVirtioFS(const std::vector<firecrackerVirtioFSExport>& exports,
                                              const std::string& socket_path,
                                              const std::string& storage_dir, virtioFSLaunch& vfs,
                                              util::Undo& undo) const;
  // Starts the prepared virtiofsd with the sandbox's output and moves its group into the cgroup;
  // `attach_failure` wraps an attachment error ("...: %w").
  [[nodiscard]] errord::Error startVirtioFS(const util::Context& ctx, const std::string& cgroup_path,
                                            int stdout_fd, int stderr_fd, virtioFSLaunch& vfs,
                                            const char* attach_failure) const;
  // A sandbox's runtime directory and the VMM's sockets in it; `made` once this start made it.
  struct runtimeDirectory {
    std::string dir;
    std::string apiSocket;
    std::string vsockSocket;
    std::string virtioFSSocket;
    bool made = false;
  };
  // Fills in the paths of `rt` for sandbox `id`, registers the undo that removes `state_dir` and,
  // when `rt.made`, the runtime directory, then makes the directory (0700, failing when it exists)
  // and checks that each socket path fits a Unix socket address.
  [[nodiscard]] errord::Error makeRuntimeDirectory(const std::string& id, const std::string& state_dir,
                                                   runtimeDirectory& rt, util::Undo& undo) const;
  // Starts the VMM in `state_dir`, fills in the PID, creation time and share of `state`, registers
  // the instance, starts its wait tasks, attaches the VMM to the cgroup and persists the state.
  // `start_failure` and `attach_failure` wrap those two errors ("...: %w").
  [[nodiscard]] errord::Result<std::shared_ptr<firecrackerInstance>> launchVMM(
      const std::string& cgroup_path, const std::string& state_dir, int stdout_fd, int stderr_fd,
      firecrackerPersistedState& state, virtioFSLaunch& vfs, util::Undo& undo,
      const char* start_failure, const char* attach_failure);

  std::string writableIOEngine_;
  std::string writableCacheType_;
  std::string binary_;
  std::string sandboxRoot_;
  std::string storageRoot_;
  std::string runtimeRoot_;
  std::string kernelPath_, initrdPath_, kernelArgs_, kvmDevice_;
  uint32_t defaultVCPUs_ = 0;
  uint32_t defaultMem_ = 0;
  uint64_t defaultDisk_ = 0;
  std::shared_ptr<const OciLoader> ociLoader_;
  std::string virtiofsdPath_;
  bool virtioFSEnabled_ = false;
  std::string checkpointMode_;
  bool shrinkBeforeCheckpoint_ = false;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<firecrackerInstance>> instances_;  // guarded by mu_
  // Serialises re-adoption on demand per sandbox ID.
  std::mutex adoptMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> adopting_;  // guarded by adoptMu_
  checkpointDigestCache digestCache_;
  std::unique_ptr<firecrackerStackFingerprint> compat_;
  std::shared_ptr<checkpointWritebackScheduler> writeback_;
  // The threads that wait for VMs, their guests and virtiofsd. They end with stop_ and are joined when the handler
  // goes; declared last, so they are gone before anything they use.
  std::pair<util::Context, util::CancelFunc> stop_ = util::WithCancel(util::Background());
  struct watcher {
    std::shared_ptr<std::atomic<bool>> done;  // set as its function returns
    std::jthread thread;
  };
  std::mutex watchersMu_;
  std::vector<watcher> watchers_;  // guarded by watchersMu_
};

// Handler::New in the form of the service's runtime handler factories.
[[nodiscard]] errord::Result<std::shared_ptr<::corvalod::runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage = nullptr);

}  // namespace corvalod::runtime::firecracker
