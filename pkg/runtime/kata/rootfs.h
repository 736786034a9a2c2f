// The file-system side of a Kata sandbox: request EROFS mounts turned into read-only binds, the
// overlay root filesystem over a directory or an EROFS image with its writable layer inside the
// bundle, the root path of config.json pointed at it, and the clean-up of all of it.
//
// Removals never descend into a mount point, so a mount that could not be taken off never has
// its content deleted through it.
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

namespace corvalod::runtime::kata {

inline constexpr char kKataRootfsDir[] = "rootfs";
inline constexpr char kKataRootfsUpperDir[] = "rootfs-upper";
inline constexpr char kKataRootfsWorkDir[] = "rootfs-work";
inline constexpr char kKataRootfsLowerDir[] = "rootfs-lower";
inline constexpr char kKataErofsMountsDir[] = "erofs-mounts";
inline constexpr int kKataRootfsUnmountAttempts = 16;

enum kataRootfsKind : int { kataRootfsDirectory = 0, kataRootfsEROFS = 1 };

// A mount record of the task's Create.
struct TaskMount {
  std::string type;
  std::string source;
  std::string target;
  std::vector<std::string> options;
  bool operator==(const TaskMount&) const = default;
};

using CleanupFunc = std::function<errord::Error()>;

struct kataRootfsPlan {
  std::vector<TaskMount> mounts;
  CleanupFunc cleanup;
};

// umount2(2) of `target`, plain and lazy, and mount(2) of an overlay at `target`.
[[nodiscard]] errord::Error unmountKataPath(const std::string& target);
[[nodiscard]] errord::Error detachKataPath(const std::string& target);
[[nodiscard]] errord::Error mountKataOverlay(const std::string& lower, const std::string& upper,
                                             const std::string& work, const std::string& target);

// The three mount operations every step below uses, the system calls above unless a test hands
// in its own, and where the steps put the trees they take away.
struct kataMountOps {
  std::function<errord::Error(const std::string& target)> unmount = unmountKataPath;
  std::function<errord::Error(const std::string& target)> detach = detachKataPath;
  std::function<errord::Error(const std::string& lower, const std::string& upper,
                              const std::string& work, const std::string& target)>
      mountOverlay = mountKataOverlay;
  // The guest fills the upper folder through virtio-fs as far as it cares to: with a bin, the
  // trees a clean-up takes go into it (common::DiscardTreeNoMounts) and nobody waits for their
  // removal; without one they are removed in place.
  std::shared_ptr<util::GarbageBin> garbage;
};

StartConfig cloneKataStartConfig(const StartConfig& config);

[[nodiscard]] errord::Result<kataRootfsKind> classifyKataRootfs(const std::string& path);

// Cleans any earlier root, then mounts the overlay at bundle/rootfs over `source` (a directory, or
// an EROFS image mounted at bundle/rootfs-lower) and points config.json's root at it.
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataRootfsWithMounter(
    const std::string& bundle, const std::string& source, int kind,
    const std::vector<Mount>& specMounts, bool readOnly, const common::EROFSImageMounter& mounter,
    const kataMountOps& ops = {});

[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataDirectoryRootfs(
    const std::string& bundle, const std::string& lower, const std::vector<Mount>& specMounts,
    bool readOnly, const kataMountOps& ops = {});
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataEROFSRootfsWithMounter(
    const std::string& bundle, const std::string& image, const std::vector<Mount>& specMounts,
    bool readOnly, const common::EROFSImageMounter& mounter, const kataMountOps& ops = {});
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataOverlayRootfs(
    const std::string& bundle, const std::string& lower, const std::vector<Mount>& specMounts,
    bool readOnly, const kataMountOps& ops = {});

[[nodiscard]] errord::Error rewriteKataRootPath(const std::string& bundle, bool readOnly);
[[nodiscard]] errord::Error unmountKataRootfs(const std::string& bundle,
                                             const kataMountOps& ops = {});
[[nodiscard]] errord::Error cleanupKataRootfs(const std::string& bundle,
                                             const kataMountOps& ops = {});

// Rewrites the EROFS request mounts of `config` in place into read-only binds: a directory source
// as it is, an image file mounted once under bundle/erofs-mounts/<index>/lower.
[[nodiscard]] errord::Result<CleanupFunc> prepareKataMountsWithMounter(
    const std::string& bundle, StartConfig& config, const common::EROFSImageMounter& mounter,
    const kataMountOps& ops = {});

std::vector<std::string> kataReadOnlyBindOptions(const std::vector<std::string>& options);
[[nodiscard]] errord::Error mountKataEROFSAtWithMounter(const std::string& image,
                                                        const std::string& target,
                                                        const common::EROFSImageMounter& mounter);
[[nodiscard]] errord::Error cleanupKataMounts(const std::string& bundle,
                                             const kataMountOps& ops = {});
[[nodiscard]] errord::Error unmountKataMount(const std::string& target,
                                            const kataMountOps& ops = {});

// config.json as indented JSON, written beside the path and renamed over it.
[[nodiscard]] errord::Error writeKataSpec(const std::string& path, const Spec& spec);

}  // namespace corvalod::runtime::kata
