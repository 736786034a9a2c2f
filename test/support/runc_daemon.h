// What the end-to-end tests need to run the daemon binary with real runc: the daemon's
// configuration for it, and the clean-up of what a failed test leaves running.
#pragma once

#include <string>
#include <utility>

#include "test/support/temp_dir.h"

namespace corvalod::testsupport {

struct RuncDaemonSettings {
  std::string shim;        // the runc shim binary
  std::string ipRange;     // the interface pool's range, e.g. "10.214.0.1/22"
  std::string cgroupRoot;  // the pool's root, e.g. "/corvalod-image-e2e-1"
  int maxInstances = 2;
  std::string networkLines;  // further lines of [plugin.network]
  std::string extra;         // further TOML tables, appended as given
};

// The daemon configuration for runc sandboxes below `dir`: both pools (one cgroup and one
// interface kept ready), a filestore and runc's state root.
std::string RuncDaemonConfig(const TempDir& dir, const RuncDaemonSettings& settings);

// When it goes, whatever a failed test left running below `dir` is killed: the processes whose
// command line names the directory (the daemon's shims, the lazy-image daemons), then those in
// the cgroups of `cgroupRoot`; then those cgroups are removed, and the lazy-image daemons'
// "brisvelfs" cgroup when nothing is left in it. Declare it after the TempDir and before the
// daemon.
class LeftoverGuard {
 public:
  LeftoverGuard(const TempDir& dir, std::string cgroupRoot) : dir_(dir), cgroupRoot_(std::move(cgroupRoot)) {}
  ~LeftoverGuard();
  LeftoverGuard(const LeftoverGuard&) = delete;
  LeftoverGuard& operator=(const LeftoverGuard&) = delete;

 private:
  const TempDir& dir_;
  std::string cgroupRoot_;
};

// Whether `pid` names a live process (a zombie has no executable link).
bool ProcessAlive(const std::string& pid);

}  // namespace corvalod::testsupport
