/*
 * Holds the mount-aware parts of root filesystem handling: a statx probe for mount roots, two
 * removals that give util the same options so that a mount ends them with ErrMountedThere, and two
 * helpers that shape mount options.
 */
#include "pkg/runtime/internal/common/mount_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/util/fsutil.h"
#include "internal/util/garbage.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace corvalod::runtime::common {

namespace {

using errord::Error;

// Whether `st` says it is the root of a mount; unknown (an old kernel) counts as not.
bool IsMountRoot(const struct statx& st) {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

bool IsMountPoint(const std::string& path) {
  struct statx st {};
  // Links are followed, so a link is judged by its target, and AT_NO_AUTOMOUNT keeps the probe
  // itself from triggering a mount.
  if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return false;
  return IsMountRoot(st);
}

Error RemoveTreeNoMounts(const std::string& path) {
  return util::RemoveTree(path, {.stopAtFirstError = true, .mounted = &ErrMountedThere});
}

Error DiscardTreeNoMounts(util::GarbageBin* bin, const std::string& path) {
  return util::DiscardTree(bin, path, {.stopAtFirstError = true, .mounted = &ErrMountedThere});
}

std::string EscapeOverlayPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // The path "/a:b,c" becomes "/a\:b\,c"; unescaped, the overlay would split it at those
    // characters.
    if (c == '\\' || c == ',' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> ReadOnlyBindOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  bool ro = false;
  for (const auto& o : options) {
    // For example rbind, rw, nosuid gives nosuid, ro, rbind; an "ro" already present keeps its
    // place.
    if (o == "bind" || o == "rbind" || o == "rw" || o == "loop" || o.starts_with("fstype=")) {
      continue;
    }
    if (o == "ro") ro = true;
    out.push_back(o);
  }
  if (!ro) out.push_back("ro");
  out.push_back("rbind");
  return out;
}

}  // namespace corvalod::runtime::common
