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

uint64_t cpuWeightFromShares(uint64_t shares) {
  // Below 2 the formula would wrap around to a huge weight the kernel refuses.
  shares = std::clamp<uint64_t>(shares, 2, 262144);
  return 1 + ((shares - 2) * 9999) / 262142;
}

}  // namespace corvalod::cgroupmanager
