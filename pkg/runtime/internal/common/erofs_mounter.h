// Mounting read-only EROFS image files through loop devices.
#pragma once

#include <functional>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/loopdevice/loopdevice.h"

namespace corvalod::runtime::common {

// Mounts the EROFS image file `source` read-only at the existing directory `target`. On success
// the caller holds no loop-device handle: unmounting `target` (plainly or lazily) is all it takes
// to free the loop device. On failure nothing stays mounted and the loop device is unbound.
using EROFSImageMounter =
    std::function<errord::Error(const std::string& source, const std::string& target)>;

// A mounter on a loop-device manager for `device_dir` (/dev when empty); the manager's refusal of
// the directory is returned unchanged.
[[nodiscard]] errord::Result<EROFSImageMounter> NewEROFSImageMounter(const std::string& device_dir);

// The mounter's work, on a given manager.
[[nodiscard]] errord::Error mountReadOnlyEROFSImageWithManager(const loopdevice::Manager& manager,
                                                               const std::string& source,
                                                               const std::string& target);

}  // namespace corvalod::runtime::common
