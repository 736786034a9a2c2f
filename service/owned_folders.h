// The folders the daemon alone owns, and the check that keeps a request from handing one of them
// to a sandbox.
//
// Every sandbox's bundle (its "config.json" with the environment the client gave it), writable
// layer and image mounts, the daemon's state and records, runc's container state and the maps
// that enforce every sandbox's access control and NAT live in these folders. A host path that a
// request gives a sandbox (a local root filesystem, a mount source, an output file, a checkpoint
// to restore) may be any other path on the host, but never one of them, nor one inside them, nor
// one that holds them ("/" holds them all). Paths are compared as the kernel reaches them: the
// symbolic links of the request path's existing part, and of the folders themselves, resolved.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "pkg/errord/errord.h"

namespace corvalod::server {

// The daemon's run-time folder: the default API socket, runc's default state root and
// Firecracker's per-VM socket folders.
inline constexpr const char* kRunTimeFolder = "/run/corvalod";
// Where the eBPF users pin their maps (NAT, access control), each in a folder of its own.
inline constexpr const char* kBpfPinFolder = "/sys/fs/bpf/corvalod";

struct ownedFolder {
  std::string name;  // as the configuration calls it ("rootDir"), or what it is
  std::string path;  // as configured
  std::string real;  // as the kernel reaches it, set by resolveOwnedFolders
};

// The folders of `cfg` the daemon alone owns: rootDir, storeDir, filestore_dir, the image root
// (with the lazy-image daemons' folders in it), runc's state root when one is configured, the
// run-time folder, the eBPF pin folder, runsc's log folder and the cgroup pool's root in each
// cgroup hierarchy (unless cgroups are disabled). Settings left empty name none.
std::vector<ownedFolder> ownedFoldersOf(const config::Config& cfg);

// `path` as the kernel reaches it now: its longest existing prefix with every symbolic link
// resolved, the rest appended as it stands, cleaned lexically. A relative path is taken from the
// working directory.
std::string realPathOfExistingPrefix(const std::string& path);

// `folders` with each one's `real` path resolved now: once for all the paths of a request, and
// again for the next request, so that a link made after start-up still counts.
std::vector<ownedFolder> resolveOwnedFolders(std::vector<ownedFolder> folders);

// Refuses `path` (what the request calls `field`, e.g. "mount 0 source") when it is, lies inside
// or contains one of `folders` (resolved by resolveOwnedFolders), naming that folder: e.g. `rootfs path "/" contains rootDir
// "/var/lib/corvalod", a folder the daemon alone owns`.
[[nodiscard]] errord::Error checkNotOwnedFolder(std::string_view field, const std::string& path,
                                                const std::vector<ownedFolder>& folders);

}  // namespace corvalod::server
