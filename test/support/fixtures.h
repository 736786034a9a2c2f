// Fixtures shared by the tests and benchmarks that run real sandboxes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

namespace corvalod::testsupport {

// Removes the cgroup subtree `rel` (e.g. "/corvalod-test-x") from every hierarchy under
// /sys/fs/cgroup (or from the one tree there on a host with cgroup v2 alone), deepest directories
// first. Missing trees are no error.
void RemoveCgroupTree(const std::string& rel);

// Calls RemoveCgroupTree(rel) when it goes out of scope, so a test's cgroups go whatever its end.
class CgroupTreeGuard {
 public:
  explicit CgroupTreeGuard(std::string rel) : rel_(std::move(rel)) {}
  ~CgroupTreeGuard() { RemoveCgroupTree(rel_); }
  CgroupTreeGuard(const CgroupTreeGuard&) = delete;
  CgroupTreeGuard& operator=(const CgroupTreeGuard&) = delete;

 private:
  std::string rel_;
};

// True when /sys/fs/cgroup is the cgroup v2 tree itself (a host with cgroup v2 alone).
bool UnifiedCgroups();

// Makes the top-level cgroup `rel` (e.g. "/corvalod-test-x") with a CPU quota of `cpuQuotaMicros`
// per 100 ms period and a memory limit of `memoryBytes`, in the cpu and memory hierarchies (or in
// the unified tree on a host with cgroup v2 alone), and moves the process `pid` into it. Returns
// false with the reason in `error`. RemoveCgroupTree(rel) removes it once its processes ended.
bool MakeConfinedCgroup(const std::string& rel, int64_t cpuQuotaMicros, int64_t memoryBytes,
                        pid_t pid, std::string* error);

// Fills `dir` with a minimal root filesystem: busybox and its applet links in /bin, and the
// directories a container expects. Returns false (with the reason in `error`) on failure.
bool MakeBusyboxRootfs(const std::string& dir, std::string* error = nullptr);

}  // namespace corvalod::testsupport
