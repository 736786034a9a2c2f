// The image service's object-store and Nydus mounts through the daemon manager: the daemon's ID
// from the request, the record created or found, mounted (the wait included) and marked
// referenced. Each operation is one timed API operation ("api.MountOSS", "api.UnmountOSS",
// "api.MountNydus", "api.UnmountNydus") with the daemon ID as identifier.
//
// No lock of its own: the manager serialises creation and lookup, each daemon its mount, unmount
// and process resolution.
#pragma once

#include <memory>

#include "internal/util/context.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/brisvelfs/manager.h"

namespace corvalod::imagemanager::brisvelfs {

class DaemonMounts final : public api::NydusMounter, public api::OSSMounter {
 public:
  explicit DaemonMounts(std::shared_ptr<Manager> manager, util::Context ctx = util::Background())
      : manager_(std::move(manager)), ctx_(std::move(ctx)) {}

  [[nodiscard]] errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest& req) override;
  // "no daemon %s" also when the daemon of the ID serves another object.
  [[nodiscard]] errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest& req) override;
  [[nodiscard]] errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest& req) override;
  [[nodiscard]] errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest& req) override;

 private:
  std::shared_ptr<Manager> manager_;
  util::Context ctx_;
};

}  // namespace corvalod::imagemanager::brisvelfs
