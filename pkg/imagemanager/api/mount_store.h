// The image service's record of how each image was mounted ("mount_records.db" in the image
// root): one bucket, "mount_records", keyed by the image reference as the caller gave it, each
// value a MountRecord in JSON.
//
// The file (mode 0600) is held open under its exclusive flock from OpenMountStore to Close: a
// second opener, in this process or another, waits until the first has closed it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"

namespace corvalod::store {
class LmdbBuckets;
}

namespace corvalod::imagemanager::api {

class MountStore {
 public:
  ~MountStore();
  MountStore(const MountStore&) = delete;
  MountStore& operator=(const MountStore&) = delete;

  [[nodiscard]] errord::Error Put(const std::string& imageURL, const MountRecord& record);
  // No record and no error when the reference has none; the decoding error for a value that does
  // not decode.
  [[nodiscard]] errord::Result<std::optional<MountRecord>> Get(const std::string& imageURL);
  // A missing key is no error.
  [[nodiscard]] errord::Error Delete(const std::string& imageURL);
  // Closes the file and releases its lock; later calls fail. Nothing when closed already.
  [[nodiscard]] errord::Error Close();

  // Stores `value` as it stands (tests and repairs).
  [[nodiscard]] errord::Error PutRaw(const std::string& imageURL, const std::string& value);

 private:
  friend errord::Result<std::unique_ptr<MountStore>> OpenMountStore(const std::string& path);
  MountStore() = default;

  std::unique_ptr<store::LmdbBuckets> db_;
};

// "failed to open mount store: %w" or "failed to create bucket: %w".
[[nodiscard]] errord::Result<std::unique_ptr<MountStore>> OpenMountStore(const std::string& path);

}  // namespace corvalod::imagemanager::api
