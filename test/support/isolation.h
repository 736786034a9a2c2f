// Isolation for tests that need root and kernel facilities.
//
// RunIsolated runs a test body in a forked child that has its own network and mount namespaces,
// so bridges, addresses, firewall rules and mounts made by the body vanish with the child and
// never touch the host. Inside the child:
//   - every mount is private (nothing propagates back to the host's namespace);
//   - /run is a fresh tmpfs (the host's /run is hidden), with tmpfs mounts on /run/netns and
//     /run/corvalod;
//   - loopback is up;
//   - /sys is a fresh sysfs that shows the new network namespace's devices, with the host's
//     cgroup hierarchies moved back under /sys/fs/cgroup, and a fresh bpffs on /sys/fs/bpf.
// /tmp and the rest of the file system are the host's, so TempDir works as usual.
//
// gtest assertions inside the body behave as usual and print from the child; a failed assertion,
// an uncaught exception or a crash makes the parent's test fail. GTEST_SKIP inside the body skips
// the parent's test.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace corvalod::testsupport {

// True when running as uid 0.
bool IsRoot();

// Skips the current test when not running as root. In a fixture's SetUp it keeps the test body
// from running; inside a test body use CORVALOD_REQUIRE_ROOT(), which also returns.
void RequireRoot();
#define CORVALOD_REQUIRE_ROOT()                                  \
  do {                                                           \
    if (!::corvalod::testsupport::IsRoot()) GTEST_SKIP() << "requires root"; \
  } while (0)

// How the isolated child ended.
struct IsolatedStatus {
  // The child's wait status as waitpid reported it, or -1 when no child could be made.
  int wait_status = -1;

  bool ok() const;
  bool skipped() const;
  // "exit status 1", "signal: killed", "isolation set-up failed", ...
  std::string Describe() const;
};

// Runs `body` isolated and returns how the child ended, without reporting anything to the
// calling test. Set-up failures inside the child are printed to standard error.
IsolatedStatus RunIsolatedStatus(const std::function<void()>& body);

// Runs `body` isolated; the calling test fails when the child reports a failure, and is skipped
// when the body skipped.
void RunIsolated(const std::function<void()>& body);

// Runs `body` in a forked child in the caller's own namespaces (no root needed), reported as
// RunIsolated reports: for a body that changes what the whole process lives with (a resource
// limit) or that a fault could crash.
void RunInChild(const std::function<void()>& body);

}  // namespace corvalod::testsupport
