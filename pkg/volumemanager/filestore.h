// The filestore volume module: the directory itself, or an XFS/ext4 image beside it on an
// autoclear loop device mounted on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errord/errord.h"
#include "pkg/loopdevice/loopdevice.h"
#include "pkg/volumemanager/volumemanager.h"

namespace corvalod::volumemanager {

using ensureMountFunc = std::function<errord::Result<std::unique_ptr<loopdevice::Device>>(
    const std::string& dir, const std::string& size, bool xfs, const loopdevice::Manager& loops)>;
using cleanupMountFunc =
    std::function<errord::Error(const std::string& dir, bool xfs, loopdevice::Device* device)>;

class filestoreModule final : public Module {
 public:
  explicit filestoreModule(Config cfg);

  errord::Error Start() override;
  bool Healthy() const override { return healthy_.load(); }
  errord::Error Stop() override;
  errord::Result<resourcemanager::EphemeralStorageCapacity> EphemeralStorageCapacity() override;

  // Replaceable mount and clean-up steps (tests).
  ensureMountFunc ensureMount;
  cleanupMountFunc cleanupMount;

 private:
  const Config cfg_;
  std::unique_ptr<loopdevice::Device> loopDevice_;
  std::atomic<bool> started_{false};
  std::atomic<bool> healthy_{false};
};

// The module the service builds from its configuration.
std::shared_ptr<Module> New(const Config& cfg);

// "xfs" or "ext4".
std::string filestoreFSType(bool xfs);
// The image beside the mount point: <parent of dir>/<type>.img.
std::string filestoreImagePath(const std::string& dir, bool xfs);

errord::Result<std::unique_ptr<loopdevice::Device>> ensureFilestoreMount(
    const std::string& dir, const std::string& size, bool xfs, const loopdevice::Manager& loops);
errord::Error formatFilestoreImage(const std::string& image, bool xfs);
errord::Error cleanupFilestoreMount(const std::string& dir, bool xfs, loopdevice::Device* device);

struct mountedFS {
  std::string type;    // empty: not mounted
  std::string source;
};
errord::Result<mountedFS> mountedFilesystem(const std::string& dir);
mountedFS parseMountedFilesystem(std::string_view mountinfo, const std::string& dir);
std::string unescapeMountInfoPath(std::string_view s);

errord::Result<uint64_t> scaleStorageBytes(uint64_t physical, double ratio);

}  // namespace corvalod::volumemanager
