// Waits for a set of processes that changes while it is watched (the members of a process group,
// of a cgroup) by their pidfds, for a loop that lists the set, ends when it is empty and otherwise
// waits for a change:
//
//   util::ProcessSetWatch watch;
//   for (;;) {
//     auto pids = util::ProcessGroupMembers(pgid);       // or a cgroup's cgroup.procs
//     if (!pids || pids->empty()) break;
//     if (!watch.Wait(ctx, *pids, deadline)) break;      // ctx ended or the deadline passed
//   }
//
// A pid gets its pidfd the first time it is listed, and that Wait returns at once: only the
// listing taken after the pidfd was opened shows that the pidfd names the listed process and not
// one that took over its freed pid. From then on a Wait returns when a member ends (or `extra`
// fires), so the caller lists again and sees the members that joined meanwhile. The listing must
// leave out processes that have ended and wait only to be reaped (ProcessGroupMembers and
// cgroup.procs do); one that lists them would have each Wait return at once.
//
// Not thread-safe: one loop owns a watch.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::util {

class ProcessSetWatch {
 public:
  ProcessSetWatch() = default;
  ProcessSetWatch(const ProcessSetWatch&) = delete;
  ProcessSetWatch& operator=(const ProcessSetWatch&) = delete;

  // Takes `listed` (a listing of the set made just now) as the set and waits until one of its
  // processes ends, `extra` reports one of its events (fd -1: none), `ctx` ends or `deadline`
  // passes. Returns at once when a pid is listed for the first time, and for an empty listing.
  // False once `ctx` has ended or the deadline has passed; true when the set may have changed.
  bool Wait(const Context& ctx, const std::vector<pid_t>& listed, Clock::time_point deadline,
            pollfd extra = {.fd = -1, .events = 0, .revents = 0});

  // Takes `listed` as the set like Wait, then waits until one of the watched processes that left
  // it (they ended, or moved elsewhere) is reaped, `ctx` ends or `until` passes; true when one
  // was reaped. For a count that holds ended processes until their parent reaps them (a cgroup
  // v2 pids.current) once the listing is empty. A kernel that reports no reap through a pidfd
  // (before Linux 6.9) leaves only `until`, so callers pass the time of their next look.
  bool WaitReaped(const Context& ctx, const std::vector<pid_t>& listed, Clock::time_point until);

 private:
  // Takes `listed` as the set; true when a pid was listed for the first time. `unwatchable` is
  // set when a member has no pidfd to wake a wait.
  bool update(const std::vector<pid_t>& listed, bool& unwatchable);

  struct Member {
    UniqueFd pidfd;
    bool confirmed = false;  // listed again after the pidfd was opened
  };
  std::map<pid_t, Member> members_;
  std::set<pid_t> unopened_;  // listed, but no pidfd could be opened for them
  std::vector<UniqueFd> left_;  // members no longer listed, until they are reaped
};

// The processes of process group `pgid` from /proc, leaving out those that have ended and only
// wait to be reaped (a zombie whose threads have all ended).
[[nodiscard]] errord::Result<std::vector<pid_t>> ProcessGroupMembers(pid_t pgid);

}  // namespace corvalod::util
