// The host's cgroup layout, told by the file systems mounted at /sys/fs/cgroup and
// /sys/fs/cgroup/unified. Every package that branches on the layout asks here, so they all see
// the same host.
//
//   unified   cgroup2 at /sys/fs/cgroup
//   hybrid    anything else there, and cgroup2 at /sys/fs/cgroup/unified (systemd's hybrid set-up)
//   legacy    anything else there, and no cgroup2 at /sys/fs/cgroup/unified
//   unavailable  /sys/fs/cgroup cannot be examined at all
//
// "Anything else" is usually the tmpfs that holds one v1 hierarchy per controller; it is also
// sysfs's own directory when nothing is mounted there, or a single v1 hierarchy mounted on it.
// Those still count as legacy (the v1 hierarchies may be mounted elsewhere and found through
// mountinfo); a caller that reads the fixed paths /sys/fs/cgroup/<controller>/... checks
// `mountIsTmpfs` as well.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// Numbered as the cgroup pool's log line and its operations' mode() print it.
enum CgroupMode : int {
  Unavailable = 0,
  Legacy = 1,
  Hybrid = 2,
  Unified = 3,
};

// "unavailable", "legacy", "hybrid", "unified"; "unknown" for any other number.
std::string_view CgroupModeName(CgroupMode mode);

inline constexpr char kCgroupMount[] = "/sys/fs/cgroup";
inline constexpr char kCgroupHybridUnifiedMount[] = "/sys/fs/cgroup/unified";

struct CgroupLayout {
  CgroupMode mode = Unavailable;
  // /sys/fs/cgroup is a tmpfs, the place where the v1 hierarchies of a legacy or hybrid host sit
  // at /sys/fs/cgroup/<controller>. False on a unified host.
  bool mountIsTmpfs = false;

  bool operator==(const CgroupLayout&) const = default;
};

// The file-system type (statfs's f_type) of a path; an error keeps the errno.
using FsTypeFunc = std::function<errord::Result<int64_t>(const std::string& path)>;

// statfs(2) of `path`.
[[nodiscard]] errord::Result<int64_t> StatFsType(const std::string& path);

// The layout that `fsType` reports for /sys/fs/cgroup and /sys/fs/cgroup/unified.
CgroupLayout DetectCgroupLayout(const FsTypeFunc& fsType);

// This host's layout, examined with statfs(2) at the first call and then kept for the process.
const CgroupLayout& HostCgroupLayout();

}  // namespace corvalod::util
