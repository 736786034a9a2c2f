// Mount points inside a sandbox's root filesystem.
//
// A root filesystem may come from an image, so it may hold symbolic links that point anywhere,
// such as /data -> /etc. Every path below is resolved inside the root: a link met on the way is
// followed as if the root were "/", ".." never climbs above it, and nothing outside the root is
// ever created or changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/runtime/oci_spec.h"

namespace corvalod::runtime {

// Creates, inside `root`, the directory or file on which each mount will be placed: an empty
// regular file (an existing one keeps its content) for a bind mount of a regular file, otherwise
// a directory with its missing parents. Mounts without a target (empty or relative destination,
// "/" itself) are skipped. The first failure ends the call.
[[nodiscard]] errord::Error CreateRootfsMountTargets(const std::string& root,
                                                     const std::vector<Mount>& mounts);

// Whether every mount target of `spec` already exists inside its root filesystem (root.path,
// relative to `bundlePath` when relative) with the right kind and no symbolic link on its path.
// Errors only when the root is missing or no directory, or when a path cannot be inspected.
[[nodiscard]] errord::Result<bool> RootfsMountTargetsReady(const std::string& bundlePath,
                                                           const Spec& spec);

// The target of `destination` relative to the root ("a/b" for "/a/b"), or nullopt when the
// destination has none.
std::optional<std::string> PlaceholderMountTarget(std::string_view destination);

// A bind mount whose source names an existing regular file (following symbolic links).
bool MountSourceIsRegularFile(const Mount& mount);

}  // namespace corvalod::runtime
