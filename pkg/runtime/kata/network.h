// How the Kata shim wires and sizes a sandbox's virtual machine: the DAN file that hands it the
// pooled TAP device, the bundle's record of what was written, the runtime options naming the Kata
// configuration, and the vCPU and memory annotations with the reduced config.json the shim sees
// while it creates the machine.
#pragma once

#include <google/protobuf/any.pb.h>

#include <functional>
#include <optional>
#include <string>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/kata/rootfs.h"

namespace corvalod::runtime::kata {

inline constexpr char kKataNetworkStateFile[] = "kata-network.json";
inline constexpr char kKataBridgeName[] = "sandbox0";
inline constexpr int kataNetworkQueuePairs = 1;
inline constexpr int kataNetworkQueueSize = 256;
inline constexpr int64_t kataMinimumMemoryMiB = 64;
inline constexpr char kKataVCPUsAnnotation[] = "io.katacontainers.config.hypervisor.default_vcpus";
inline constexpr char kKataMemoryAnnotation[] =
    "io.katacontainers.config.hypervisor.default_memory";
inline constexpr char kKataRuntimeOptionsTypeURL[] =
    "types.containerd.io/runtimeoptions.v1.Options";

[[nodiscard]] errord::Error validateKataNetworkResource(
    const std::optional<networkmanager::NetResource>& res);

// Checks the lease and its TAP device, writes the DAN file <danDir>/<id>.json and the bundle's
// kata-network.json, and drops the network namespace from config.json. The clean-up removes both
// files again.
[[nodiscard]] errord::Result<std::function<void()>> prepareKataNetwork(
    const std::string& id, const std::string& bundle,
    const std::optional<networkmanager::NetResource>& res, const std::string& danDir);

[[nodiscard]] errord::Error writeKataDANConfig(const std::string& path, const std::string& tap,
                                               const networkmanager::NetResource& res);
[[nodiscard]] errord::Error writeKataNetworkState(const std::string& bundle,
                                                  const std::string& tap,
                                                  const std::string& peerVeth,
                                                  const std::string& danPath);
[[nodiscard]] errord::Error removeKataNetworkNamespace(const std::string& bundle);

// Never fail: what cannot be removed is logged.
void cleanupKataNetwork(const std::string& bundle);
void deleteKataTap(const std::string& name);

[[nodiscard]] errord::Result<google::protobuf::Any> kataRuntimeOptions(
    const std::string& configPath);

int64_t kataVCPUs(const std::optional<v1::LinuxSandboxResources>& resources);

// Adds the sizing annotations, writes the reduced config.json for the shim, and returns the
// function that puts the full specification back.
[[nodiscard]] errord::Result<std::function<errord::Error()>> prepareKataResourceSpec(
    const std::string& bundle, const std::optional<v1::LinuxSandboxResources>& resources);

void sanitizeKataShimResources(Spec& spec);

}  // namespace corvalod::runtime::kata
