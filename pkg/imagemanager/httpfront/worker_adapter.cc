// The routes' worker over the image service worker.
#include "pkg/imagemanager/httpfront/server.h"

namespace corvalod::imagemanager::httpfront {

using errord::Error;

namespace {

// Forwards the routes' calls to a shared api::HttpWorker. Results and errors pass through
// unchanged except in ListDaemons, whose return type has no room for an error.
class httpWorker final : public Worker {
 public:
  explicit httpWorker(std::shared_ptr<api::HttpWorker> w) : w_(std::move(w)) {}
  errord::Result<api::MountInfo> MountOSS(const api::OSSMountRequest& r) override { return w_->MountOSS(r); }
  errord::Result<api::MountInfo> UnmountOSS(const api::OSSUmountRequest& r) override { return w_->UnmountOSS(r); }
  errord::Result<api::MountInfo> MountNydus(const api::NydusMountRequest& r) override { return w_->MountNydus(r); }
  errord::Result<api::MountInfo> UnmountNydus(const api::NydusUmountRequest& r) override { return w_->UnmountNydus(r); }
  errord::Result<api::OCIMountResponse> MountOCI(const api::OCIMountRequest& r) override { return w_->MountOCI(r); }
  // The two interfaces spell this call differently: UnmountOCI here, UmountOCI on the worker.
  Error UnmountOCI(const api::OCIUmountRequest& r) override { return w_->UmountOCI(r); }
  Error CleanupDaemon(const api::CleanupDaemonRequest& r) override { return w_->CleanupDaemon(r); }
  std::vector<api::DaemonInfo> ListDaemons() override {
    // A failed listing comes back as an empty vector, so a caller cannot tell it from a worker
    // without daemons.
    auto r = w_->ListDaemons();
    return r ? *r : std::vector<api::DaemonInfo>{};
  }
  errord::Result<std::vector<std::string>> ListMountedOCIImages() override { return w_->ListMountedOCIImages(); }
  errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails() override {
    return w_->ListMountedOCIDetails();
  }

 private:
  std::shared_ptr<api::HttpWorker> w_;
};

}  // namespace

// The adapter shares ownership of the worker, so the worker lives at least as long as the returned
// pointer.
std::shared_ptr<Worker> WorkerOf(std::shared_ptr<api::HttpWorker> worker) {
  return std::make_shared<httpWorker>(std::move(worker));
}

}  // namespace corvalod::imagemanager::httpfront
