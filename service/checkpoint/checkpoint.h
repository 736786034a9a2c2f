// Checkpoints of running sandboxes and the guard around Firecracker checkpoints and restores.
//
// A checkpoint writes a running sandbox's state into a directory from which Start can later
// restore a new sandbox. The service checks the directory on both sides (an empty one to write
// into, a non-empty one to read from), lets only one checkpoint of a sandbox run at a time, bounds
// the operation by the request's timeout and hands the work to the runtime's CheckpointHandler.
//
// Firecracker needs more: on the whole node only one Firecracker checkpoint or restore runs at a
// time, and while a VM's memory is read back from a checkpoint (or written to one on a host whose
// cgroups are not unified) its cgroup gets a memory headroom, reserved on the node with the
// node-resource module for the time of the operation.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/runtime/v1/api.h"
#include "internal/util/context.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/sandbox.h"

namespace corvalod::server {

// The smallest headroom of a Firecracker checkpoint or restore: 512 MiB.
inline constexpr int64_t minimumFirecrackerCheckpointHeadroom = 536870912;

// The owner of a sandbox's transient reservation: "firecracker-checkpoint:" and the identifier.
// Delete releases a reservation under the same owner.
std::string firecrackerCheckpointReservationOwner(std::string_view sandboxID);

// value + increment, or the largest signed 64-bit value instead of overflowing.
int64_t saturatingAdd(int64_t value, int64_t increment);
// L + floor(L / 2), at least minimumFirecrackerCheckpointHeadroom, saturating.
int64_t firecrackerCheckpointHeadroom(int64_t hostLimit);
// A copy of `resource` whose memory limit is raised by `bytes` (saturating).
v1::LinuxSandboxResources addResourceMemory(const v1::LinuxSandboxResources& resource,
                                            int64_t bytes);
// The guest limits of a checkpoint: the positive linux.resources.memory.limit of the sandbox's
// specification, else none.
std::optional<v1::LinuxSandboxResources> checkpointGuestMemoryResources(
    const runtime::Spec* sandboxSpec);
// Whether the cgroup's live limit is to be raised from normalLimit to expandedLimit: true when it
// is at normalLimit, false when already at expandedLimit, an error for anything else.
[[nodiscard]] errord::Result<bool> shouldRaiseFirecrackerCheckpointMemoryLimit(
    int64_t normalLimit, int64_t expandedLimit, int64_t liveLimit);

// The cleaned absolute path, or why it is refused: not absolute, the root, a component that is a
// symbolic link or not a directory, or a component missing (only the last may be missing, and
// only when mustExist is false). Components are examined without following links.
[[nodiscard]] errord::Result<std::string> validateCheckpointPath(std::string_view path,
                                                                 bool mustExist);

// The output directory of one checkpoint.
struct checkpointDirectory {
  std::string path;      // cleaned, absolute
  bool created = false;  // this checkpoint created it

  // Removes what a failed checkpoint left: the whole directory when it was created, otherwise its
  // entries only (and nothing at all when the path has meanwhile become something else).
  [[nodiscard]] errord::Error cleanup() const;
};

// An empty directory to write a checkpoint into; a missing one is created (mode 0700).
[[nodiscard]] errord::Result<checkpointDirectory> prepareCheckpointOutputDirectory(
    std::string_view path);
// The cleaned path of an existing, non-empty directory to restore from.
[[nodiscard]] errord::Result<std::string> validateCheckpointInputDirectory(std::string_view path);

// The request checks that need nothing but the request (a missing request, a blank id, a zero
// timeout, a checkpoint_dir holding a NUL byte), already converted for the client.
[[nodiscard]] errord::Error validateCheckpointRequest(const v1::CheckpointRequest* request);

// True when the host's cgroups run in unified mode (cgroup v2 only). Detected once per process.
bool hostCgroupUnified();

// The service's checkpoint state: the sandboxes being checkpointed and the directories they write
// into, the node-wide Firecracker slot, and the managers the memory headroom needs. One per
// service; safe from any task.
//
// Locks: checkpointMu_ guards checkpointing_ and directories_, slotMu_ guards slotHeld_; neither
// is held while anything else runs, and neither is taken under the other.
class checkpointCoordinator {
 public:
  struct Options {
    std::shared_ptr<cgroupmanager::CgroupManager> cgroupMgr;  // none without a cgroup pool
    std::shared_ptr<resourcemanager::Module> resourceMod;     // none without the module
    // Whether the host's cgroups are unified; none means hostCgroupUnified.
    std::function<bool()> cgroupUnified;
  };

  checkpointCoordinator() : checkpointCoordinator(Options{}) {}
  explicit checkpointCoordinator(Options options);

  // False when a checkpoint of `id` is in progress, else marks it in progress.
  bool beginCheckpoint(const std::string& id);
  void finishCheckpoint(const std::string& id);

  // False when a checkpoint in progress writes into `dir` (a cleaned path), else marks it in use.
  // Two checkpoints into one directory would both find it empty and write over each other's
  // files, and the clean-up of the one that fails would take the other's away.
  bool beginCheckpointDirectory(const std::string& dir);
  void finishCheckpointDirectory(const std::string& dir);

  // validateCheckpointInputDirectory, and FAILED_PRECONDITION while a checkpoint in progress still
  // writes into the directory: a restore would read it half written.
  [[nodiscard]] errord::Result<std::string> validateRestoreDirectory(std::string_view path);

  // Takes the node-wide Firecracker slot, waiting at most until `ctx` ends (its error then). The
  // returned function frees the slot; call it exactly once.
  [[nodiscard]] errord::Result<std::function<void()>> acquireFirecrackerCheckpointMemorySlot(
      const util::Context& ctx);

  // Runs `operation` under the Firecracker slot and memory headroom; for any other runtime it
  // just runs `operation`. The raised memory limit is not set back afterwards.
  [[nodiscard]] errord::Error withTransientFirecrackerCheckpointMemory(
      const util::Context& ctx, const std::string& runtimeName, const std::string& sandboxID,
      const std::string& cgroupPath,
      const std::optional<v1::LinuxSandboxResources>& guestResources, runtime::Handler* handler,
      bool isCheckpoint, const std::function<errord::Error()>& operation);

  // The sandbox's pooled resources by name, as the registry collects them from its annotations.
  using ResourceCollector =
      std::function<errord::Result<std::map<std::string, std::string>>()>;

  // The registry's record of a sandbox (errord::ErrNotFound when it has none).
  using SandboxLookup = std::function<errord::Result<sandbox::Sandbox>(const std::string&)>;
  // A loaded runtime handler by name, or null.
  using HandlerLookup = std::function<std::shared_ptr<runtime::Handler>(const std::string&)>;
  // The resources recorded for a sandbox.
  using ResourceLookup =
      std::function<errord::Result<sandbox::OccupiedResource>(const std::string&)>;

  // The Checkpoint RPC: the request checks, the registry's record (registered, with a runtime,
  // running), the loaded handler, then checkpointSandbox. The error is already converted for the
  // client.
  [[nodiscard]] errord::Result<v1::CheckpointResponse> Checkpoint(
      const util::Context& ctx, const v1::CheckpointRequest* request, const SandboxLookup& lookup,
      const HandlerLookup& handlers, const ResourceLookup& collect);

  // Checkpoint of a sandbox that the service has looked up and found running with a loaded
  // handler: the capability check, the one-at-a-time rule, the output directory, the deadline,
  // the Firecracker guard and the clean-up of a failed attempt. `request` has passed
  // validateCheckpointRequest; `sandboxSpec` is the sandbox's specification (may be null);
  // `collect` is called for Firecracker only. The error is already converted for the client.
  [[nodiscard]] errord::Error checkpointSandbox(const util::Context& ctx,
                                                const v1::CheckpointRequest& request,
                                                const std::string& runtimeName,
                                                runtime::Handler* handler,
                                                const runtime::Spec* sandboxSpec,
                                                const ResourceCollector& collect);

 private:
  const std::shared_ptr<cgroupmanager::CgroupManager> cgroupMgr_;
  const std::shared_ptr<resourcemanager::Module> resourceMod_;
  const std::function<bool()> cgroupUnified_;

  std::mutex checkpointMu_;
  std::set<std::string> checkpointing_;
  std::set<std::string> directories_;  // cleaned output directories of checkpoints in progress

  std::mutex slotMu_;
  std::condition_variable_any slotCv_;
  bool slotHeld_ = false;
};

}  // namespace corvalod::server
