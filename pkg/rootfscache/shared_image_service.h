// One reference count per image-service mount, shared by every user in the daemon.
//
// The image service keys a mount by the image URL, or by endpoint, bucket and object for an
// object, and a single unmount ends it for everyone. The daemon's users of those mounts (the
// root-filesystem cache, keyed by the whole root-filesystem source including credentials, and the
// filesystem manager's object and image mount tables) each count only their own holders, so
// without a common count the first of them to let go would unmount what another still uses.
// SharedImageService sits in front of the real service and is what all of them are given.
//
// A key is mounted by its first user and unmounted by its last. Later users of an image get the
// first mount's answer without asking the service again. An object is read with its user's own
// credentials, so it is reused only with a credential set the service has already accepted for
// its current mount; another set goes to the service (which may refuse it) and, once accepted,
// counts as one more user of the same mount. This holds for the root-filesystem cache's view
// (RootfsView()) and the filesystem manager's object mounts alike.
//
// While a key is being mounted or unmounted it is busy: other mounts and unmounts of that key
// wait, so a mount is never handed a mount that a concurrent unmount is removing, and a mount
// after the last unmount mounts anew. Different keys never wait on each other, and no lock is
// held while the service is called.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/service.h"

namespace corvalod::langrtmanager {

class SharedImageService final : public imagemanager::api::Service,
                                 public std::enable_shared_from_this<SharedImageService> {
 public:
  explicit SharedImageService(std::shared_ptr<imagemanager::api::Service> svc)
      : svc_(std::move(svc)) {}

  // Passed through: resolving a process changes no mount.
  errord::Result<std::optional<imageconfig::Process>> ImageProcess(
      const std::string& imageURL) override;
  errord::Result<imagemanager::api::OCIMountResponse> MountOCI(
      const imagemanager::api::OCIMountRequest& req) override;
  errord::Result<imagemanager::api::MountInfo> MountOSS(
      const imagemanager::api::OSSMountRequest& req) override;
  // Drops one reference; the last one unmounts. A key that holds no reference here is passed
  // through, so the service gives its own answer.
  errord::Error UmountOCI(const imagemanager::api::OCIUmountRequest& req) override;
  errord::Error UmountOSS(const imagemanager::api::OSSUmountRequest& req) override;

  // The same counts, for the root-filesystem cache. The service must be owned by a shared_ptr.
  std::shared_ptr<imagemanager::api::Service> RootfsView();

  // References held on a key right now (tests and diagnostics).
  int64_t OCIRefs(const std::string& imageURL) const;
  int64_t OSSRefs(const std::string& endpoint, const std::string& bucket,
                  const std::string& object) const;

 private:
  template <typename Answer>
  struct Slot {
    int64_t refs = 0;
    bool busy = false;  // a mount or the last unmount of the key is under way
    Answer answer;      // the first mount's answer, handed to every later user
    // Objects only: the credential sets (ID NUL secret) the service accepted for this mount.
    std::set<std::string> accepted;
  };
  template <typename Answer>
  using Slots = std::map<std::string, Slot<Answer>>;

  class rootfsView;

  // `credentials` names the credential set of an object mount, and a held key is then reused
  // only when that set was accepted for it; images (`checkCredentials` off) are always reused.
  template <typename Answer>
  errord::Result<Answer> acquire(Slots<Answer>& slots, const std::string& key,
                                 const std::function<errord::Result<Answer>()>& mount,
                                 const std::string& credentials = {}, bool checkCredentials = false);
  template <typename Answer>
  errord::Error releaseRef(Slots<Answer>& slots, const std::string& key,
                           const std::function<errord::Error()>& unmount);

  const std::shared_ptr<imagemanager::api::Service> svc_;
  mutable std::mutex mu_;  // guards both slot tables; never held while svc_ is called
  std::condition_variable cv_;  // a key stopped being busy
  Slots<imagemanager::api::OCIMountResponse> oci_;
  Slots<imagemanager::api::MountInfo> oss_;
};

}  // namespace corvalod::langrtmanager
