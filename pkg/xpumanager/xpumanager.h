// The GPU allocator as the service calls it.
//
// The allocator leases a node's NVIDIA GPUs to runsc sandboxes, in memory, and tells the service
// what the sandbox's specification needs for them. It also owns a few names that a start request
// may not set: the GPU environment keys and its lease annotation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime/v1/api.h"
#include "config/config.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::xpumanager {

// The inventory entry of one product model, as the node-resource module reports it.
struct Resource {
  std::string Type;  // always "gpu"
  std::string ProductModel;
  std::vector<uint32_t> DeviceIDs;  // ascending

  bool operator==(const Resource&) const = default;
};

// The annotation name (below the daemon's annotation prefix) that records a sandbox's GPU lease.
inline constexpr std::string_view kAllocationAnnotationName = "xpu-allocation";

// True for the environment keys the allocator sets itself.
inline bool ReservedEnv(std::string_view key) {
  return key == "CUDA_VISIBLE_DEVICES" || key == "NVIDIA_VISIBLE_DEVICES" ||
         key == "NVIDIA_DRIVER_CAPABILITIES";
}

// True for the allocation annotation key ("<prefix>/xpu-allocation").
inline bool ReservedAnnotation(std::string_view key) {
  const std::string_view prefix = config::kAnnotationPrefix;
  return key.size() == prefix.size() + 1 + kAllocationAnnotationName.size() &&
         key.substr(0, prefix.size()) == prefix && key[prefix.size()] == '/' &&
         key.substr(prefix.size() + 1) == kAllocationAnnotationName;
}

class Manager {
 public:
  virtual ~Manager() = default;

  // A copy of the inventory; empty (not absent) while the allocator is unhealthy.
  virtual std::vector<Resource> Resources() const = 0;

  // Leases the requested devices to the sandbox. An empty list gives no updates and no error.
  // Nothing stays leased after a refusal.
  [[nodiscard]] virtual errord::Result<std::optional<runtime::SpecUpdates>> Acquire(
      const std::string& sandbox_id, const std::vector<v1::XpuAllocation>& allocations) = 0;

  // Drops every lease of the sandbox; an empty identifier does nothing. Never fails.
  virtual void Release(const std::string& sandbox_id) = 0;
};

}  // namespace corvalod::xpumanager
