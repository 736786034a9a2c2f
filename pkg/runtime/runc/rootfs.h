// The file-system side of a runc sandbox: request EROFS mounts turned into read-only binds, the
// overlay root filesystem over a directory or an EROFS image with its writable layer in the
// filestore, the final config.json, and the clean-up of all of it.
//
// Only the disk holds state. A directory is removed only once every unmount under it succeeded,
// and never by descending into a mount point, so a mount that could not be removed never has its
// content deleted through it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/util/garbage.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/internal/common/erofs_mounter.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::runc {

inline constexpr char kRootfsDir[] = "rootfs";
inline constexpr char kRootfsLowerDir[] = "runc-rootfs-lower";
inline constexpr char kErofsMountsDir[] = "runc-erofs-mounts";

using CleanupFunc = std::function<errord::Error()>;
using UnmountFunc = std::function<errord::Error(const std::string& target)>;
// mount(2) of an overlay at `target` with `data` as its options.
using OverlayMountFunc =
    std::function<errord::Error(const std::string& target, const std::string& data)>;

// Up to four plain unmounts of `target`, peeling a stack of mounts off one by one; not mounted
// (EINVAL) or missing (ENOENT) ends with success, EBUSY falls back to a lazy detach. When four
// attempts did not reach the end, a target that is no longer a mount point is still success;
// otherwise "unmount %s exceeded retry limit".
[[nodiscard]] errord::Error systemUnmountRuncPath(const std::string& target);
[[nodiscard]] errord::Error systemMountRuncOverlay(const std::string& target,
                                                   const std::string& data);

// The unmount every clean-up here uses and the overlay mount, the system ones above unless a test
// hands in its own, and where the clean-ups put the trees they take away.
struct runcMountOps {
  UnmountFunc unmount = systemUnmountRuncPath;
  OverlayMountFunc mountOverlay = systemMountRuncOverlay;
  // A writable layer can hold a tree as large as the sandbox cared to make: with a bin, every
  // tree a clean-up takes goes into it (common::DiscardTreeNoMounts) and its removal waits for
  // nobody; without one it is removed in place.
  std::shared_ptr<util::GarbageBin> garbage;
};

// A copy whose resources and mounts are copies of their own.
StartConfig cloneRuncStartConfig(const StartConfig& config);

// Rewrites the EROFS request mounts of `config` in place into read-only binds: a directory
// source as it is, an image file mounted once under bundle/runc-erofs-mounts/<index>/lower.
// The returned clean-up unmounts them and removes runc-erofs-mounts.
[[nodiscard]] errord::Result<CleanupFunc> prepareRuncMounts(
    const std::string& bundle, StartConfig& config, const common::EROFSImageMounter& mounter,
    const runcMountOps& ops = {});

// Mounts the overlay root at bundle/rootfs (lower: the root path, or its EROFS image mounted at
// bundle/runc-rootfs-lower; upper and work in storageRoot/<id>), sets the root path to "rootfs"
// and writes config.json. The returned clean-up undoes it with the writable layer.
[[nodiscard]] errord::Result<CleanupFunc> prepareRuncRootfs(
    const std::string& id, const std::string& bundle, const std::string& storageRoot, Spec& spec,
    const common::EROFSImageMounter& mounter, const runcMountOps& ops = {});

[[nodiscard]] errord::Error cleanupRuncRootfs(const std::string& bundle,
                                             const runcMountOps& ops = {});
[[nodiscard]] errord::Error cleanupRuncMounts(const std::string& bundle,
                                             const runcMountOps& ops = {});
[[nodiscard]] errord::Error cleanupRuncStorage(const std::string& storageRoot,
                                               const std::string& id,
                                               const runcMountOps& ops = {});
// All three, one after the other: the root filesystem, the request mounts, and then the writable
// layer, which stays while the overlay that writes to it could not be unmounted (removing the
// upper directory of a live overlay is never right, and the overlay's hold on every directory in
// it makes the removal's cost grow with the square of the tree's depth).
[[nodiscard]] errord::Error cleanupRuncHostState(const std::string& bundle,
                                                 const std::string& storageRoot,
                                                 const std::string& id,
                                                 const runcMountOps& ops = {});

// The options minus bind, rbind, rw, loop and fstype=..., with "ro" added when missing and
// "rbind" last.
std::vector<std::string> runcReadOnlyBindOptions(const std::vector<std::string>& options);
[[nodiscard]] errord::Error mountRuncEROFS(const std::string& image, const std::string& target,
                                           const common::EROFSImageMounter& mounter);
// Backslash, comma and colon each get a backslash before them.
std::string escapeOverlayPath(const std::string& path);
// Replaces bundle/config.json atomically, without syncing it.
[[nodiscard]] errord::Error writeRuncSpec(const std::string& bundle, const Spec& spec);

}  // namespace corvalod::runtime::runc
