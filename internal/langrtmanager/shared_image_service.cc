/*
 * Lets several users share one mount by counting references per key in front of the image service.
 * The first acquire of a key mounts, later ones get the stored answer, and the last release
 * unmounts. One mutex and one condition variable guard both the OCI and OSS slots. Calls that
 * mount or unmount run with the mutex released and, where a slot is involved, with it marked busy,
 * so work on other keys goes on while users of that key wait.
 */
#include "internal/langrtmanager/shared_image_service.h"

#include <utility>

namespace corvalod::langrtmanager {
namespace {

// Endpoint, bucket and object cannot hold NUL bytes that matter to the service, so NUL keeps the
// three apart.
std::string ossKey(const std::string& endpoint, const std::string& bucket,
                   const std::string& object) {
  std::string key = endpoint;
  // push_back is needed because appending the literal "\0" as a C string would add nothing.
  key.push_back('\0');
  key += bucket;
  key.push_back('\0');
  key += object;
  return key;
}

}  // namespace

template <typename Answer>
errord::Result<Answer> SharedImageService::acquire(
    Slots<Answer>& slots, const std::string& key,
    const std::function<errord::Result<Answer>()>& mount) {
  std::unique_lock lock(mu_);
  for (;;) {
    auto it = slots.find(key);
    // The slot is looked up again after each wake, since it may have been erased or taken by
    // another user meanwhile.
    if (it != slots.end() && it->second.busy) {
      cv_.wait(lock);
      continue;
    }
    if (it != slots.end() && it->second.refs > 0) {
      it->second.refs++;
      return it->second.answer;
    }
    // Marked busy under the same lock as the checks above, so two callers can't both mount one
    // key.
    slots[key].busy = true;
    lock.unlock();
    auto answer = mount();
    lock.lock();
    // Found by key again because other slots may have come and gone while the lock was released.
    auto& slot = slots[key];
    slot.busy = false;
    if (answer) {
      slot.refs = 1;
      slot.answer = *answer;
    } else {
      // A failed mount is not remembered: the next user tries again.
      slots.erase(key);
    }
    // All keys share the condition variable, so waking a single waiter could pick one that waits
    // for another key.
    cv_.notify_all();
    return answer;
  }
}

template <typename Answer>
errord::Error SharedImageService::releaseRef(Slots<Answer>& slots, const std::string& key,
                                             const std::function<errord::Error()>& unmount) {
  std::unique_lock lock(mu_);
  // A release that arrives while the key is being mounted or unmounted waits for the outcome
  // before it touches the count.
  cv_.wait(lock, [&] {
    auto it = slots.find(key);
    return it == slots.end() || !it->second.busy;
  });
  auto it = slots.find(key);
  // With no slot there is no count to lower, so the request goes straight to the service.
  if (it == slots.end()) {
    lock.unlock();
    return unmount();
  }
  // With two users the count drops to 1 and the mount stays; the next release brings it to 0 and
  // goes on to unmount.
  if (--it->second.refs > 0) return {};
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
  // The answer type is spelled out because it can't be deduced from a lambda passed as a
  // std::function.
  return acquire<imagemanager::api::OCIMountResponse>(
      oci_, req.ImageURL, [&] { return svc_->MountOCI(req); });
}

errord::Result<imagemanager::api::MountInfo> SharedImageService::MountOSS(
    const imagemanager::api::OSSMountRequest& req) {
  return acquire<imagemanager::api::MountInfo>(oss_, ossKey(req.Endpoint, req.Bucket, req.Object),
                                               [&] { return svc_->MountOSS(req); });
}

errord::Error SharedImageService::UmountOCI(const imagemanager::api::OCIUmountRequest& req) {
  return releaseRef<imagemanager::api::OCIMountResponse>(oci_, req.ImageURL,
                                                         [&] { return svc_->UmountOCI(req); });
}

// The key must be built from the same fields as in MountOSS, or the release would miss the slot
// and its count.
errord::Error SharedImageService::UmountOSS(const imagemanager::api::OSSUmountRequest& req) {
  return releaseRef<imagemanager::api::MountInfo>(
      oss_, ossKey(req.Endpoint, req.Bucket, req.Object), [&] { return svc_->UmountOSS(req); });
}

// Does not wait for a busy slot; one being unmounted already reads 0.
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
