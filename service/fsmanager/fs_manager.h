// The sandbox filesystem manager: turns a start request's root filesystem and extra mounts into
// host paths a runtime can use, and holds one reference on everything a sandbox uses so that what
// several sandboxes share is mounted once and unmounted after its last user.
//
// Root filesystems are shared through the root-filesystem cache; objects and images mounted as
// extra mounts through two reference tables of the manager's own. All of them reach the image
// service through one SharedImageService, which keeps a single count per image-service mount:
// the same image as a root filesystem and as a mount, or one object under two credential sets,
// is unmounted only when its last user in any of the three goes. An object, as root filesystem
// or as mount, is never handed a mount made with another request's credentials: each credential
// set is put to the image service, which mounts it or refuses it.
//
// What each committed sandbox holds is recorded in the metadata store's "sandboxFSState" record,
// the one place that keeps object-store credentials, so that a restarted daemon takes the
// references over for sandboxes that still run and drops those of sandboxes that are gone.
//
// Locks: persistMu_ before mu_, never the other way. mu_ guards the four sandbox tables and is
// held only while they are read or changed, never across a call into the store, the mount
// tables, the cache or the image service. persistMu_ makes a change of the tables and the write
// of the record that follows it one step (a Commit queues the record under it and waits for the
// disk after it, so that concurrent commits share one synced store commit). Each mount table has its own lock, held only while its
// entries are read or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/rootfscache/rootfs_cache.h"
#include "pkg/rootfscache/shared_image_service.h"
#include "pkg/store/store.h"

namespace corvalod::server {

inline constexpr char kSandboxFSStateKey[] = "sandboxFSState";

// What a committed sandbox holds references on, as recorded.
struct sandboxFSState {
  std::string rootfs;            // protobuf encoding of the requested RootfsConfig
  std::vector<v1::S3Config> s3;  // one per object mount reference, in request order
  std::vector<std::string> oci;  // one per image mount reference, in request order
};

// The record "sandboxFSState": {"items":{"<id>":{"rootfs":"<base64>","s3":[...],"oci":[...]}}},
// compact, members in ascending byte order of the ID, empty members left out, and <, > and &
// inside strings written as \u003c, \u003e and \u0026.
[[nodiscard]] errord::Result<std::string> encodeSandboxFSStates(
    const std::map<std::string, sandboxFSState>& states);
[[nodiscard]] errord::Result<std::map<std::string, sandboxFSState>> decodeSandboxFSStates(
    const std::string& data);

struct imageMountEntry {
  int64_t refcount = 0;
  std::string path;  // handed to every holder
};

// Object mounts by endpoint, bucket and object joined by NUL bytes. Under each key every
// credential set has an entry of its own: a holder shares a mount only with holders of the same
// set, and each new set is put to the image service, which may refuse it. The sets are kept in
// memory only, to compare them, and never logged.
class s3MountManager {
 public:
  explicit s3MountManager(std::shared_ptr<langrtmanager::SharedImageService> svc);

  // One reference; the path is the object's file inside the image service's mount.
  [[nodiscard]] errord::Result<std::string> mountS3(const v1::S3Config* cfg);
  [[nodiscard]] errord::Error unmountS3(const v1::S3Config* cfg);
  // Unmounts every remaining key once, whatever its count.
  void cleanupAllS3Unmounts();

  // References on the object under any credentials.
  int64_t Refcount(const v1::S3Config& cfg) const;
  // Objects with at least one reference.
  size_t Size() const;

 private:
  // Access key ID and secret, NUL between them.
  using credentialSet = std::string;

  mutable std::mutex mu_;
  // s3MountKey to the entry of each credential set; a key is present only with an entry.
  std::map<std::string, std::map<credentialSet, imageMountEntry>> entries_;  // guarded by mu_
  const std::shared_ptr<langrtmanager::SharedImageService> svc_;
  const std::function<errord::Error(const std::string&, const std::string&, const std::string&)>
      unmountF_;
};

// Image mounts by image URL, byte for byte.
class ociMountManager {
 public:
  explicit ociMountManager(std::shared_ptr<langrtmanager::SharedImageService> svc);

  // One reference; the path is the image's root directory.
  [[nodiscard]] errord::Result<std::string> mountOCI(const std::string& imageURL);
  [[nodiscard]] errord::Error unmountOCI(const std::string& imageURL);
  void cleanupAllOciUnmounts();

  int64_t Refcount(const std::string& imageURL) const;
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, imageMountEntry> entries_;  // guarded by mu_
  const std::shared_ptr<langrtmanager::SharedImageService> svc_;
  const std::function<errord::Error(const std::string&)> unmountF_;
};

class fsManager;

// The references taken for one start request, until they are committed or rolled back.
// Used by one task at a time.
class preparedFS {
 public:
  // Host path of the prepared root filesystem; empty once rolled back.
  std::string RootfsPath() const;
  // The request's mounts with every object and image source replaced by its host path.
  const std::vector<v1::Mount>& Mounts() const { return mounts_; }
  // The sandbox's root-filesystem reference (environment and default process of the image).
  const std::shared_ptr<langrtmanager::LanguageRuntime>& Rootfs() const { return rootfs_; }
  // Drops every reference still held; a second call, or a call after a successful commit, does
  // nothing.
  void Rollback();

 private:
  friend class fsManager;
  std::shared_ptr<fsManager> manager_;
  std::shared_ptr<langrtmanager::LanguageRuntime> rootfs_;
  bool rootfsHeld_ = false;
  std::optional<v1::RootfsConfig> source_;
  std::vector<v1::Mount> mounts_;
  std::vector<v1::S3Config> s3_;
  std::vector<std::string> oci_;
  bool committed_ = false;  // the references belong to the manager now
};

class fsManager : public std::enable_shared_from_this<fsManager> {
  struct passkey {};

 public:
  fsManager(passkey, std::shared_ptr<imagemanager::api::Service> imgSvc,
            std::shared_ptr<store::DbStore> store);

  // Takes the references of a start request whose sandbox_id holds the reserved ID. The request
  // is not changed.
  [[nodiscard]] errord::Result<std::shared_ptr<preparedFS>> Prepare(const v1::StartRequest& request);
  // Hands the prepared references to the manager under the ID and writes the record. On failure
  // they stay with `prepared`, for the caller to roll back.
  [[nodiscard]] errord::Error Commit(const std::string& sandboxID,
                                     const std::shared_ptr<preparedFS>& prepared);
  // Commit without waiting for the disk: the references belong to the manager at once and the
  // record is queued in the store; the returned write gives its outcome (Commit's error texts).
  // When that write fails, the caller ends the sandbox's state with Release. A failure before
  // the record is queued leaves the references with `prepared`, as Commit does.
  [[nodiscard]] errord::Result<std::shared_ptr<store::PendingWrite>> CommitDeferred(
      const std::string& sandboxID, const std::shared_ptr<preparedFS>& prepared);
  [[nodiscard]] errord::Error Release(const std::string& sandboxID) { return release(sandboxID, true); }
  // Forgets the sandbox and drops its references; `persist` writes the record in between.
  [[nodiscard]] errord::Error release(const std::string& sandboxID, bool persist);
  // Takes over the references recorded by an earlier run: live sandboxes first, then orphans
  // (released again at once), each group in ascending ID order.
  [[nodiscard]] errord::Error Restore(const std::function<bool(const std::string&)>& sandboxExists);
  // Drops every reference, unmounts what is left in the mount tables and writes the empty record.
  void Shutdown();

  langrtmanager::LangRTManager& rootfs() { return *rootfs_; }
  s3MountManager& s3() { return *s3_; }
  ociMountManager& oci() { return *oci_; }
  bool Committed(const std::string& sandboxID) const;

 private:
  friend class preparedFS;
  friend std::shared_ptr<fsManager> newFSManager(std::shared_ptr<imagemanager::api::Service>,
                                                 std::vector<std::shared_ptr<store::DbStore>>);

  // Takes the prepared references into the tables and queues the record.
  [[nodiscard]] errord::Result<std::shared_ptr<store::PendingWrite>> stage(
      const std::string& sandboxID, const std::shared_ptr<preparedFS>& prepared);
  void forget(const std::string& sandboxID);  // mu_ not held
  [[nodiscard]] errord::Error persistCurrentState();  // persistMu_ held
  // The current tables handed to the store without waiting for the disk; persistMu_ held.
  [[nodiscard]] errord::Result<std::shared_ptr<store::PendingWrite>> handCurrentState();
  [[nodiscard]] errord::Error persistState();
  [[nodiscard]] errord::Error restoreSandbox(const std::string& sandboxID,
                                             const sandboxFSState& state);

  const std::shared_ptr<langrtmanager::SharedImageService> shared_;
  const std::shared_ptr<langrtmanager::LangRTManager> rootfs_;
  const std::unique_ptr<s3MountManager> s3_;
  const std::unique_ptr<ociMountManager> oci_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<langrtmanager::LanguageRuntime>> sandboxRootfs_;
  std::map<std::string, std::vector<v1::S3Config>> sandboxS3Mount_;
  std::map<std::string, std::vector<std::string>> sandboxOCIMount_;
  std::map<std::string, sandboxFSState> sandboxState_;
  const std::shared_ptr<store::DbStore> store_;  // optional
  std::mutex persistMu_;
};

// The manager over `imgSvc` and the first of `stores` (without one nothing is recorded or
// restored). Without an image service, object and image sources cannot be mounted.
std::shared_ptr<fsManager> newFSManager(std::shared_ptr<imagemanager::api::Service> imgSvc,
                                        std::vector<std::shared_ptr<store::DbStore>> stores = {});

// At least one option is exactly "ro".
bool hasReadOnlyOption(const google::protobuf::RepeatedPtrField<std::string>& options);
[[nodiscard]] errord::Error requireReadOnlyMount(const v1::Mount& mount);
std::string s3MountKey(const v1::S3Config& cfg);

}  // namespace corvalod::server
