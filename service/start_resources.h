// What Start and Delete share: the sandbox limits computed from a start request, the pooled
// resources of a sandbox (a cgroup from the cgroup pool, a network endpoint through the network
// glue) with their deactivation and release, the check that a runtime is loaded, and the launch of
// a sandbox through its runtime handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/map.h>

#include "api/runtime/v1/api.h"
#include "config/config.h"
#include "internal/util/context.h"
#include "pkg/cgroupmanager/cgroupmanager.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/sandbox.h"
#include "service/checkpoint/checkpoint.h"
#include "service/netglue/network_glue.h"

namespace corvalod::server {

// The sandbox limits for a request's "resources" ("CPU" in millicores, "Memory" in MiB) in the
// given CPU limit mode ("quota", anything else meaning "shares"). Never fails: absent or
// non-positive values take the defaults (500 millicores, 4 GiB), and values too large for their
// field are clamped to its largest value. A positive value never means "unlimited": the quota is
// at least 1000 and the memory limit at least one page.
v1::LinuxSandboxResources resourcesToLinux(const std::map<std::string, double>& resources,
                                           std::string_view cpuLimitMode);
v1::LinuxSandboxResources resourcesToLinux(
    const google::protobuf::Map<std::string, double>& resources, std::string_view cpuLimitMode);

// The pooled resources of one starting sandbox.
struct preparedStartResources : sandbox::OccupiedResource {
  std::string sandboxIP;  // empty without an endpoint
  std::shared_ptr<const networkmanager::NetResource> network;
};

// The result of one allocation task.
struct resourceResult {
  std::string name;
  std::string value;
  std::shared_ptr<const networkmanager::NetResource> network;
  errord::Error err;
};

// The service's side of start resources and launches. Safe from any task; it keeps no state of
// its own beyond its collaborators, which guard theirs.
class startResources {
 public:
  // A loaded runtime handler by name, or null.
  using HandlerLookup = std::function<std::shared_ptr<runtime::Handler>(const std::string&)>;

  struct Options {
    std::shared_ptr<cgroupmanager::CgroupManager> cgroupMgr;  // none without a cgroup pool
    std::shared_ptr<networkGlue> networkMgr;               // none without the glue
    bool disableCgroup = false;
    HandlerLookup handlers;
    // Shared with the Checkpoint RPC: the Firecracker slot is node-wide. None makes one of its own.
    std::shared_ptr<checkpointCoordinator> checkpoints;
    // Removes a sandbox's bundle directory after its runtime failed to start it.
    std::function<void(const std::string& sandboxID)> cleanSandboxRoot;
  };

  explicit startResources(Options options);

  // "runtime handler %q is not supported" unless the runtime is loaded.
  [[nodiscard]] errord::Error checkRuntime(const std::string& runtimeName) const;

  // Allocates every resource the runtime needs, one task each, at the same time. On failure
  // nothing stays allocated. The pools' lease records go to the store with its next commit:
  // flushStartResources makes them durable.
  [[nodiscard]] errord::Result<preparedStartResources> prepareStartResources(
      const std::string& runtimeName, const config::SandboxID& sandboxID);
  [[nodiscard]] errord::Result<std::vector<std::string>> requiredStartResources(
      const std::string& runtimeName, bool disableCgroup) const;
  [[nodiscard]] resourceResult allocateStartResource(const std::string& runtimeName,
                                                     const config::SandboxID& sandboxID,
                                                     const std::string& name);

  // How many more Starts prepareStartResources would serve now without one of the pools failing
  // at its limit (the least over the pools it takes from; never more than they would).
  [[nodiscard]] int64_t startResourceHeadroom() const;

  // Returns once the leases prepareStartResources handed out are durable (both pools' records,
  // in one store commit when nothing else committed them yet), or with the first error.
  [[nodiscard]] errord::Error flushStartResources();

  // Ends every process left in the sandbox's pooled cgroup and waits until it is empty or `ctx`
  // ends (KillAll of the pool); nothing to do for a sandbox without one.
  [[nodiscard]] errord::Error killSandboxProcesses(const util::Context& ctx,
                                                   const sandbox::OccupiedResource& resources);
  // Takes the sandbox's endpoint out of service without giving it back.
  [[nodiscard]] errord::Error deactivateStartNetwork(const sandbox::OccupiedResource& resources);
  // Gives every resource back; one failure does not stop the others.
  [[nodiscard]] errord::Error releaseStartResources(const sandbox::OccupiedResource& resources);
  [[nodiscard]] errord::Error releaseStartResource(const std::string& name,
                                                   const std::string& value);

  // Prepares the sandbox's cgroup with the host-side limits, then starts the sandbox, or restores
  // it from config.CheckpointDir. A runtime failure removes the bundle directory.
  [[nodiscard]] errord::Error startSandboxRuntime(const util::Context& ctx,
                                                  const std::string& runtimeName,
                                                  const runtime::StartConfig& config);

  const std::shared_ptr<checkpointCoordinator>& checkpoints() const { return checkpoints_; }

 private:
  const std::shared_ptr<cgroupmanager::CgroupManager> cgroupMgr_;
  const std::shared_ptr<networkGlue> networkMgr_;
  const bool disableCgroup_;
  const HandlerLookup handlers_;
  const std::shared_ptr<checkpointCoordinator> checkpoints_;
  const std::function<void(const std::string&)> cleanSandboxRoot_;
};

}  // namespace corvalod::server
