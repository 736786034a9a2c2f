// The number of CPUs the daemon may use, and the interface pool's idle-cache size it bounds.
//
// The count is read from the daemon's own cgroup: its CPU quota when one is set, else its cpuset.
// Detection runs once per process; its result, success or failure, is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/util/cgroup_mode.h"
#include "pkg/errord/errord.h"

namespace corvalod::networkmanager {

using util::CgroupMode;

// Reads a whole file; an error keeps the errno (ENOENT for a missing file).
using FileReader = std::function<errord::Result<std::string>(const std::string& path)>;

// The layout as the count reads it: the v1 files are read at the fixed paths
// /sys/fs/cgroup/<controller>/..., which only a tmpfs at /sys/fs/cgroup holds, so a legacy or
// hybrid layout without one counts as unavailable.
CgroupMode cpuCgroupMode(const util::CgroupLayout& layout);

// The smaller of `configured` and twice the CPU count; `configured` unchanged when the count
// cannot be detected.
int calcluteCacheSize(int configured);

// The CPU count, detected at the first call (from the host's cgroup mode and files) and then
// returned as kept.
[[nodiscard]] errord::Result<int> getLocalCpuNum();

[[nodiscard]] errord::Result<int> detectLocalCpuNum(CgroupMode mode, const FileReader& read);
// quota / period rounded up.
[[nodiscard]] errord::Result<int> cpuCountFromQuota(int64_t quota, int64_t period);
// The first cpuset file of the mode that reads and parses.
[[nodiscard]] errord::Result<int> getCpuCountFromCpuset(CgroupMode mode, const FileReader& read);
// The number of CPUs a cpuset list names ("0-3,8" gives 5); a CPU listed twice counts twice.
[[nodiscard]] errord::Result<int> parseCPUSet(std::string_view text);

}  // namespace corvalod::networkmanager
