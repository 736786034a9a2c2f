/*
 * Binds an image file to a loop device, mounts that device as read-only EROFS and then gives up
 * the handle, so that the mount alone keeps the device bound. The factory builds the loop-device
 * manager once and returns a closure holding its own copy, which does this work on each call. A
 * failed mount is followed by a detach and a failed release by an unmount, with the second error
 * joined to the first.
 */
#include "pkg/runtime/internal/common/erofs_mounter.h"

#include <sys/mount.h>

#include <cerrno>

namespace corvalod::runtime::common {

using errord::Error;
using errord::Errorf;

errord::Result<EROFSImageMounter> NewEROFSImageMounter(const std::string& device_dir) {
  auto manager = loopdevice::New(device_dir.empty() ? "/dev" : device_dir);
  if (!manager) return errord::Unexpected(manager.error());
  return EROFSImageMounter(
      [manager = *manager](const std::string& source, const std::string& target) {
        return mountReadOnlyEROFSImageWithManager(manager, source, target);
      });
}

Error mountReadOnlyEROFSImageWithManager(const loopdevice::Manager& manager,
                                         const std::string& source, const std::string& target) {
  auto device = manager.AttachReadOnly(source);
  if (!device) return device.error();
  const std::string device_path = (*device)->Path();

  if (::mount(device_path.c_str(), target.c_str(), "erofs", MS_RDONLY, nullptr) != 0) {
    // Read before the detach, whose own system calls may overwrite errno.
    Error mount_err = Error::FromErrno(errno);
    Error detach_err = (*device)->Detach();
    return errord::Join(
        Errorf("mount EROFS loop %s at %s: %w", device_path, target, mount_err), detach_err);
  }
  // From here the mount is the device's only user; autoclear unbinds it when `target` goes.
  if (Error err = (*device)->Release()) {
    Error umount_err;
    if (::umount2(target.c_str(), 0) != 0) umount_err = Error::FromErrno(errno);
    return errord::Join(Errorf("release mounted EROFS loop %s: %w", device_path, err), umount_err);
  }
  return Error();
}

}  // namespace corvalod::runtime::common
