// How a sandbox's file systems reach its micro-VM: the storage plan, the sandbox's storage
// directory with its writable layer, the extra configuration's native writable mounts, and the
// file clone of checkpoints.
//
// Planning only reads the host (file status, link resolution, the EROFS superblock, injected
// files) and creates nothing, so a refused sandbox leaves no trace. Drives reach the guest as
// /dev/vda, vdb, ... in the order root image, writable layer, EROFS mounts; Start attaches them in
// exactly that order.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/firecrackerproto/records.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/drive.h"
#include "pkg/runtime/oci_spec.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::firecracker {

inline constexpr int firecrackerMaximumDriveCount = 24;
inline constexpr int64_t firecrackerMaxInjectedFile = 1 << 20;
inline constexpr int64_t firecrackerMaxInjectedTotal = 4 << 20;
inline constexpr uint32_t firecrackerEROFSMagic = 0xE0F5E1E2;
inline constexpr uint64_t firecrackerMinimumOverlay = 16 << 20;
inline constexpr size_t firecrackerMaxNativeWritableMounts = 16;
inline constexpr unsigned long ioctlFICLONE = 0x40049409;

// One directory virtiofsd serves: the host directory (absolute, links resolved) and where the
// guest finds it below the share's root ("rootfs", or "mounts/%04d").
struct firecrackerVirtioFSExport {
  std::string Source;
  std::string RelativePath;
  bool operator==(const firecrackerVirtioFSExport&) const = default;
};

struct firecrackerStoragePlan {
  firecrackerDrive rootDrive;  // all empty when the root is a virtio-fs export
  std::vector<firecrackerDrive> mountDrives;
  std::vector<firecrackerVirtioFSExport> virtioFSExports;
  firecrackerproto::ConfigureRequest configure;
};

// The plan of a sandbox from its generated specification, the virtio-fs switch and its start
// configuration.
[[nodiscard]] errord::Result<firecrackerStoragePlan> prepareFirecrackerStorage(
    const Spec* spec, bool virtio_fs_enabled, const StartConfig& config);

// The native writable mounts of the extra configuration (none for a blank text).
[[nodiscard]] errord::Result<std::vector<firecrackerproto::NativeWritableMountSpec>>
parseFirecrackerExtraConfig(std::string_view text);
[[nodiscard]] errord::Error validateFirecrackerNativeWritableMounts(
    const std::vector<firecrackerproto::NativeWritableMountSpec>& mounts,
    const std::vector<std::string>& existing_targets);
// One path equals the other or lies below it.
bool firecrackerMountTargetsOverlap(std::string_view a, std::string_view b);

// Cleaned targets, one mount per target (the last one kept).
[[nodiscard]] errord::Result<std::vector<Mount>> normalizeFirecrackerMounts(
    const std::vector<Mount>& mounts);
bool skipFirecrackerSystemMount(std::string_view type, std::string_view target);
[[nodiscard]] errord::Error validateFirecrackerReadOnlyBind(const std::string& target,
                                                            const std::string& type,
                                                            const std::string& source,
                                                            const std::vector<std::string>& options);
// The file a regular-file bind injects, and its size.
[[nodiscard]] errord::Result<std::pair<firecrackerproto::FileSpec, int64_t>>
firecrackerInjectedFile(const std::string& target, const std::string& type,
                        const std::string& source, const std::vector<std::string>& options);
[[nodiscard]] errord::Result<std::string> validateFirecrackerDirectory(const std::string& path);
[[nodiscard]] errord::Result<std::string> validateEROFSImage(const std::string& path);
[[nodiscard]] errord::Result<std::vector<std::string>> validateFirecrackerTmpfsOptions(
    const std::vector<std::string>& options);
[[nodiscard]] errord::Result<std::vector<std::string>> firecrackerVirtioFSMountOptions(
    const std::vector<std::string>& options);
std::vector<std::string> firecrackerMountOptions(const std::vector<std::string>& options);

// The sandbox's storage directory below the storage root, newly made (mode 0700).
[[nodiscard]] errord::Result<std::string> createFirecrackerStorageDirectory(
    const std::string& storage_root, const std::string& id);
// The sparse ext4 writable layer "overlay.ext4" in it; its absolute path.
[[nodiscard]] errord::Result<std::string> createFirecrackerOverlay(const std::string& storage_root,
                                                                   const std::string& id,
                                                                   uint64_t size);
// Removes the storage directory; never crosses into a mount below it.
[[nodiscard]] errord::Error cleanupFirecrackerOverlay(const std::string& storage_root,
                                                      const std::string& id);

// The clone step, FICLONE of `src_fd` into `dst_fd`: returns 0 or the errno.
int cloneFileIoctl(int dst_fd, int src_fd);
using CloneFileFunc = int (*)(int dst_fd, int src_fd);

// Creates `dst` (exclusively, 0600) as a reflink of `src` made by `clone`, or as a copy where the
// file system cannot clone.
[[nodiscard]] errord::Error cloneFileOpts(const std::string& src, const std::string& dst,
                                          CloneFileFunc clone = cloneFileIoctl);
bool isReflinkUnsupported(const errord::Error& err);

}  // namespace corvalod::runtime::firecracker
