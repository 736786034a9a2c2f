/*
 * Stands in front of the image service and counts the users of each mount, so that the first user
 * mounts and the last one to release unmounts. Mount calls go through acquire and unmount calls
 * through releaseRef, both working on a table of slots guarded by mu_. Before calling the service
 * they mark the slot busy and drop the lock; others wanting that key wait on cv_ until the mark is
 * gone, while other keys go on.
 */
#include "pkg/rootfscache/shared_image_service.h"

#include <utility>

namespace corvalod::langrtmanager {
namespace {

// Endpoint, bucket and object cannot hold NUL bytes that matter to the service, so NUL keeps the
// three apart.
std::string ossKey(const std::string& endpoint, const std::string& bucket,
                   const std::string& object) {
  // Without the separators, bucket "ab" with object "c" and bucket "a" with object "bc" would give
  // the same key.
  std::string key = endpoint;
  key.push_back('\0');
  key += bucket;
  key.push_back('\0');
  key += object;
  return key;
}

// The separator makes the result non-empty whatever the inputs, so acquire records it after a
// successful mount.
std::string credentialKey(const std::string& id, const std::string& secret) {
  std::string key = id;
  key.push_back('\0');
  key += secret;
  return key;
}

}  // namespace

// Forwards each call to the shared service, so mounts made through a view are counted with all
// others. Its pointer keeps that service alive as long as the view.
class SharedImageService::rootfsView final : public imagemanager::api::Service {
 public:
  explicit rootfsView(std::shared_ptr<SharedImageService> shared) : shared_(std::move(shared)) {}

  errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const std::string& imageURL) override {
    return shared_->ImageProcess(imageURL);
  }
  errord::Result<imagemanager::api::OCIMountResponse> MountOCI(
      const imagemanager::api::OCIMountRequest& req) override {
    return shared_->MountOCI(req);
  }
  errord::Result<imagemanager::api::MountInfo> MountOSS(
      const imagemanager::api::OSSMountRequest& req) override {
    return shared_->MountOSS(req);
  }
  errord::Error UmountOCI(const imagemanager::api::OCIUmountRequest& req) override {
    return shared_->UmountOCI(req);
  }
  errord::Error UmountOSS(const imagemanager::api::OSSUmountRequest& req) override {
    return shared_->UmountOSS(req);
  }

 private:
  const std::shared_ptr<SharedImageService> shared_;
};

std::shared_ptr<imagemanager::api::Service> SharedImageService::RootfsView() {
  // Needs this object to be owned by a shared_ptr already; otherwise shared_from_this throws.
  return std::make_shared<rootfsView>(shared_from_this());
}

template <typename Answer>
errord::Result<Answer> SharedImageService::acquire(
    Slots<Answer>& slots, const std::string& key,
    const std::function<errord::Result<Answer>()>& mount, const std::string& credentials,
    bool checkCredentials) {
  std::unique_lock lock(mu_);
  // Each pass looks the key up afresh, because the slot may have been erased or refilled during
  // the wait.
  for (;;) {
    auto it = slots.find(key);
    if (it != slots.end() && it->second.busy) {
      cv_.wait(lock);
      continue;
    }
    const bool held = it != slots.end() && it->second.refs > 0;
    // Credentials the service has not yet accepted for this object do not get the held mount for
    // free: the service is asked again.
    if (held && (!checkCredentials || it->second.accepted.count(credentials) != 0)) {
      it->second.refs++;
      return it->second.answer;
    }
    // Creates the slot if there is none. While busy is set, no other caller changes or erases it,
    // so held is still true to the facts after the unlocked mount.
    slots[key].busy = true;
    lock.unlock();
    auto answer = mount();
    lock.lock();
    auto& slot = slots[key];
    slot.busy = false;
    if (answer) {
      if (held) {
        // The service answered a mount it already had: one more user of it.
        slot.refs++;
      } else {
        slot.refs = 1;
        slot.answer = *answer;
      }
      if (!credentials.empty()) slot.accepted.insert(credentials);
    } else if (!held) {
      // A failed mount is not remembered: the next user tries again.
      slots.erase(key);
    }
    // Waiters for all keys share one condition variable, so waking a single one might pick a
    // thread whose key is still busy.
    cv_.notify_all();
    // If the mount was already held, a refusal here leaves its count, answer and accepted
    // credentials as they were.
    if (!answer) return answer;
    // With a held mount this is the first user's answer, so all users of a key get the same one.
    return slot.answer;
  }
}

template <typename Answer>
errord::Error SharedImageService::releaseRef(Slots<Answer>& slots, const std::string& key,
                                             const std::function<errord::Error()>& unmount) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    auto it = slots.find(key);
    return it == slots.end() || !it->second.busy;
  });
  auto it = slots.find(key);
  // A key without a slot was not mounted through here; the request is passed on uncounted.
  if (it == slots.end()) {
    lock.unlock();
    return unmount();
  }
  // With two users the count drops to 1 and success is returned without calling the service.
  if (--it->second.refs > 0) return {};
  // The slot stays in the table during the unmount, so a new user of the key waits and then mounts
  // afresh.
  it->second.busy = true;
  lock.unlock();
  auto err = unmount();
  lock.lock();
  // Gone whatever the outcome: a failed unmount is the service's to report, not to retry here.
  slots.erase(key);
  cv_.notify_all();
  return err;
}

errord::Result<std::optional<imageconfig::Process>> SharedImageService::ImageProcess(
    const std::string& imageURL) {
  return svc_->ImageProcess(imageURL);
}

errord::Result<imagemanager::api::OCIMountResponse> SharedImageService::MountOCI(
    const imagemanager::api::OCIMountRequest& req) {
  // Images are shared by URL alone.
  return acquire<imagemanager::api::OCIMountResponse>(
      oci_, req.ImageURL, [&] { return svc_->MountOCI(req); });
}

errord::Result<imagemanager::api::MountInfo> SharedImageService::MountOSS(
    const imagemanager::api::OSSMountRequest& req) {
  // Credentials are checked beside the key, not as part of it: once the service accepts them,
  // users with different ones share one slot and one count.
  return acquire<imagemanager::api::MountInfo>(
      oss_, ossKey(req.Endpoint, req.Bucket, req.Object), [&] { return svc_->MountOSS(req); },
      credentialKey(req.AccessKeyID, req.AccessKeySecret), /*checkCredentials=*/true);
}

errord::Error SharedImageService::UmountOCI(const imagemanager::api::OCIUmountRequest& req) {
  return releaseRef<imagemanager::api::OCIMountResponse>(oci_, req.ImageURL,
                                                         [&] { return svc_->UmountOCI(req); });
}

errord::Error SharedImageService::UmountOSS(const imagemanager::api::OSSUmountRequest& req) {
  // Must build the same key as MountOSS. Credentials play no part, so each release drops one user,
  // whoever it was.
  return releaseRef<imagemanager::api::MountInfo>(
      oss_, ossKey(req.Endpoint, req.Bucket, req.Object), [&] { return svc_->UmountOSS(req); });
}

// A snapshot: it also gives 0 while the last release is still unmounting.
int64_t SharedImageService::OCIRefs(const std::string& imageURL) const {
  std::lock_guard lock(mu_);
  auto it = oci_.find(imageURL);
  return it == oci_.end() ? 0 : it->second.refs;
}

int64_t SharedImageService::OSSRefs(const std::string& endpoint, const std::string& bucket,
                                    const std::string& object) const {
  std::lock_guard lock(mu_);
  auto it = oss_.find(ossKey(endpoint, bucket, object));
  return it == oss_.end() ? 0 : it->second.refs;
}

}  // namespace corvalod::langrtmanager
