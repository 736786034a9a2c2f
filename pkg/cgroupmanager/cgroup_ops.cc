#include "pkg/cgroupmanager/cgroup_ops.h"

#include <sys/statfs.h>

#include <algorithm>
#include <mutex>

namespace corvalod::cgroupmanager {

namespace {

constexpr long kCgroup2SuperMagic = 0x63677270;
constexpr const char* kCgroupMount = "/sys/fs/cgroup";

CgroupMode detectOnce() {
  struct statfs st {};
  if (statfs(kCgroupMount, &st) != 0) return Unavailable;
  if (static_cast<long>(st.f_type) == kCgroup2SuperMagic) return Unified;
  struct statfs un {};
  if (statfs("/sys/fs/cgroup/unified", &un) == 0 &&
      static_cast<long>(un.f_type) == kCgroup2SuperMagic) {
    return Hybrid;
  }
  return Legacy;
}

}  // namespace

std::function<CgroupMode()> detectCgroupMode = [] {
  static std::once_flag once;
  static CgroupMode mode = Unavailable;
  std::call_once(once, [] { mode = detectOnce(); });
  return mode;
};

std::string_view CgroupModeName(CgroupMode mode) {
  switch (mode) {
    case Unavailable:
      return "unavailable";
    case Legacy:
      return "legacy";
    case Hybrid:
      return "hybrid";
    case Unified:
      return "unified";
  }
  return "unknown";
}

errord::Result<std::unique_ptr<cgroupOps>> newCgroupOps() {
  const CgroupMode mode = detectCgroupMode();
  switch (mode) {
    case Unavailable:
      return errord::Unexpected(errord::Error::New("cgroup filesystem is unavailable"));
    case Legacy:
    case Hybrid:
      return std::unique_ptr<cgroupOps>(std::make_unique<cgroupV1>(mode));
    case Unified:
      return std::unique_ptr<cgroupOps>(std::make_unique<cgroupV2>(kCgroupMount));
  }
  return errord::Unexpected(errord::Errorf("unsupported cgroup mode %d", static_cast<int>(mode)));
}

uint64_t cpuWeightFromShares(uint64_t shares) {
  // Below 2 the formula would wrap around to a huge weight the kernel refuses.
  shares = std::clamp<uint64_t>(shares, 2, 262144);
  return 1 + ((shares - 2) * 9999) / 262142;
}

}  // namespace corvalod::cgroupmanager
