// The contract of the in-process image service: how the daemon obtains read-only root filesystems
// and object-store files. The filesystem manager and the root-filesystem cache call it from many
// tasks at once and with none of their own locks held, so every implementation must be safe for
// concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/imagemanager/oci/metadata_store.h"

namespace corvalod::imagemanager::api {

// Mounts one object-store object through its lazy-loading filesystem daemon.
struct OSSMountRequest {
  std::string MountPoint;  // empty: the service chooses it
  std::string Endpoint;
  std::string Bucket;
  std::string Object;
  std::string AccessKeyID;
  std::string AccessKeySecret;
};

struct OSSUmountRequest {
  std::string Endpoint;
  std::string Bucket;
  std::string Object;
};

struct OCIMountRequest {
  std::string ImageURL;
};

struct OCIMountResponse {
  std::string MountPath;         // the image's root directory
  std::vector<std::string> Env;  // "name=value" entries of the image
  std::optional<imageconfig::Process> ImageProcess;
};

struct OCIUmountRequest {
  std::string ImageURL;
};

struct MountInfo {
  std::string MountPoint;  // the daemon's mount point
  std::string FilePath;    // the object as a single file inside the mount point
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
};

struct NydusMountRequest {
  std::string ImageURL;
  std::string MountPoint;  // empty: the daemon manager chooses it
};

struct NydusUmountRequest {
  std::string ImageURL;
};

struct CleanupDaemonRequest {
  std::string DaemonID;
};

// One lazy-image daemon as the daemon manager lists it.
struct DaemonInfo {
  std::string ID;
  std::string Name;
  std::string MountPoint;
  std::string SourceType;
  bool IsAlive = false;
};

// How an image was mounted, kept so that it is unmounted along the same road after a restart.
// JSON: "image_url", "mount_type", "nydus_image_url", "mount_point"; no key is left out.
struct MountRecord {
  std::string ImageURL;
  std::string MountType;      // "nydus" or "oci"
  std::string NydusImageURL;  // the reference whose daemon serves the mount; empty for "oci"
  std::string MountPoint;

  bool operator==(const MountRecord&) const = default;
};
inline constexpr const char* kMountTypeNydus = "nydus";
inline constexpr const char* kMountTypeOCI = "oci";

// JSON forms. The credentials of an OSSMountRequest are left out when empty.
std::string MarshalMountRecord(const MountRecord& r);
[[nodiscard]] errord::Result<MountRecord> UnmarshalMountRecord(const std::string& data);
std::string MarshalOCIMountResponse(const OCIMountResponse& r);
std::string MarshalMountInfo(const MountInfo& r);

// Text forms for log lines. None of them shows a credential.
std::string String(const OSSMountRequest& r);   // "(mount point, endpoint, bucket, object)"
std::string String(const OSSUmountRequest& r);  // "(endpoint bucket object)"
std::string String(const OCIMountRequest& r);   // "(image)"
std::string String(const OCIUmountRequest& r);  // "(image)"
std::string String(const NydusMountRequest& r);   // "(image, mount point)"
std::string String(const NydusUmountRequest& r);  // "(image)"

class Service {
 public:
  virtual ~Service() = default;

  // The default process of an image, asked from whatever mounted it; none when the image has none.
  [[nodiscard]] virtual errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const std::string& imageURL) = 0;
  // Mounts an image read-only. Asking again for a mounted image answers the same MountPath.
  [[nodiscard]] virtual errord::Result<OCIMountResponse> MountOCI(const OCIMountRequest& req) = 0;
  // Mounts an object (starting or reusing its daemon). Asking again for a mounted object answers
  // the same paths without a second mount: the service keys objects by endpoint, bucket and object
  // alone, so a second credential set shares the first one's mount.
  [[nodiscard]] virtual errord::Result<MountInfo> MountOSS(const OSSMountRequest& req) = 0;
  // Unmounts an image the way it was mounted; one call unmounts it for every user.
  [[nodiscard]] virtual errord::Error UmountOCI(const OCIUmountRequest& req) = 0;
  // Unmounts an object's daemon; one call unmounts it for every user.
  [[nodiscard]] virtual errord::Error UmountOSS(const OSSUmountRequest& req) = 0;

  // The operations the daemon's own callers do not use (the HTTP front end and tools). An
  // implementation without them answers "%s is not implemented" with the operation's name.
  [[nodiscard]] virtual errord::Error CleanupDaemon(const CleanupDaemonRequest& req);
  [[nodiscard]] virtual errord::Result<std::vector<DaemonInfo>> ListDaemons();
  [[nodiscard]] virtual errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails();
  [[nodiscard]] virtual errord::Result<std::vector<std::string>> ListMountedOCIImages();
  [[nodiscard]] virtual errord::Result<MountInfo> MountNydus(const NydusMountRequest& req);
  [[nodiscard]] virtual errord::Error UmountNydus(const NydusUmountRequest& req);
};

// The answer of an operation that an implementation does not offer.
errord::Error NotImplemented(const std::string& operation);

}  // namespace corvalod::imagemanager::api
