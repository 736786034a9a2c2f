// Start: the road from one start request to a running sandbox (start.cc).
//
// Start checks and completes a copy of the request, reserves the sandbox identifier, prepares the
// filesystem and the pooled resources in parallel, assembles the environment, annotations, limits,
// access-control registration and sandbox files, launches (or restores) the sandbox, installs port
// forwarding, commits the filesystem state, stores the metadata and hands the registry a "create"
// event. Every step after the reservation is undone in a fixed order when a later one fails; the
// undo only logs its own failures and never changes the error returned. A Start the shutdown has
// cut off (startCutoff) neither registers its sandbox nor undoes anything.
//
// Failures reach the client in one of four forms: wrapped (the sentinel's code, "text: sentinel"),
// bare (the sentinel's code and its text alone; the specific text is only in the response record),
// mapped (ToGRPC of the cause) or unmapped (the cause as it is). The response record of a failure
// carries code -1 and the failure's text; gRPC never delivers it beside an error status, so it
// serves the logs and the tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/runtime/v1/api.h"
#include "config/config.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/errord/grpc.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/runtime/runtime.h"
#include "pkg/sandbox/manager.h"
#include "pkg/volumemanager/volumemanager.h"
#include "pkg/xpumanager/xpumanager.h"
#include "service/access_control.h"
#include "service/fsmanager/fs_manager.h"
#include "service/netglue/network_glue.h"
#include "service/owned_folders.h"
#include "service/start_queue.h"
#include "service/start_resources.h"
#include "service/teardowns.h"

namespace corvalod::server {

// The only network stack a start request may name: the one runsc sandboxes always run with.
inline constexpr std::string_view kNetstack = "netstack";

// The extra_config document of a start request. An empty string and false mean "not set".
struct ExtraConfig {
  std::string networkStack;  // "networkStack"; runsc only
  bool enableKVM = false;    // "enableKVM"; runc only
};

// Reads an extra_config document the way Go's encoding/json reads it into a struct: the keys are
// matched exactly first and otherwise without regard to letter case, unknown keys are ignored, a
// repeated key takes its last value, and null (as the document or as a value) leaves the defaults.
// Anything else (not an object, a value of the wrong type, trailing data, malformed JSON) is
// refused with a description in Go's words, e.g.
// "json: cannot unmarshal array into Go value of type server.ExtraConfig".
[[nodiscard]] errord::Result<ExtraConfig> decodeExtraConfig(std::string_view text);

// What Start answers: the response record and, on failure, the error the client receives.
struct startOutcome {
  v1::StartResponse response;
  errord::Error err;
};

// The identifiers reserved by Starts still under way, from the reservation until the Start has
// registered its sandbox or undone everything. A Delete of such an identifier waits here first,
// so that it never answers before the Start it met has ended; but it first withdraws a Start that
// has not had its turn to launch its runtime yet, which then ends at once. Safe from any thread.
class startsInFlight {
 public:
  // Runs `reserveID` (the registry's reservation) and marks the identifier it gives in flight, as
  // one step: no awaitEnd sees the identifier reserved and not yet in flight. `withdraw`, when
  // given, ends the Start's wait for its turn; withdrawStart calls it until disarmWithdrawal.
  [[nodiscard]] errord::Result<config::SandboxID> reserve(
      const std::function<errord::Result<config::SandboxID>()>& reserveID,
      std::function<void()> withdraw = nullptr);
  void remove(const std::string& id);
  // The Start of `id` has its turn: from now on a Delete waits for it to end.
  void disarmWithdrawal(const std::string& id);
  // A Delete of `id`: the Start of it that still waits for its turn, or has yet to, gives up.
  // True when there was one to withdraw.
  bool withdrawStart(const std::string& id);
  // Returns once no Start of `id` is under way, or the context's error when it ends first.
  [[nodiscard]] errord::Error awaitEnd(const util::Context& ctx, const std::string& id);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multiset<std::string> ids_;                            // guarded by mu_
  std::map<std::string, std::function<void()>> withdrawals_;  // guarded by mu_
};

// The end of the shutdown's wait for the Starts under way. From then on a Start registers no
// sandbox (the shutdown has already listed the sandboxes it deletes) and undoes none of its steps
// (the managers they reach are being stopped): it answers that the service is shutting down and
// leaves what it made as a kill at that point would, for the next start of the daemon to take
// back. Safe from any thread.
class startCutoff {
 public:
  // Runs `registration` unless the cut-off has come; false, with nothing run, when it has. The
  // cut-off waits for a registration under way.
  bool registerUnlessCut(const std::function<void()>& registration) {
    std::shared_lock lock(mu_);
    if (cut_) return false;
    registration();
    return true;
  }
  void cutOff() {
    std::unique_lock lock(mu_);
    cut_ = true;
  }
  bool cut() const {
    std::shared_lock lock(mu_);
    return cut_;
  }

 private:
  mutable std::shared_mutex mu_;
  bool cut_ = false;  // guarded by mu_
};

// The work Starts that have answered leave running behind them: the filesystem preparation of a
// Start that left the queue before that preparation ended, which undoes itself when it ends. The
// last holder's end joins it, so the service keeps it until the collaborators it uses go. Safe
// from any thread.
class leftBehindWork {
 public:
  leftBehindWork() = default;
  leftBehindWork(const leftBehindWork&) = delete;
  leftBehindWork& operator=(const leftBehindWork&) = delete;
  ~leftBehindWork();
  // Runs `fn` on a thread of its own.
  void run(std::function<void()> fn);

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<task> tasks_;  // guarded by mu_
};

// What Start uses of the service: the settings it reads and the collaborator of each step. The
// service builds one set and keeps it for its life; the collaborators guard their own state.
struct startCollaborators {
  struct Settings {
    bool disableCgroup = false;
    std::string cpuLimitMode;    // normalised
    std::string rootDir;         // the sandbox files live in "containers" below it
    std::string resolvConfPath;  // resolv_conf_path
    std::string filestoreDir;    // empty: writable layer limits are refused
    // The folders no host path of a request may be, lie inside or contain.
    std::vector<ownedFolder> ownedFolders;
  };
  Settings settings;
  // Set once the lazy-image recovery has finished; Start is refused until then.
  const std::atomic<bool>* recovered = nullptr;
  sandbox::Manager* registry = nullptr;
  std::shared_ptr<fsManager> filesystems;
  // The pooled resources and the launch through the runtime handler.
  std::shared_ptr<startResources> resources;
  // Port forwarding.
  std::shared_ptr<networkGlue> network;
  std::shared_ptr<accessControlGate> acl;  // none without access control
  std::shared_ptr<xpumanager::Manager> gpus;
  std::shared_ptr<volumemanager::Module> volumes;
  // The bridge address for the managed resolver file; none without an interface pool.
  std::shared_ptr<networkmanager::InterfaceManager> interfaces;
  // A loaded runtime handler by name, or null.
  std::function<std::shared_ptr<runtime::Handler>(const std::string&)> handlers;
  // Shared with the delete road.
  std::shared_ptr<startsInFlight> inFlight;
  // The teardowns behind answered Deletes; none in tests that have no delete road.
  std::shared_ptr<pendingTeardowns> teardowns;
  // The shutdown's end of its wait for the Starts; none in tests without a service.
  std::shared_ptr<startCutoff> cutoff;
  // The turns of the runtime launches; none launches without waiting for one.
  std::shared_ptr<startQueue> queue;
  // Where a Start that leaves the queue before its filesystem is prepared leaves that
  // preparation; none (or no teardowns): such a Start waits for it before it answers.
  std::shared_ptr<leftBehindWork> leftBehind;
  // Tests only: called with the identifier once it is reserved (and in flight), before anything
  // is prepared.
  std::function<void(const std::string&)> afterReservation;
};

// Start without the shutdown's admission: the whole road for `request` (null is refused).
[[nodiscard]] startOutcome startSandbox(const startCollaborators& c, const util::Context& ctx,
                                        const v1::StartRequest* request);

}  // namespace corvalod::server
