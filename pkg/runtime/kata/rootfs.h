// The file-system side of a Kata sandbox: request EROFS mounts turned into read-only binds, the
// overlay root filesystem over a directory or an EROFS image with its writable layer inside the
// bundle, the root path of config.json pointed at it, and the clean-up of all of it.
//
// Removals never descend into a mount point, so a mount that could not be taken off never has
// its content deleted through it.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// The three mount operations every step uses; replaced only by tests, never while a handler works.
extern std::function<errord::Error(const std::string& target)> unmountKataPath;
extern std::function<errord::Error(const std::string& target)> detachKataPath;
extern std::function<errord::Error(const std::string& lower, const std::string& upper,
                                   const std::string& work, const std::string& target)>
    mountKataOverlay;

StartConfig cloneKataStartConfig(const StartConfig& config);

[[nodiscard]] errord::Result<kataRootfsKind> classifyKataRootfs(const std::string& path);

// Cleans any earlier root, then mounts the overlay at bundle/rootfs over `source` (a directory, or
// an EROFS image mounted at bundle/rootfs-lower) and points config.json's root at it.
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataRootfsWithMounter(
    const std::string& bundle, const std::string& source, int kind,
    const std::vector<Mount>& specMounts, bool readOnly, const common::EROFSImageMounter& mounter);

[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataDirectoryRootfs(
    const std::string& bundle, const std::string& lower, const std::vector<Mount>& specMounts,
    bool readOnly);
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataEROFSRootfsWithMounter(
    const std::string& bundle, const std::string& image, const std::vector<Mount>& specMounts,
    bool readOnly, const common::EROFSImageMounter& mounter);
[[nodiscard]] errord::Result<kataRootfsPlan> prepareKataOverlayRootfs(
    const std::string& bundle, const std::string& lower, const std::vector<Mount>& specMounts,
    bool readOnly);

[[nodiscard]] errord::Error rewriteKataRootPath(const std::string& bundle, bool readOnly);
[[nodiscard]] errord::Error unmountKataRootfs(const std::string& bundle);
[[nodiscard]] errord::Error cleanupKataRootfs(const std::string& bundle);

// Rewrites the EROFS request mounts of `config` in place into read-only binds: a directory source
// as it is, an image file mounted once under bundle/erofs-mounts/<index>/lower.
[[nodiscard]] errord::Result<CleanupFunc> prepareKataMountsWithMounter(
    const std::string& bundle, StartConfig& config, const common::EROFSImageMounter& mounter);

std::vector<std::string> kataReadOnlyBindOptions(const std::vector<std::string>& options);
[[nodiscard]] errord::Error mountKataEROFSAtWithMounter(const std::string& image,
                                                        const std::string& target,
                                                        const common::EROFSImageMounter& mounter);
[[nodiscard]] errord::Error cleanupKataMounts(const std::string& bundle);
[[nodiscard]] errord::Error unmountKataMount(const std::string& target);

// config.json as indented JSON, written beside the path and renamed over it.
[[nodiscard]] errord::Error writeKataSpec(const std::string& path, const Spec& spec);

}  // namespace corvalod::runtime::kata
