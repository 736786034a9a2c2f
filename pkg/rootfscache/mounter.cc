/*
 * Turns a root filesystem configuration into a host path, choosing the way by source type: S3
 * objects and images go to the image service, a LOCAL path is checked and used where it is. No
 * record of mounts is kept, so Umount needs the configuration that was given to Mount and names
 * the mount to the service by its fields. The service pointer may be null; the calls that need it
 * then return an error, while LOCAL paths keep working.
 */
#include "pkg/rootfscache/mounter.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "pkg/errord/format.h"

namespace corvalod::langrtmanager {
namespace {

namespace imgapi = imagemanager::api;

class defaultMounter final : public ImageMounter {
 public:
  explicit defaultMounter(std::shared_ptr<imgapi::Service> svc) : svc_(std::move(svc)) {}

  errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const RootfsConfig& cfg) override {
    // The type is checked before the service, so a wrong source gets this error even when there is
    // no service.
    if (cfg.SrcType != v1::IMAGE) {
      return errord::Unexpected(errord::Error::New("image process config requires an image rootfs"));
    }
    if (!svc_) return errord::Unexpected(noService());
    return svc_->ImageProcess(cfg.ImageUrl);
  }

  errord::Result<MountedRootfs> Mount(const RootfsConfig& cfg) override {
    switch (cfg.SrcType) {
      case v1::S3: {
        if (!svc_) return errord::Unexpected(noService());
        imgapi::OSSMountRequest req{.Endpoint = cfg.Endpoint,
                                    .Bucket = cfg.Bucket,
                                    .Object = cfg.Object,
                                    .AccessKeyID = cfg.AccessKeyID,
                                    .AccessKeySecret = cfg.AccessKeySecret};
        auto info = svc_->MountOSS(req);
        if (!info) return errord::Unexpected(info.error());
        return MountedRootfs{info->FilePath, info->Env, info->ImageProcess};
      }
      case v1::IMAGE: {
        if (!svc_) return errord::Unexpected(noService());
        auto resp = svc_->MountOCI(imgapi::OCIMountRequest{cfg.ImageUrl});
        if (!resp) return errord::Unexpected(resp.error());
        return MountedRootfs{resp->MountPath, resp->Env, resp->ImageProcess};
      }
      case v1::LOCAL: {
        struct stat st;
        if (::stat(cfg.Path.c_str(), &st) != 0) {
          // Gives, for a missing /x, "failed to stat local rootfs path /x: stat /x: no such file
          // or directory". `errno` is read here, before other calls can change it.
          auto cause = errord::Errorf("stat %s: %w", cfg.Path, errord::Error::FromErrno(errno));
          return errord::Unexpected(
              errord::Errorf("failed to stat local rootfs path %s: %w", cfg.Path, cause));
        }
        // A plain directory brings no environment and no process settings.
        return MountedRootfs{cfg.Path, {}, std::nullopt};
      }
      default:
        return errord::Unexpected(
            errord::Errorf("Rootfs Type not supported: %v", api::EnumText(cfg.SrcType)));
    }
  }

  errord::Error Umount(const RootfsConfig& cfg) override {
    switch (cfg.SrcType) {
      case v1::S3:
        if (!svc_) return noService();
        // The credentials are left out: endpoint, bucket and object identify the mount.
        return svc_->UmountOSS(imgapi::OSSUmountRequest{cfg.Endpoint, cfg.Bucket, cfg.Object});
      case v1::IMAGE:
        if (!svc_) return noService();
        return svc_->UmountOCI(imgapi::OCIUmountRequest{cfg.ImageUrl});
      // Other types end here as well; Mount refuses them, so there is nothing to undo.
      default:
        // A LOCAL directory was never mounted by us.
        return {};
    }
  }

 private:
  static errord::Error noService() { return errord::Error::New("image service is not available"); }

  const std::shared_ptr<imgapi::Service> svc_;
};

}  // namespace

std::shared_ptr<ImageMounter> NewDefaultMounter(std::shared_ptr<imagemanager::api::Service> svc) {
  return std::make_shared<defaultMounter>(std::move(svc));
}

}  // namespace corvalod::langrtmanager
