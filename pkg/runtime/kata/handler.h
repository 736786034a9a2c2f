// The Kata runtime: every sandbox is a Kata virtual machine run by one external containerd shim
// v2 process. The handler writes the sandbox's bundle, starts the shim with the shim v2 command
// line and drives the sandbox as a task over ttrpc on the socket the shim announces; the task's
// output goes to the sandbox logger program through a "binary" log URI.
//
// The handler holds no lock of its own: the registry of running shims is a concurrent map, every
// operation dials its own connection to the shim, and a sandbox's bundle files are only touched by
// the operations on that sandbox. After a restart the registry is rebuilt from the bundle
// directories at construction.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/util/process.h"
#include "internal/util/sharded_map.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/internal/common/erofs_mounter.h"
#include "pkg/runtime/kata/rootfs.h"
#include "pkg/runtime/kata/traits.h"
#include "pkg/runtime/kata/ttrpc.h"
#include "internal/util/garbage.h"
#include "pkg/runtime/runtime.h"

namespace containerd::task::v2 {
class CreateTaskRequest;
class CreateTaskResponse;
class StartRequest;
class StartResponse;
class WaitResponse;
class StateResponse;
}  // namespace containerd::task::v2

namespace corvalod::runtime::kata {

inline constexpr char kRuntimeName[] = "kata";
inline constexpr char kataDefaultConfigPath[] =
    "/opt/kata/share/defaults/kata-containers/runtime-rs/configuration-dragonball.toml";
inline constexpr char kataDefaultKVMDevice[] = "/dev/kvm";
inline constexpr char kataDefaultDANConfigDir[] = "/run/kata-containers/dans";
inline constexpr char kataDefaultLoggerBinary[] = "/usr/local/bin/sandbox-logger";
inline constexpr char kataSharedRoot[] = "/run/kata-containers/shared/sandboxes";

inline constexpr char kataShimNamespace[] = "corvalod";
inline constexpr char kataShimContainerdAddress[] = "unix:///run/corvalod";
inline constexpr char kataShimPublishBinary[] = "/bin/true";
inline constexpr char kataTaskService[] = "containerd.task.v2.Task";

inline constexpr char kKataShimLogFile[] = "log";
inline constexpr char kKataShimAddressFile[] = "address";
inline constexpr char kKataShimPidFile[] = "shim.pid";

inline constexpr std::chrono::seconds kataShimDialTimeout{5};
inline constexpr std::chrono::seconds kataStartCleanupTimeout{10};
inline constexpr std::chrono::seconds kataRollbackTimeout{20};
inline constexpr std::chrono::seconds kataStopCallTimeout{5};
inline constexpr std::chrono::seconds kataDeleteCallTimeout{10};
inline constexpr std::chrono::seconds kataShimExitWait{5};
inline constexpr std::chrono::seconds kataShimKillWait{3};

// One registered shim.
struct kataShimInstance {
  int pid = 0;
  std::string address;  // as announced; may carry "unix://"
  std::chrono::system_clock::time_point createdAt;
  std::string bundlePath;
};

// The Kata configuration with every empty key replaced by its default.
config::KataConfig applyKataDefaults(config::KataConfig cfg);
// The host checks of construction, in order, stopping at the first failure.
[[nodiscard]] errord::Error validateKataHost(const std::string& binary,
                                             const config::KataConfig& cfg);

// binary://<logger path>?stderr=...&stdout=... for the task's output.
[[nodiscard]] errord::Result<std::string> sandboxLoggerURI(const std::string& logger,
                                                           const std::string& stdoutTarget,
                                                           const std::string& stderrTarget);

// Reaches a shim at `address` ("unix://" optional): the path, then the abstract names "\0path"
// and "\0path\0".
[[nodiscard]] errord::Result<std::unique_ptr<ttrpcClient>> connectKataShim(
    const std::string& address);

// The task calls.
[[nodiscard]] errord::Result<containerd::task::v2::CreateTaskResponse> createTask(
    const util::Context& ctx, ttrpcClient& client, const containerd::task::v2::CreateTaskRequest& req);
[[nodiscard]] errord::Result<containerd::task::v2::StartResponse> startTask(
    const util::Context& ctx, ttrpcClient& client, const containerd::task::v2::StartRequest& req);
[[nodiscard]] errord::Result<containerd::task::v2::WaitResponse> waitTask(
    const util::Context& ctx, ttrpcClient& client, const std::string& id);
[[nodiscard]] errord::Result<containerd::task::v2::StateResponse> stateTask(
    const util::Context& ctx, ttrpcClient& client, const std::string& id);
[[nodiscard]] errord::Error killTask(const util::Context& ctx, ttrpcClient& client,
                                     const std::string& id);
[[nodiscard]] errord::Error deleteTask(const util::Context& ctx, ttrpcClient& client,
                                       const std::string& id);
[[nodiscard]] errord::Error shutdownTask(const util::Context& ctx, ttrpcClient& client,
                                         const std::string& id);
// The shim's own process ID, as its Connect tells.
[[nodiscard]] errord::Result<uint32_t> connectTask(const util::Context& ctx, ttrpcClient& client,
                                                   const std::string& id);

bool kataShimStateExists(const std::string& bundle);
bool kataProcessAlive(int pid);
bool kataProcessStatAlive(const std::string& stat);
// True when the process is still alive when the time is up (or when `ctx` ends). Waits on its pidfd.
bool waitForKataProcess(int pid, std::chrono::milliseconds timeout,
                        const util::Context& ctx = util::Background());
// Whether `pid` is the shim of sandbox `id`: its executable is the shim program's with links
// resolved, or its argv[0] has the program's base name (a shim that serves through another
// program under its own name); and "-id" is followed by the ID. A pid that long outlived its shim
// may belong to anything now.
bool kataShimCmdlineMatches(int pid, const std::string& binary, const std::string& id);
bool isKataRuntimeBundle(const std::string& bundle);
// The decimal process ID in a "shim.pid" text, surrounding white space allowed; nothing else.
std::optional<int> parseKataShimPid(const std::string& text);

class Handler : public ::corvalod::runtime::Handler,
                public TraitsProvider,
                public HostResourcesProvider,
                public SandboxDefaultsProvider {
 public:
  const Traits& RuntimeTraits() const override { return kTraits; }
  struct Fields {
    std::string binary;
    std::string sandboxRoot;
    std::string sharedRoot = kataSharedRoot;
    std::string configPath;
    std::string danConfigDir;
    std::string loggerBinary;
    std::shared_ptr<const OciLoader> ociLoader;
    common::EROFSImageMounter mountEROFS;
    // Where the root filesystem's writable layer and the shared folder of an ended sandbox go, so
    // that neither a Delete nor the recovery at construction waits for their removal; null
    // removes them in place.
    std::shared_ptr<util::GarbageBin> garbage;
    // Tests only: leave the runtime options out of the task's Create, for a shim that cannot
    // decode them.
    bool omitRuntimeOptions = false;
  };

  // Checks the host, creates the sandbox root and recovers the shims of earlier runs.
  static errord::Result<std::unique_ptr<Handler>> New(
      const std::string& binary, std::shared_ptr<const OciLoader> loader,
      const config::Config& cfg, std::shared_ptr<util::GarbageBin> garbage = nullptr);
  // A handler over ready fields, without checks or recovery.
  explicit Handler(Fields fields) : f_(std::move(fields)) {}

  [[nodiscard]] errord::Error Start(const util::Context& ctx, const StartConfig& config) override;
  [[nodiscard]] errord::Result<Exit> Wait(const util::Context& ctx, const std::string& id) override;
  [[nodiscard]] errord::Result<std::vector<State>> List(const util::Context& ctx) override;
  [[nodiscard]] errord::Error Delete(const util::Context& ctx, const std::string& id) override;

  // The host reserves exactly the sandbox's own limits.
  std::optional<v1::LinuxSandboxResources> HostResources(
      const std::optional<v1::LinuxSandboxResources>& resources) const override {
    return resources;
  }
  ::corvalod::runtime::SandboxDefaults SandboxDefaults() const override {
    return LoaderSandboxDefaults(f_.ociLoader.get());
  }

  // The shim's life.
  [[nodiscard]] errord::Result<std::unique_ptr<ttrpcClient>> startShim(const util::Context& ctx,
                                                                       const std::string& id,
                                                                       const std::string& bundle);
  [[nodiscard]] errord::Error stopShim(const util::Context& ctx, const std::string& id);
  [[nodiscard]] errord::Error forceStopShim(const util::Context& ctx, const std::string& id,
                                            const std::string& bundle);
  void recoverShims();
  void cleanupOrphanedShim(const std::string& id, const std::string& bundle);

  [[nodiscard]] errord::Result<std::string> bundlePath(const std::string& id) const;
  [[nodiscard]] errord::Error cleanupSharedPath(const std::string& id) const;

  std::optional<kataShimInstance> shim(const std::string& id) const { return shims_.Get(id); }
  const Fields& fields() const { return f_; }
  Fields& mutableFields() { return f_; }

 private:
  // The shim command line with its action ("start" or "delete").
  util::Command shimCommand(const std::string& id, const std::string& bundle,
                            const std::string& action) const;
  // Alive and still this sandbox's shim.
  bool shimAlive(int pid, const std::string& id) const;
  // The system mount operations with the handler's bin.
  kataMountOps mountOps() const { return kataMountOps{.garbage = f_.garbage}; }

  Fields f_;
  util::ShardedMap<std::string, kataShimInstance> shims_;
};

// The service's factory for runtime_binary "kata".
[[nodiscard]] errord::Result<std::shared_ptr<::corvalod::runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage = nullptr);

}  // namespace corvalod::runtime::kata
