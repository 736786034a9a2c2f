// What mounts, unmounts and describes root filesystems for the cache.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/rootfscache/rootfs_config.h"

namespace corvalod::langrtmanager {

struct MountedRootfs {
  std::string path;              // host path of the root filesystem
  std::vector<std::string> env;  // the image's environment, "name=value"
  std::optional<imageconfig::Process> process;
};

class ImageMounter {
 public:
  virtual ~ImageMounter() = default;
  [[nodiscard]] virtual errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const RootfsConfig& cfg) = 0;
  [[nodiscard]] virtual errord::Result<MountedRootfs> Mount(const RootfsConfig& cfg) = 0;
  [[nodiscard]] virtual errord::Error Umount(const RootfsConfig& cfg) = 0;
};

// The mounter over the image service: objects through MountOSS, images through MountOCI, and LOCAL
// directories used in place. Built without a service, it refuses objects and images.
std::shared_ptr<ImageMounter> NewDefaultMounter(std::shared_ptr<imagemanager::api::Service> svc);

}  // namespace corvalod::langrtmanager
