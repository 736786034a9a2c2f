// Launching, recognising and stopping the runc shim of a sandbox.
//
// The daemon knows a shim only by the pid it wrote to "runc-shim.pid". Before it signals that
// pid it checks in /proc that the process is still that sandbox's shim, since after a restart or
// a long life the pid may name anything. The check and the signal go through one pidfd, so a
// process that ends between them cannot hand its pid to a stranger who then gets the signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"
#include "internal/util/wake_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::runc {

// The pid in `bundle`/runc-shim.pid: decimal, white space trimmed, above 1; nullopt otherwise.
std::optional<pid_t> readShimPid(const std::string& bundle);

// Whether `pid` is a live process whose command line is that of the shim `shimBinary` (same base
// name of the first argument) for `bundle` ("--bundle" followed by that path, both cleaned). A
// zombie, whose command line is empty, does not match.
bool runcShimProcessMatches(pid_t pid, const std::string& shimBinary, const std::string& bundle);

// Whether the bundle's shim runs.
bool runcShimAlive(const std::string& shimBinary, const std::string& bundle);

// Sends SIGTERM to the bundle's shim, when it is the one, and SIGKILL when it is still there
// about 200 ms later. A missing or invalid pid file or a foreign process: nothing is signalled.
void stopShim(const std::string& shimBinary, const std::string& bundle);

// Kills the whole process group of the bundle's shim (the shim and a `runc create` or `runc start`
// it has under way), when the pid file names that shim and the shim leads its group, then waits up
// to `limit` until no process of the group is left. For a shim an earlier daemon started: nothing
// is signalled when the pid file is missing or invalid or names another process.
void killShimGroup(const std::string& shimBinary, const std::string& bundle,
                   std::chrono::milliseconds limit);

// Reaps the shims this daemon started, whenever each ends. Shims outlive the reaper: destroying
// it stops the waiting, never the shims.
class shimReaper {
 public:
  shimReaper();
  ~shimReaper();
  shimReaper(const shimReaper&) = delete;
  shimReaper& operator=(const shimReaper&) = delete;

  // Takes over the waiting for the child `pid` (open as `pidfd`, which the reaper closes).
  void Add(pid_t pid, int pidfd);

 private:
  void loop(std::stop_token stop);

  struct child {
    pid_t pid = -1;
    util::UniqueFd pidfd;
  };
  std::mutex mu_;
  std::map<int, child> children_;  // by pidfd; guarded by mu_
  util::WakeFd wake_fd_;           // eventfd
  std::jthread thread_;
};

// A shim this daemon has just started and not yet handed to the reaper. Until its parent reaps
// it, the shim's pid stays its own, and with it the id of the process group the shim leads, so
// the whole group can be signalled by that id. Handed to the reaper when this goes.
class launchedShim {
 public:
  launchedShim(std::shared_ptr<shimReaper> reaper, pid_t pid, int pidfd);
  ~launchedShim();
  launchedShim(const launchedShim&) = delete;
  launchedShim& operator=(const launchedShim&) = delete;

  pid_t pid() const { return pid_; }

  // Kills the shim's whole process group (the shim and a `runc create` or `runc start` it has
  // under way), hands the shim to the reaper and waits, up to `limit` and whatever `ctx` says,
  // until no process of the group is left. The container's init has a session of its own and
  // is not reached: a forced delete of the container is the caller's next step.
  void killGroup(const util::Context& ctx, std::chrono::milliseconds limit);

 private:
  void handOver();

  std::shared_ptr<shimReaper> reaper_;
  pid_t pid_;
  util::UniqueFd pidfd_;
  bool handedOver_ = false;
};

// Starts `argv` in a process group of its own with the daemon's environment, the null device as
// its standard streams and no signal blocked. Returns the pid and an open pidfd.
[[nodiscard]] errord::Result<std::pair<pid_t, int>> spawnDetached(
    const std::vector<std::string>& argv);

}  // namespace corvalod::runtime::runc
