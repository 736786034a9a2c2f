// The NVIDIA GPU allocator behind xpumanager::Manager.
//
// At start-up it discovers the GPUs with nvidia-container-cli, checks that runsc's nvproxy
// supports the driver and that the control and unified-memory device nodes exist, and rebuilds
// the leases of running sandboxes from the allocation annotation in their bundles' "config.json".
// Anything missing leaves it unhealthy for the life of the process: it then reports no GPUs and
// refuses every allocation with the reason. Leases live in memory only.
//
// Thread safety: `mu_` (readers-writer) guards everything below it; Resources reads, Acquire and
// Release write. Construction (with discovery) runs before the manager is shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::xpumanager {

inline constexpr std::chrono::seconds nvidiaDiscoveryTimeout{15};

struct Device {
  uint32_t ID = 0;
  std::string UUID;
  std::string ProductModel;

  bool operator==(const Device&) const = default;
};

// Runs a program to its end: (standard output and error together, error).
using commandRunner = std::function<std::pair<std::string, errord::Error>(
    const util::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;
// Whether the path exists (its status), as an error.
using statFunc = std::function<errord::Error(const std::string& path)>;
// The path of a program found on the search path.
using lookPathFunc = std::function<errord::Result<std::string>(const std::string& name)>;

// The allocation annotation key: "<prefix>/xpu-allocation".
std::string allocationAnnotationKey();

class gpuManager final : public Manager {
 public:
  struct Hooks {
    commandRunner run;
    statFunc stat;
    lookPathFunc lookPath;
  };
  // Discovers and rebuilds at once; never fails (see Healthy and Reason).
  gpuManager(std::string runscBinary, std::string sandboxRoot, Hooks hooks);

  std::vector<Resource> Resources() const override;
  errord::Result<std::optional<runtime::SpecUpdates>> Acquire(
      const std::string& sandbox_id, const std::vector<v1::XpuAllocation>& allocations) override;
  void Release(const std::string& sandbox_id) override;

  bool Healthy() const;
  errord::Error Reason() const;
  std::map<std::string, std::string> Leases() const;  // UUID -> sandbox ID

 private:
  errord::Error discoverNVIDIA();
  errord::Error restoreLeases();

  const std::string runscBinary_;
  const std::string sandboxRoot_;
  const Hooks hooks_;
  mutable std::shared_mutex mu_;
  std::map<uint32_t, Device> devices_;
  std::vector<Resource> resources_;
  std::map<std::string, std::string> leases_;
  bool healthy_ = false;
  errord::Error reason_;
};

// The allocator for the service: `runscBinary` is the runtime_binary entry of "runsc" (empty
// when none), `sandboxRoot` the "containers" directory under rootDir.
std::shared_ptr<Manager> New(const std::string& runscBinary, const std::string& sandboxRoot);

// The driver version and the devices in nvidia-container-cli's "info" output.
struct nvidiaInfo {
  std::string DriverVersion;
  std::vector<Device> Devices;
};
[[nodiscard]] errord::Result<nvidiaInfo> parseNVIDIAInfo(std::string_view output);
std::string normalizeNVIDIAModel(std::string_view model);
bool nvidiaDriverSupported(const std::string& version, std::string_view runscOutput);
std::vector<Resource> buildResources(const std::map<uint32_t, Device>& devices);
runtime::SpecUpdates nvidiaSpecUpdates(const std::vector<std::string>& uuids,
                                       const std::string& recordJSON);
// The default runner: on failure "%s %s: %w: %s" (program, arguments, cause, trimmed output).
std::pair<std::string, errord::Error> runCommand(const util::Context& ctx,
                                                 const std::string& program,
                                                 const std::vector<std::string>& args);

}  // namespace corvalod::xpumanager
