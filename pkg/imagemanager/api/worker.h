// The image service worker: routes each image mount to a lazy-image daemon (a Nydus image) or to
// the OCI image manager, remembers the road in the mount-record store and follows it back on
// unmount.
//
// The lazy-image side is reached through interfaces that the daemon manager fills: the daemon
// manager itself, the Nydus client that detects Nydus images, and the Nydus mount and unmount of
// a daemon. Without a Nydus client every image takes the OCI road.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/util/context.h"
#include "internal/util/expiring_lru.h"
#include "internal/util/single_flight.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/mount_store.h"
#include "pkg/imagemanager/api/service.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/oci/manager.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::imagemanager::api {

// One lazy-image daemon as the worker uses it.
class Daemon {
 public:
  virtual ~Daemon() = default;
  [[nodiscard]] virtual errord::Error Unmount() = 0;
  // The stored image process, or one fetched from the registry and stored.
  [[nodiscard]] virtual errord::Result<std::optional<imageconfig::Process>> ResolveImageProcess(
      const util::Context& ctx) = 0;
};

// The lazy-image daemon manager as the worker uses it.
class DaemonManager {
 public:
  virtual ~DaemonManager() = default;
  virtual std::shared_ptr<Daemon> GetDaemon(const std::string& id) = 0;
  virtual void SetDaemonReferenced(const std::string& id, bool referenced) = 0;
  [[nodiscard]] virtual errord::Error CleanupDaemon(const std::string& id) = 0;
  virtual std::vector<DaemonInfo> ListDaemons() = 0;
  [[nodiscard]] virtual errord::Error ReconcileRecoveredDaemons() = 0;
};

// Detects Nydus images.
class NydusClient {
 public:
  virtual ~NydusClient() = default;
  // The image's description, fetched directly over HTTPS, without a proxy.
  [[nodiscard]] virtual errord::Result<std::shared_ptr<imageregistry::Image>> FetchImage(
      const util::Context& ctx, const std::string& imageURL) = 0;
  // Whether the image's last layer carries the Nydus bootstrap-layer annotation.
  [[nodiscard]] virtual errord::Result<bool> IsNydusImage(const util::Context& ctx,
                                                          const imageregistry::Image& image) = 0;
};

// The mount and unmount of a Nydus image through its daemon.
class NydusMounter {
 public:
  virtual ~NydusMounter() = default;
  [[nodiscard]] virtual errord::Result<MountInfo> MountNydus(const NydusMountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<MountInfo> UnmountNydus(const NydusUmountRequest& req) = 0;
};

// The mount and unmount of an object-store object through its daemon.
class OSSMounter {
 public:
  virtual ~OSSMounter() = default;
  [[nodiscard]] virtual errord::Result<MountInfo> MountOSS(const OSSMountRequest& req) = 0;
  [[nodiscard]] virtual errord::Result<MountInfo> UnmountOSS(const OSSUmountRequest& req) = 0;
};

// The daemon ID of a Nydus image: the SHA-256 of "v2:nydus:" and the reference, in hex.
std::string NydusDaemonID(const std::string& imageURL);

// ---- the detection cache --------------------------------------------------------------------

struct CacheConfig {
  std::chrono::nanoseconds PositiveTTL{std::chrono::hours(1)};
  std::chrono::nanoseconds NegativeTTL{std::chrono::minutes(5)};
  int MaxCacheEntries = 1000;
};

// Which references are Nydus images: two expiring LRU sets. Set renews an entry's expiry; Get
// does not.
class NydusImageCache {
 public:
  using Clock = std::chrono::steady_clock;
  // An absent config means the defaults; a field below 1 takes its default.
  explicit NydusImageCache(std::optional<CacheConfig> config = std::nullopt,
                           std::function<Clock::time_point()> now = [] { return Clock::now(); });
  // (isNydus, found)
  std::pair<bool, bool> Get(const std::string& imageURL);
  void Set(const std::string& imageURL, bool isNydus);
  void Invalidate(const std::string& imageURL);
  void Clear();
  size_t Size();
  size_t PositiveCapacity() const { return positiveCap_; }
  size_t NegativeCapacity() const { return negativeCap_; }

 private:
  void makeSets();

  std::shared_mutex mu_;
  size_t positiveCap_, negativeCap_;
  Clock::duration positiveTTL_, negativeTTL_;
  std::function<Clock::time_point()> now_;
  std::unique_ptr<util::ExpiringLRU<std::string, bool>> positive_, negative_;
};

// ---- timed API operations -------------------------------------------------------------------

class APITimedOperation {
 public:
  explicit APITimedOperation(timedtrace::Operation op) : op_(std::move(op)), last_(std::chrono::steady_clock::now()) {}
  // Records the time since the previous stage (or the start).
  void Stage(std::string_view name);
  void Fail(const errord::Error& err);
  void End();

 private:
  timedtrace::Operation op_;
  std::chrono::steady_clock::time_point last_;
  bool ended_ = false;
};
std::pair<APITimedOperation, util::Context> StartAPITimedOperation(const util::Context& ctx,
                                                                   const std::string& operation,
                                                                   const std::string& identifier);

// ---- the worker -----------------------------------------------------------------------------

struct HttpWorkerConfig {
  std::shared_ptr<DaemonManager> Manager;
  std::shared_ptr<oci::Manager> OCIManager;
  std::shared_ptr<api::NydusClient> NydusClient;
  std::string NydusSuffix;
  std::string DBPath;
  // The Nydus mount and unmount through a daemon; absent until the daemon manager provides them.
  std::shared_ptr<NydusMounter> Nydus;
  // The object-store mounts through a daemon; absent until the daemon manager provides them.
  std::shared_ptr<OSSMounter> OSS;
};

// The result of one detection-and-mount attempt, shared by the callers that met on it.
struct nydusMountAttempt {
  std::string mountPoint;
  std::vector<std::string> env;
  std::optional<imageconfig::Process> imageProcess;
  bool detected = false;
};

class HttpWorker final : public Service {
 public:
  ~HttpWorker() override;

  [[nodiscard]] errord::Result<std::optional<imageconfig::Process>> ImageProcess(const std::string& imageURL) override;
  [[nodiscard]] errord::Result<OCIMountResponse> MountOCI(const OCIMountRequest& req) override;
  [[nodiscard]] errord::Result<MountInfo> MountOSS(const OSSMountRequest& req) override;
  [[nodiscard]] errord::Error UmountOCI(const OCIUmountRequest& req) override;
  [[nodiscard]] errord::Error UmountOSS(const OSSUmountRequest& req) override;
  [[nodiscard]] errord::Error CleanupDaemon(const CleanupDaemonRequest& req) override;
  [[nodiscard]] errord::Result<std::vector<DaemonInfo>> ListDaemons() override;
  [[nodiscard]] errord::Result<std::vector<oci::OciMountRecord>> ListMountedOCIDetails() override;
  [[nodiscard]] errord::Result<std::vector<std::string>> ListMountedOCIImages() override;
  [[nodiscard]] errord::Result<MountInfo> MountNydus(const NydusMountRequest& req) override;
  [[nodiscard]] errord::Error UmountNydus(const NydusUmountRequest& req) override;
  [[nodiscard]] errord::Result<MountInfo> UnmountNydus(const NydusUmountRequest& req);
  [[nodiscard]] errord::Result<MountInfo> UnmountOSS(const OSSUmountRequest& req);

  // Closes the mount-record store when there is one.
  [[nodiscard]] errord::Error Close();

  MountStore* mountStore() { return mountStore_.get(); }
  NydusImageCache& cache() { return *cache_; }

 private:
  friend errord::Result<std::shared_ptr<HttpWorker>> NewHttpWorker(HttpWorkerConfig cfg,
                                                                   std::optional<CacheConfig> cache,
                                                                   std::function<NydusImageCache::Clock::time_point()> now);
  HttpWorker() = default;

  // An attempt and its error travel together: a failed mount of a detected image still says that
  // the image was detected.
  struct attemptResult {
    nydusMountAttempt attempt;
    errord::Error err;
  };
  attemptResult tryMountNydus(const std::string& imageURL);
  // Callers of one reference that meet share one run.
  attemptResult mountNydusOnce(const std::string& imageURL, const std::function<attemptResult()>& run);
  attemptResult mountDetected(const std::string& imageURL);
  void recordMount(const std::string& imageURL, const std::string& mountType, const std::string& nydusImageURL,
                   const std::string& mountPoint);
  errord::Error unmountOCILegacy(const std::string& imageURL);

  util::Context ctx_ = util::Background();
  std::shared_ptr<DaemonManager> manager_;
  std::shared_ptr<oci::Manager> ociManager_;
  std::shared_ptr<NydusClient> nydusClient_;
  std::shared_ptr<NydusMounter> nydus_;
  std::shared_ptr<OSSMounter> oss_;
  std::string nydusSuffix_;
  std::unique_ptr<NydusImageCache> cache_;
  std::unique_ptr<MountStore> mountStore_;
  util::SingleFlight<std::string, attemptResult> nydusDetectSF_;
};

// Opens the record store when `DBPath` is set (its error unchanged) and builds the detection cache
// (1 h, 5 min, 1000 entries unless given).
[[nodiscard]] errord::Result<std::shared_ptr<HttpWorker>> NewHttpWorker(
    HttpWorkerConfig cfg, std::optional<CacheConfig> cache = std::nullopt,
    std::function<NydusImageCache::Clock::time_point()> now = [] { return NydusImageCache::Clock::now(); });

}  // namespace corvalod::imagemanager::api
