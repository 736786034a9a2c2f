#include "pkg/imagemanager/api/service.h"

#include "pkg/errord/format.h"

namespace corvalod::imagemanager::api {

std::string String(const OSSMountRequest& r) {
  return errord::Sprintf("(%s, %s, %s, %s)", r.MountPoint, r.Endpoint, r.Bucket, r.Object);
}

std::string String(const OSSUmountRequest& r) {
  return errord::Sprintf("(%s %s %s)", r.Endpoint, r.Bucket, r.Object);
}

std::string String(const OCIMountRequest& r) { return errord::Sprintf("(%s)", r.ImageURL); }

std::string String(const OCIUmountRequest& r) { return errord::Sprintf("(%s)", r.ImageURL); }

}  // namespace corvalod::imagemanager::api
