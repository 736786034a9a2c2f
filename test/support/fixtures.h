// Fixtures shared by the tests and benchmarks that run real sandboxes.
#pragma once

#include <string>

namespace corvalod::testsupport {

// Removes the cgroup subtree `rel` (e.g. "/corvalod-test-x") from every hierarchy under
// /sys/fs/cgroup (or from the one tree there on a host with cgroup v2 alone), deepest directories
// first. Missing trees are no error.
void RemoveCgroupTree(const std::string& rel);

// True when /sys/fs/cgroup is the cgroup v2 tree itself (a host with cgroup v2 alone).
bool UnifiedCgroups();

// Fills `dir` with a minimal root filesystem: busybox and its applet links in /bin, and the
// directories a container expects. Returns false (with the reason in `error`) on failure.
bool MakeBusyboxRootfs(const std::string& dir, std::string* error = nullptr);

}  // namespace corvalod::testsupport
