// What the end-to-end tests need to run the daemon binary with the fake Firecracker VMM: a
// private /dev with a "kvm" the handler accepts, and the daemon's configuration for it.
#pragma once

#include <string>

#include "test/support/temp_dir.h"

namespace corvalod::testsupport {

// Inside an isolated test body: /dev becomes a tmpfs with binds of the host's null, zero,
// urandom and net/tun, and a "kvm" that binds null. Fails the calling test on error (check
// HasFatalFailure afterwards).
void PrivateDevWithKvm(const TempDir& dir);

struct FirecrackerDaemonSettings {
  std::string firecracker;  // the VMM binary
  std::string virtiofsd;    // the virtiofsd binary
  std::string cgroupRoot;   // the pool's root, e.g. "/corvalod-fc-e2e-1"
  bool virtiofs = true;
  std::string firecracker_lines;  // further lines of [plugin.runtime.firecracker]
  std::string extra;              // further TOML tables, appended as given
};

// The daemon configuration for Firecracker sandboxes below `dir`: both pools, a filestore, the
// kernel and initrd files "vmlinux" and "initrd.img" in `dir` (which it writes).
std::string FirecrackerDaemonConfig(const TempDir& dir, const FirecrackerDaemonSettings& settings);

}  // namespace corvalod::testsupport
