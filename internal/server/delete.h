// The delete road: the Delete RPC and the shutdown tear a sandbox down through deleteSandbox.
//
// deleteSandbox hands the work to a single-flight group, so concurrent Deletes of one identifier
// (and a shutdown deleting the same one) share one run and its result. The run is a thread of the
// group with the caller's values but not its cancellation: a caller that gives up gets its
// context's error while the deletion goes on to its end.
//
// The steps run in a fixed order and stop at the first failure, leaving the registry entry in
// place so that a later Delete runs the whole road again; the steps already done stay done and
// answer "already released" the second time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/logging/logging.h"
#include "internal/server/access_control.h"
#include "internal/server/fs_manager.h"
#include "internal/server/network_glue.h"
#include "internal/server/start.h"
#include "internal/server/start_resources.h"
#include "internal/util/context.h"
#include "internal/util/single_flight.h"
#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/manager.h"
#include "pkg/xpumanager/xpumanager.h"

namespace corvalod::server {

// What a deletion uses of the service.
struct deleteCollaborators {
  sandbox::Manager* registry = nullptr;
  // The pooled resources, and the check that the sandbox's runtime is loaded.
  std::shared_ptr<startResources> resources;
  // Port forwarding.
  std::shared_ptr<networkManager> network;
  std::shared_ptr<accessControlGate> acl;                    // none without access control
  std::shared_ptr<fsManager> filesystems;
  std::shared_ptr<xpumanager::Manager> gpus;
  std::shared_ptr<resourcemanager::Module> nodeResources;    // none without the module
  // A loaded runtime handler by name, or null.
  std::function<std::shared_ptr<runtime::Handler>(const std::string&)> handlers;
  // The Starts under way; a Delete of an identifier one of them reserved waits for its end.
  std::shared_ptr<startsInFlight> inFlight;
};

class deleteRoad {
 public:
  explicit deleteRoad(deleteCollaborators c) : c_(std::move(c)) {}

  // Deletes the sandbox, sharing the run with every concurrent call for the same identifier. A
  // Start of the identifier still under way is waited for first (within the caller's context),
  // then whatever it made is deleted. A caller whose context ends first gets its context's error;
  // a run that began goes on.
  [[nodiscard]] errord::Error deleteSandbox(const util::Context& ctx, const std::string& sandboxID);

 private:
  // One deletion with its outcome logged.
  [[nodiscard]] errord::Error deleteSandboxRuntime(const util::Context& ctx,
                                                   const std::string& sandboxID);
  // The steps of one deletion, in order; the first failure ends it and keeps the registry entry.
  [[nodiscard]] errord::Error deleteSteps(const util::Context& ctx, const std::string& sandboxID,
                                          const logging::Entry& log);
  // Waits, bounded, until the registry has recorded the sandbox's exit.
  void awaitRecordedExit(const util::Context& ctx, const std::string& sandboxID);
  // The sandbox's pooled resources, network endpoint, filesystem references and access-control
  // state, once its runtime has deleted it.
  [[nodiscard]] errord::Error releaseSandbox(const std::string& sandboxID,
                                             const sandbox::OccupiedResource& resources);

  const deleteCollaborators c_;
  // Last member: it is destroyed first, so a deletion still running (whose every caller has gone)
  // is joined before the collaborators it uses go away.
  util::SingleFlight<std::string, errord::Error> group_;
};

}  // namespace corvalod::server
