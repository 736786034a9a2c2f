// File-system helpers the container runtimes share while they build and remove root filesystems:
// removal that never crosses into a mount, the overlay's path escaping and the options of a
// read-only bind.
#pragma once

#include <string>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::util {
class GarbageBin;
}

namespace corvalod::runtime::common {

// Whether `path` is the root of a mount; a path that cannot be inspected (or an old kernel that
// cannot tell) counts as not.
bool IsMountPoint(const std::string& path);

// Wrapped by the error for a mount point met by RemoveTreeNoMounts.
inline constexpr errord::Sentinel ErrMountedThere{"a file system is mounted there"};

// Removes `path` with its content through util::RemoveTree, ending at the first entry that cannot
// be removed; a mount point met there ends it with "remove %s: a file system is mounted there".
// A missing path is success.
[[nodiscard]] errord::Error RemoveTreeNoMounts(const std::string& path);

// Takes a tree a sandbox may have filled off `path` without waiting for its removal: moved into
// `bin` (util::GarbageBin::Discard), or removed in place as RemoveTreeNoMounts does where the bin
// cannot take it (a tree that holds a mount included, which reports the same error). A null `bin`
// removes it in place.
[[nodiscard]] errord::Error DiscardTreeNoMounts(util::GarbageBin* bin, const std::string& path);

// Backslash, comma and colon each get a backslash before them (overlay mount data).
std::string EscapeOverlayPath(const std::string& path);

// The options minus bind, rbind, rw, loop and fstype=..., with "ro" added when missing and
// "rbind" last.
std::vector<std::string> ReadOnlyBindOptions(const std::vector<std::string>& options);

}  // namespace corvalod::runtime::common
