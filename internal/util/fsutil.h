// File-system helpers of the registry: whole-file reads with Go-like error texts, and a recursive
// removal that never crosses into another mount.
//
// Bundle and recycle directories can hold mounts that a crash left behind (root filesystems,
// bind-mounted volumes). A plain recursive removal would walk through such a mount and delete the
// files of whatever is mounted there, so the removal here stays on the directory's own file system
// and reports every mount it finds instead of emptying it.
#pragma once

#include <string>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// Wrapped by the error for a directory that is left in place because something is mounted on it.
inline constexpr errord::Sentinel ErrStillMounted{"still mounted"};

// Tells whether `path` exists (without following a final symbolic link). Only a missing entry
// (ENOENT, ENOTDIR) gives false; any other failure to examine it counts as present.
bool PathExists(const std::string& path);

// Removes `path` and everything below it, like Go's os.RemoveAll, except that it never descends
// into a mount point: neither a directory on another device nor a bind mount of the same device
// (as /proc/self/mountinfo lists them). Such a directory is left in place together with its
// parents, and the result is an error naming each mount ("... is a mount point"); the other
// entries are still removed. A missing `path` is success. Failures to remove an entry carry its
// errno (ENOTEMPTY for a directory that filled up meanwhile).
[[nodiscard]] errord::Error RemoveAllOneFilesystem(const std::string& path);

// Removes every entry in `dir` with RemoveAllOneFilesystem; `dir` itself stays.
[[nodiscard]] errord::Error RemoveContentsOneFilesystem(const std::string& dir);

}  // namespace corvalod::util
