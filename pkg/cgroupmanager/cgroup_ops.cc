/*
 * Chooses the cgroup implementation for a detected host layout and does two pure calculations: a
 * lease's own figures from raw counters and a baseline, and a v2 CPU weight from v1 shares.
 */
#include "pkg/cgroupmanager/cgroup_ops.h"

#include <algorithm>

namespace corvalod::cgroupmanager {

errord::Result<std::unique_ptr<cgroupOps>> newCgroupOps(CgroupMode mode) {
  switch (mode) {
    case Unavailable:
      return errord::Unexpected(errord::Error::New("cgroup filesystem is unavailable"));
    case Legacy:
    case Hybrid:
      return std::unique_ptr<cgroupOps>(std::make_unique<cgroupV1>(mode));
    case Unified:
      return std::unique_ptr<cgroupOps>(std::make_unique<cgroupV2>(util::kCgroupMount));
  }
  return errord::Unexpected(errord::Errorf("unsupported cgroup mode %d", static_cast<int>(mode)));
}

Stats applyBaseline(const Stats& raw, const CounterBaseline& baseline) {
  // With a base of 100, a reading of 150 gives 50, while 30 stays 30; subtracting there would wrap
  // the unsigned value.
  auto since = [](uint64_t value, uint64_t base) { return value >= base ? value - base : value; };
  Stats s = raw;
  s.CPUUsageNanos = since(raw.CPUUsageNanos, baseline.cpuUsageNanos);
  s.CPUUserNanos = since(raw.CPUUserNanos, baseline.cpuUserNanos);
  s.CPUKernelNanos = since(raw.CPUKernelNanos, baseline.cpuKernelNanos);
  if (baseline.memoryPeakBytes != 0 && raw.MemoryMaxUsageBytes <= baseline.memoryPeakBytes) {
    s.MemoryMaxUsageBytes = raw.MemoryUsageBytes;
  }
  return s;
}

uint64_t cpuWeightFromShares(uint64_t shares) {
  // Below 2 the formula would wrap around to a huge weight the kernel refuses.
  shares = std::clamp<uint64_t>(shares, 2, 262144);
  // 1024 shares give 1 + (1022 * 9999) / 262142 = 1 + 38 = 39; dividing first would yield 0 for
  // nearly the whole range.
  return 1 + ((shares - 2) * 9999) / 262142;
}

}  // namespace corvalod::cgroupmanager
