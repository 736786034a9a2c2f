// The contract between the daemon and its sandbox runtimes (runc, Kata, runsc, Firecracker).
//
// Every runtime implements Handler. Optional abilities are separate small interfaces that a
// runtime's handler also derives from; a caller asks for one with As<I>(handler), which answers
// nullptr when the handler lacks it (`handler` a pointer, a reference or a std::shared_ptr):
//
//   if (auto* cp = runtime::As<runtime::CheckpointHandler>(handler)) { ... cp->Checkpoint(...) }
//
// Handlers are shared by every task of the daemon: any operation may run at the same time as any
// other, also for the same sandbox, so each runtime guards its own state. The records that cross
// the contract belong to the caller; a runtime that adjusts a StartConfig works on its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/runtime/v1/api.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/oci_spec.h"

namespace corvalod::runtime {

// The host name of a sandbox whose runtime offers no defaults.
inline constexpr std::string_view kDefaultSandboxHostname = "vostrel";

// Edits that the GPU allocator asks for; merged into a specification after everything else.
struct SpecUpdates {
  std::vector<v1::KeyValue> Envs;                  // override every other environment entry
  std::vector<Hook> Prestart;                      // appended to the prestart hooks
  std::map<std::string, std::string> Annotations;  // added last
  bool RequiresHostWritableRootfs = false;
};

// What the service hands a runtime to start (or restore) one sandbox.
struct StartConfig {
  std::string ID;
  std::string Hostname;
  std::vector<std::string> Command;  // empty keeps the base specification's
  std::vector<v1::Mount> Mounts;
  std::string Rootfs;  // a directory or an EROFS image file
  bool RootfsReadonly = false;
  std::optional<v1::LinuxSandboxResources> Resources;  // absent exactly when DisableCgroup
  std::vector<v1::KeyValue> Envs;  // image environment first, then the request's
  std::string Stdout;
  std::string Stderr;
  std::string Cwd;
  std::string CgroupPath;  // the pooled cgroup; empty when none
  std::map<std::string, std::string> Annotations;
  std::optional<networkmanager::NetResource> Network;  // passed through unread
  // Set by the service for a DeferredCPULimit runtime when the sandbox has a CPU quota: writes it
  // to the pooled cgroup. The runtime calls it once its container exists and before the
  // container's process runs, and fails the start when it fails.
  std::function<errord::Error()> ApplyCPULimit;
  bool DisableCgroup = false;
  std::optional<::corvalod::runtime::SpecUpdates> SpecUpdates;
  uint64_t WritableLayerLimitBytes = 0;  // 0: no limit
  std::string ExtraConfig;               // the request's extra_config JSON text, unread here
  bool EnableKVM = false;
  std::string CheckpointDir;  // non-empty only for Restore
};

// The status texts a runtime reports; the registry acts on "running" and "stopped" only.
using SandboxStatus = std::string;
inline constexpr std::string_view kStatusCreated = "created";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusUnknown = "unknown";

// One sandbox as a runtime lists it. JSON members: "id", "pid", "status", "created".
struct State {
  std::string ID;
  int64_t InitProcessPid = 0;
  SandboxStatus Status;
  std::string Created;  // RFC 3339 with fractional seconds

  bool operator==(const State&) const = default;
};

// Reads a State from a runtime program's listing entry; other members are ignored.
[[nodiscard]] errord::Result<State> StateFromJson(const nlohmann::json& doc);

struct Exit {
  std::chrono::system_clock::time_point ExitedAt;
  int ExitCode = 0;
};

struct CheckpointConfig {
  std::string ID;
  std::string Directory;   // created empty by the service
  std::string CgroupPath;  // Firecracker sandboxes only
  bool Compress = false;
  bool LeaveRunning = false;
  std::string SnapshotType;
};

struct CheckpointRestoreCapabilities {
  std::string CheckpointHandoffPath;
  std::string RestoreEnvPath;
};

struct SandboxDefaults {
  std::string Hostname;
  std::vector<std::string> MountDestinations;  // mounted by the base specification in every sandbox
};

// The input of GenerateOci.
struct OciLoadOptions {
  std::string SandboxID;
  StartConfig Config;
  std::string CgroupPath;        // the value of linux.cgroupsPath
  std::string NetworkNameSpace;  // path of a network namespace to join
  std::string OverrideBundleDir;
  std::string OverrideRootPath;  // replaces root.path
  bool UseGVisorRootfsImageAnnotations = false;
  std::string RootfsOverlayDir;
  std::string RootfsOverlaySize;
  // The caller changes the document further and writes "config.json" itself: the bundle
  // directory is made, the file is not written.
  bool CallerWritesSpec = false;
};

// What GenerateOci wrote: the bundle directory and the specification, which the caller owns.
struct GeneratedBundle {
  std::string BundleDir;
  ::corvalod::runtime::Spec Spec;
};

class Handler {
 public:
  virtual ~Handler() = default;

  // Stops the sandbox if it runs and releases everything the runtime made for it. An error that
  // wraps errord::ErrNotFound means the runtime does not know `id`; callers take it as done.
  [[nodiscard]] virtual errord::Error Delete(const util::Context& ctx, const std::string& id) = 0;
  // Every sandbox the runtime holds, running or ended but not deleted.
  [[nodiscard]] virtual errord::Result<std::vector<State>> List(const util::Context& ctx) = 0;
  // Creates and starts the sandbox. A failed Start has undone its own steps.
  [[nodiscard]] virtual errord::Error Start(const util::Context& ctx,
                                            const StartConfig& config) = 0;
  // Blocks until the sandbox's workload has ended, or `ctx` ends.
  [[nodiscard]] virtual errord::Result<Exit> Wait(const util::Context& ctx,
                                                  const std::string& id) = 0;
};

class CheckpointHandler {
 public:
  virtual ~CheckpointHandler() = default;
  [[nodiscard]] virtual errord::Error Checkpoint(const util::Context& ctx,
                                                 const CheckpointConfig& config) = 0;
  // As Start, resuming from config.CheckpointDir.
  [[nodiscard]] virtual errord::Error Restore(const util::Context& ctx,
                                              const StartConfig& config) = 0;
};

// A runtime that reports a sandbox's exit through a callback, so that watching many sandboxes
// needs no blocked thread each.
class ExitWatcher {
 public:
  virtual ~ExitWatcher() = default;
  // Destroying it ends the watch; a callback that has not yet started never starts.
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  // Calls `onExit` once, on a thread of the runtime, with what Wait(id) would return.
  [[nodiscard]] virtual errord::Result<std::unique_ptr<Watch>> WatchExit(
      const std::string& id, std::function<void(errord::Result<Exit>)> onExit) = 0;
};

// A runtime whose Delete comes in two halves: the end of the sandbox itself (nothing of it runs
// any more once the first half returns) and the release of what it leaves on the host (mounts,
// writable layers), which a caller may run later. Delete is the two in a row.
class StagedDeleter {
 public:
  virtual ~StagedDeleter() = default;
  // As Delete, without the release of the host state: on success the sandbox no longer runs and
  // its exit is recorded where Wait reads it.
  [[nodiscard]] virtual errord::Error DeleteSandboxOnly(const util::Context& ctx,
                                                        const std::string& id) = 0;
  // The rest of Delete, once DeleteSandboxOnly has succeeded. Repeating it is harmless.
  [[nodiscard]] virtual errord::Error ReleaseHostState(const std::string& id) = 0;
};

// A runtime that can ask a sandbox to stop (the signal its Delete sends first) without waiting
// for it. A Delete that follows counts its grace period from that signal, so that a caller with
// many sandboxes to delete signals them all first and their grace periods run at the same time.
class StopSignaller {
 public:
  virtual ~StopSignaller() = default;
  [[nodiscard]] virtual errord::Error SignalStop(const util::Context& ctx,
                                                 const std::string& id) = 0;
};

// A runtime whose Delete gives a sandbox a grace period after its stop signal before it ends it
// by force. A caller that ends the sandbox's processes by force itself (the service kills the
// whole cgroup at once, its CPU limit lifted, where the runtime would kill one process at a time)
// waits the grace period out through AwaitStop first; the Delete that follows finds the sandbox
// ended and only removes it.
class GracefulStopper {
 public:
  virtual ~GracefulStopper() = default;
  // Sends the stop signal and waits until the sandbox has stopped or its grace period is over,
  // counted from the first stop signal it was sent (by SignalStop of StopSignaller, or an earlier
  // AwaitStop). Nothing is ended by force; a failure to signal or to look is the Delete's to report.
  virtual void AwaitStop(const util::Context& ctx, const std::string& id) = 0;
};

// How a runtime's sandbox reaches the network: a pooled TAP endpoint, or a veth pair into a
// named network namespace made for that sandbox alone.
enum class EndpointKind { Pooled, OwnNamespace };

// What a runtime is, as far as the service must know before it asks the runtime anything: the
// service checks a request against these once, where the request comes in, so no layer above
// the runtimes tells them apart by name. The defaults are those of a runtime that declares
// nothing: it takes network access control, a pooled endpoint and a cgroup, accepts any sandbox
// identifier the registry accepts, and offers none of the optional features.
struct Traits {
  std::string_view Name;
  bool Default = false;           // the runtime of a request that names none; it must load
  bool AccessControl = true;      // its sandboxes take network access control
  EndpointKind Endpoint = EndpointKind::Pooled;
  bool RunsWithoutCgroup = false; // may run while disable_cgroup is set
  bool NetworkStack = false;      // takes the extra configuration's networkStack
  bool KVM = false;               // takes the extra configuration's enableKVM
  bool GPU = false;               // takes XPU allocations
  bool WritableLayerLimit = false;
  bool NeedsFilestore = false;    // needs plugin.runtime.filestore_dir once configured
  bool BaseSpecFromConfig = true; // its base specification may come from basic_spec
  // Checkpoints and restores take turns on the node and reserve a memory headroom for the
  // sandbox's cgroup while they run.
  bool GuardedCheckpoint = false;
  // When not empty, identifiers may hold letters, digits and these characters only.
  std::string_view IDPunctuation;

  // Whether `id` holds only the characters the runtime accepts.
  bool AcceptsID(std::string_view id) const {
    if (IDPunctuation.empty()) return true;
    for (const char ch : id) {
      const bool alnum =
          (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      if (!alnum && IDPunctuation.find(ch) == std::string_view::npos) return false;
    }
    return true;
  }
};

// A handler that declares its Traits.
class TraitsProvider {
 public:
  virtual ~TraitsProvider() = default;
  virtual const ::corvalod::runtime::Traits& RuntimeTraits() const = 0;
};

class SandboxDefaultsProvider {
 public:
  virtual ~SandboxDefaultsProvider() = default;
  virtual ::corvalod::runtime::SandboxDefaults SandboxDefaults() const = 0;
};

class CheckpointRestoreCapabilitiesProvider {
 public:
  virtual ~CheckpointRestoreCapabilitiesProvider() = default;
  virtual ::corvalod::runtime::CheckpointRestoreCapabilities CheckpointRestoreCapabilities()
      const = 0;
};

// A runtime whose own set-up runs in the sandbox's cgroup (runc's init joins it at create) and
// that can write the CPU limit between creating the container and starting its process: the
// service then leaves the quota out of the limits it writes before Start and hands it over in
// StartConfig::ApplyCPULimit, so that the set-up is not throttled by the sandbox's own quota.
class DeferredCPULimit {
 public:
  virtual ~DeferredCPULimit() = default;
};

class HostResourcesProvider {
 public:
  virtual ~HostResourcesProvider() = default;
  // The limits the host-side cgroup needs for a sandbox with `resources`; a record of its own,
  // absent for an absent argument.
  virtual std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& resources) const = 0;
};

class StartRequestValidator {
 public:
  virtual ~StartRequestValidator() = default;
  [[nodiscard]] virtual errord::Error ValidateStartRequest(
      const v1::StartRequest& request) const = 0;
};

// The bundle generator handed to every runtime when it is built.
class OciLoader {
 public:
  virtual ~OciLoader() = default;
  // Builds the sandbox's specification, writes it as "config.json" in its bundle directory and
  // returns both.
  [[nodiscard]] virtual errord::Result<GeneratedBundle> GenerateOci(
      const OciLoadOptions& options) const = 0;
};

// The ability query: the handler (or loader) as interface I, or nullptr when it lacks it.
template <class I, class T>
I* As(T* object) {
  return dynamic_cast<I*>(object);
}
template <class I, class T>
const I* As(const T* object) {
  return dynamic_cast<const I*>(object);
}
template <class I, class T>
requires std::is_polymorphic_v<T> I* As(T& object) { return dynamic_cast<I*>(&object); }
template <class I, class T>
requires std::is_polymorphic_v<T>
const I* As(const T& object) { return dynamic_cast<const I*>(&object); }
template <class I, class T>
auto* As(const std::shared_ptr<T>& object) {
  return dynamic_cast<std::conditional_t<std::is_const_v<T>, const I*, I*>>(object.get());
}

// The defaults of `loader` when it offers them; otherwise (also for nullptr) the host name
// "vostrel" and no mount destinations.
::corvalod::runtime::SandboxDefaults LoaderSandboxDefaults(const OciLoader* loader);

}  // namespace corvalod::runtime
