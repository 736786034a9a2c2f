// The one cgroup that every lazy-image daemon runs in, so that their memory is bounded as a whole,
// apart from the daemon's own cgroup and the sandboxes'.
//
// On cgroup v2 the launcher of a daemon is created directly inside the cgroup (clone3 with
// CLONE_INTO_CGROUP on a descriptor of its directory), so the daemon it leaves behind is inside
// from its first instruction. On cgroup v1 only the memory hierarchy is used, and the daemon's
// process ID is written to "cgroup.procs" once it runs.
//
// A null controller stands for running without a cgroup: callers hold a
// std::shared_ptr<Controller> and skip the calls when it is empty. After construction the
// controller is only read, so daemons starting on several threads share it without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/util/process.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"

namespace corvalod::imagemanager::imgcgroup {

inline constexpr const char* kCgroupLeaf = "brisvelfs";

// Where the cgroup file systems are; tests point them at trees of their own.
struct Locations {
  std::string V2Root = "/sys/fs/cgroup";         // the unified hierarchy
  std::string V1Root = "/sys/fs/cgroup/memory";  // the v1 memory hierarchy
};

// 2 when V2Root holds "cgroup.controllers" (even if V1Root exists too), 1 when V1Root is a
// directory, else 0.
int detectCgroupVersion(const Locations& where = {});

class Controller {
 public:
  ~Controller() = default;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  int cgroupVersion() const { return cgroupVersion_; }
  const std::string& cgroupDir() const { return cgroupDir_; }
  // On v2 the open descriptor of the directory; -1 otherwise or once closed.
  int cgroupFD() const { return cgroupFD_.Get(); }

  // On v2 with an open descriptor, makes `cmd` start inside the cgroup; otherwise leaves it alone.
  void Apply(util::Command& cmd) const;
  // On v1 writes `pid` to "cgroup.procs" (the write's error unwrapped); on v2 does nothing.
  [[nodiscard]] errord::Error AddPID(int pid) const;
  // Closes the descriptor once; later calls do nothing.
  [[nodiscard]] errord::Error Close();

 private:
  friend std::shared_ptr<Controller> NewController(int64_t memoryLimitBytes, const Locations& where);
  Controller(int version, std::string dir) : cgroupVersion_(version), cgroupDir_(std::move(dir)) {}
  errord::Error initV1(int64_t memoryLimitBytes);
  errord::Error initV2(int64_t memoryLimitBytes);

  const int cgroupVersion_;
  const std::string cgroupDir_;
  util::UniqueFd cgroupFD_;
};

// Detects the version, creates the "brisvelfs" cgroup, sets the memory limit when it is positive
// and, on v2, opens the directory. Null (with a warning logged) when no version is found or the
// set-up fails; the directory and any limit already written then stay.
std::shared_ptr<Controller> NewController(int64_t memoryLimitBytes, const Locations& where = {});

// Whether a controller is present.
inline bool Enabled(const std::shared_ptr<Controller>& c) { return c != nullptr; }

}  // namespace corvalod::imagemanager::imgcgroup
