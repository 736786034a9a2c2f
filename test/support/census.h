// The pieces of the census the soak tests take of the host once the daemon has shut down: what
// every runtime road leaves the same way (mounts, processes, the pool's cgroups), counted the
// same way by each soak. What only one road leaves (runc's containers, access-control objects,
// the runtime's own processes) and the records in the daemon's store each soak counts itself.
#pragma once

#include <cstddef>
#include <string>

namespace corvalod::testsupport {

// How many lines of `text` contain `part`.
size_t CountLines(const std::string& text, const std::string& part);

// The lines of /proc/self/mountinfo that name a path below `prefix`, each ending in a newline.
std::string MountsBelow(const std::string& prefix);

// The lines of `ps -eo pid,ppid,args` that name `dir`, each ending in a newline: with a test's
// directory in every command line it starts, the processes of that test and not those of another
// run beside it.
std::string ProcessesNaming(const std::string& dir);

// The hierarchy the cgroup pool takes its cgroups back from: the memory hierarchy, or the one
// tree of a host with cgroup v2 alone.
std::string PoolHierarchy();

struct PoolCgroupCount {
  size_t cgroups = 0;  // the directories right below the pool's root
  size_t busy = 0;     // of those, the ones with a process or a cgroup of their own inside
};

// The pool's cgroups below `cgroupRoot` (e.g. "/corvalod-soak-1") in PoolHierarchy().
PoolCgroupCount CountPoolCgroups(const std::string& cgroupRoot);

}  // namespace corvalod::testsupport
