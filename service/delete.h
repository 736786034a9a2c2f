// The delete road: the Delete RPC and the shutdown tear a sandbox down through deleteSandbox.
//
// deleteSandbox hands the work to a single-flight group, so concurrent Deletes of one identifier
// (and a shutdown deleting the same one) share one run and its result. The run is a thread of the
// group with the caller's values but not its cancellation: a caller that gives up gets its
// context's error while the deletion goes on to its end.
//
// The steps run in a fixed order. For a runtime that splits its Delete (runtime::StagedDeleter,
// runc) a run answers once what the caller depends on is done: the sandbox no longer runs, its
// exit is recorded (a pending Wait answers it) and its "meta.pb" is durably gone with its record.
// The teardown (the runtime's host state such as the root filesystem's unmount, the network
// endpoint, filesystem references, access control and pooled resources, then the bundle and the
// identifier) runs behind the answer on the road's workers; a step that fails there is tried again
// with a growing delay while the daemon runs, and the identifier stays reserved until every step
// keyed by it is done and the bundle is gone. A daemon killed before a teardown has
// ended finds a bundle without "meta.pb" and cleans up what it holds when it starts: the runtimes
// remove what they made, the pools take back leases that no registered sandbox holds, and the
// filesystem manager and access control drop the state of sandboxes that are gone. Nothing is
// given back before "meta.pb" is gone, so no later Delete gives a pooled resource back twice.
//
// For other runtimes everything runs before the answer; the steps stop at the first failure,
// leaving the registry entry in place so that a later Delete runs the whole road again; the steps
// already done stay done and answer "already released" the second time. Once the runtime has
// ended the sandbox, and before anything is released, the bundle is marked ("deleting"): a daemon
// killed from there on finishes that Delete when it starts (the record goes, and the pools,
// filesystem manager and access control take back what it still held), so that it never tries to
// re-adopt a sandbox whose endpoint or access-control state is half gone.
//
// A sandbox that a restart finds unrecorded (no "meta.pb") while it may still run, because its
// runtime's Delete failed at the start-up, gets a teardown of the same kind whose first step is
// that Delete.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/context.h"
#include "internal/util/single_flight.h"
#include "pkg/errord/errord.h"
#include "pkg/resourcemanager/resourcemanager.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/manager.h"
#include "pkg/xpumanager/xpumanager.h"
#include "service/access_control.h"
#include "service/fsmanager/fs_manager.h"
#include "service/netglue/network_glue.h"
#include "service/start.h"
#include "service/start_resources.h"
#include "service/teardowns.h"

namespace corvalod::server {

// The most one Delete of an unrecorded sandbox through its runtime may take, at the start-up and
// in its teardown.
inline constexpr std::chrono::seconds kUnrecordedDeleteTimeout{60};

// What a deletion uses of the service.
struct deleteCollaborators {
  sandbox::Manager* registry = nullptr;
  // The pooled resources, and the check that the sandbox's runtime is loaded.
  std::shared_ptr<startResources> resources;
  // Port forwarding.
  std::shared_ptr<networkGlue> network;
  std::shared_ptr<accessControlGate> acl;                    // none without access control
  std::shared_ptr<fsManager> filesystems;
  std::shared_ptr<xpumanager::Manager> gpus;
  std::shared_ptr<resourcemanager::Module> nodeResources;    // none without the module
  // A loaded runtime handler by name, or null.
  std::function<std::shared_ptr<runtime::Handler>(const std::string&)> handlers;
  // The Starts under way; a Delete of an identifier one of them reserved waits for its end.
  std::shared_ptr<startsInFlight> inFlight;
  // The teardowns behind answered Deletes; shared with the Start road. Made here when null.
  std::shared_ptr<pendingTeardowns> teardowns;
};

class deleteRoad {
 public:
  explicit deleteRoad(deleteCollaborators c);
  // Runs the teardowns still queued (those waiting for a retry once more) and joins the workers;
  // after stopTeardowns it only joins them.
  ~deleteRoad();
  deleteRoad(const deleteRoad&) = delete;
  deleteRoad& operator=(const deleteRoad&) = delete;

  // Deletes the sandbox, sharing the run with every concurrent call for the same identifier. A
  // Start of the identifier still under way is waited for first (within the caller's context),
  // then whatever it made is deleted. A caller whose context ends first gets its context's error;
  // a run that began goes on. The teardown may still run when it returns.
  [[nodiscard]] errord::Error deleteSandbox(const util::Context& ctx, const std::string& sandboxID);
  // The teardown of an unrecorded sandbox (its bundle has no "meta.pb") that may still run: its
  // runtime `handler` deletes it first, as often as it takes, then its devices, endpoint,
  // filesystem references, access-control state, `resources`, bundle and identifier (which the
  // registry holds reserved) go as those of any teardown do. A Start of the identifier waits for
  // it, as for every teardown.
  void deleteUnrecorded(const std::string& sandboxID, sandbox::OccupiedResource resources,
                        std::shared_ptr<runtime::Handler> handler);
  // Waits up to `limit` for every teardown behind an answered Delete; false when some still run.
  bool awaitTeardowns(std::chrono::nanoseconds limit) { return c_.teardowns->awaitNone(limit); }
  // Ends the teardowns before the managers they use are stopped: no pass starts from now on, what
  // is queued or waiting for a retry (and any teardown queued later) is left to the next start's
  // clean-up with a warning, and a pass under way is waited for up to `limit`. False when one is
  // still under way then.
  bool stopTeardowns(std::chrono::nanoseconds limit);

 private:
  // What is left of a deletion once it has answered, and how far its teardown got: a step that
  // failed is tried again (and only it), with a growing delay, for as long as the daemon runs.
  struct teardown {
    std::string sandboxID;
    // The pooled resources not given back yet.
    sandbox::OccupiedResource resources;
    // The runtime: a runtime::StagedDeleter whose host state is still to release, or (for an
    // unrecorded sandbox) any other, whose Delete is still to succeed.
    std::shared_ptr<runtime::Handler> handler;
    bool hostStateReleased = false;
    bool devicesReleased = false;
    bool networkDeactivated = false;
    bool filesystemReleased = false;
    bool aclRemoved = false;
    // Access control may still filter the endpoint: it is discarded, never given back.
    bool aclRemovalFailed = false;
    // The bundle is gone and the identifier free for a new Start.
    bool identifierReleased = false;
    int passes = 0;
  };
  // A teardown waiting for its next pass.
  struct pendingRetry {
    std::chrono::steady_clock::time_point due;
    teardown t;
  };

  // One deletion with its outcome logged.
  [[nodiscard]] errord::Error deleteSandboxRuntime(const util::Context& ctx,
                                                   const std::string& sandboxID);
  // The steps of one deletion up to its answer, in order; the first failure ends it and keeps
  // the registry entry.
  [[nodiscard]] errord::Error deleteSteps(const util::Context& ctx, const std::string& sandboxID,
                                          const logging::Entry& log);
  // Kills every process left in the sandbox's cgroup at once and waits, bounded, until it is
  // empty; one that stays busy fails the Delete (UNAVAILABLE) and keeps the sandbox.
  [[nodiscard]] errord::Error killSandboxProcesses(const util::Context& ctx,
                                                   const std::string& sandboxID,
                                                   const sandbox::OccupiedResource& resources);
  // Waits, bounded, until the registry has recorded the sandbox's exit.
  void awaitRecordedExit(const util::Context& ctx, const std::string& sandboxID);
  // Hands the teardown to a worker (starting one when none is idle), or runs it here once the
  // road is being destroyed.
  void queueTeardown(teardown t);
  void worker();
  // One pass over the steps of a teardown still to do; true when none is left. The identifier is
  // released once every step keyed by it is done and the bundle is gone, so that no retry ever
  // acts on a new sandbox of the same identifier; pooled resources may be retried after that.
  bool runTeardown(teardown& t);
  // Queues the next pass of `t` after its delay, or, once the road stops, leaves what is left to
  // the next start's clean-up.
  void retryLater(teardown t);
  // The warning for a teardown given up at shutdown, whose rest the next start takes back.
  static void leaveToNextStart(const std::string& sandboxID);
  // The sandbox's memory reservation, devices, network endpoint, filesystem references,
  // access-control state and pooled resources, once its runtime has deleted it. `mark`: before
  // the answer, with the record still there (the first failure ends it, each pooled resource is
  // marked released first); otherwise behind it, with "meta.pb" gone (every step is tried).
  [[nodiscard]] errord::Error releaseSandbox(const std::string& sandboxID,
                                             const sandbox::OccupiedResource& resources, bool mark);

  const deleteCollaborators c_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<teardown> queue_;        // guarded by mu_
  std::vector<pendingRetry> retries_;  // guarded by mu_
  size_t idle_ = 0;                   // guarded by mu_; workers waiting for a teardown
  bool stopping_ = false;             // guarded by mu_
  // Set by stopTeardowns: the managers are being stopped and no pass may start.
  bool stopped_ = false;              // guarded by mu_
  size_t passes_ = 0;                 // guarded by mu_; passes under way on the workers
  std::condition_variable passesCv_;  // passes_ fell to 0
  std::vector<std::jthread> workers_;  // guarded by mu_
  // Last member: it is destroyed first, so a deletion still running (whose every caller has gone)
  // is joined before the collaborators it uses go away.
  util::SingleFlight<std::string, errord::Error> group_;
};

}  // namespace corvalod::server
