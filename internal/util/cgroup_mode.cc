/*
 * Reduces the file-system types of at most two paths to one layout. DetectCgroupLayout takes the
 * lookup as a function, so it can also be run on invented hosts; HostCgroupLayout passes
 * StatFsType and keeps the answer.
 */
#include "internal/util/cgroup_mode.h"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>

namespace corvalod::util {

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

errord::Result<int64_t> StatFsType(const std::string& path) {
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) {
    return errord::Unexpected(errord::Error::FromErrno(errno));
  }
  return static_cast<int64_t>(st.f_type);
}

CgroupLayout DetectCgroupLayout(const FsTypeFunc& fsType) {
  auto root = fsType(kCgroupMount);
  if (!root) return {};
  if (*root == CGROUP2_SUPER_MAGIC) return {.mode = Unified};
  const bool tmpfs = *root == TMPFS_MAGIC;
  auto unified = fsType(kCgroupHybridUnifiedMount);
  // An error on the second path is not passed on; it counts as no cgroup2 there and ends in
  // Legacy.
  if (unified && *unified == CGROUP2_SUPER_MAGIC) return {.mode = Hybrid, .mountIsTmpfs = tmpfs};
  return {.mode = Legacy, .mountIsTmpfs = tmpfs};
}

const CgroupLayout& HostCgroupLayout() {
  static const CgroupLayout layout = DetectCgroupLayout(StatFsType);
  return layout;
}

}  // namespace corvalod::util
