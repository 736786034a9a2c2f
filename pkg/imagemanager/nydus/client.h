// The Nydus registry client: detection of Nydus images for the image service, and the bootstrap
// fetch of the lazy-image daemons, FetchAndExtractBootstrapWithImageConfig: the bootstrap cache
// first, then up to three attempts through the daemon's registry proxy (each falling back to a
// direct fetch), and when all three ended on a registry 500 or a stream cut short, one more
// attempt straight to the registry. Each call writes one "Nydus trace" summary line.
//
// Thread safety: one client serves every daemon's start task and the service's detections at
// once. Its only lock guards the lazy creation of the cache; fetches run outside any lock, and two
// calls for one image and one cache directory are serialised by the cache while they link or
// store.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/nydus/bootstrap_cache.h"
#include "pkg/imagemanager/nydus/image.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::imagemanager::nydus {

inline constexpr int nydusFetchRetryAttempts = 3;
inline constexpr std::chrono::nanoseconds nydusFetchRetryDelay = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds nydusFetchRetryMaxDelay = std::chrono::seconds(5);
// The random part of each retry wait stays below this.
inline constexpr std::chrono::nanoseconds nydusFetchRetryMaxJitter = std::chrono::milliseconds(100);

// Retried: a registry answer 500 anywhere in the chain, or a stream that ended early.
bool shouldRetryNydusFetch(const errord::Error& err);

// Where images come from: the shared registry client, or a test's fake.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  [[nodiscard]] virtual errord::Result<std::shared_ptr<Image>> FetchImage(const util::Context& ctx,
                                                                         const std::string& imageRef,
                                                                         const std::string& proxyURL,
                                                                         bool useHTTP) = 0;
  [[nodiscard]] virtual errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(const util::Context& ctx,
                                                                                     const std::string& imageRef,
                                                                                     const std::string& proxyURL) = 0;
};

// A fetched bootstrap: "bootstrap" in the output directory, the image's environment (possibly
// empty) and its default process (always present on success; the caller's own copy).
struct BootstrapFetch {
  std::string Path;
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
};

// The outcome of one fetch attempt.
struct bootstrapResult {
  std::string Path;
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
  std::chrono::nanoseconds FetchDuration{0}, CheckDuration{0}, ExtractDuration{0};
};

// One timed operation, ended once (by Fail or End; later calls do nothing).
class NydusTimedOperation {
 public:
  explicit NydusTimedOperation(timedtrace::Operation op) : op_(std::move(op)) {}
  void Stage(std::string_view stageName, std::chrono::nanoseconds duration) { op_.Stage(stageName, duration); }
  void Fail(const errord::Error& err);
  void End();

 private:
  timedtrace::Operation op_;
  bool ended_ = false;
};
std::pair<NydusTimedOperation, util::Context> StartNydusTimedOperation(const util::Context& ctx,
                                                                       const std::string& operation,
                                                                       const std::string& imageURL);

// What tests replace: the waits between attempts (ending early with the context, whose error they
// then return), their random part, and the cache's clock.
struct RegistryClientOptions {
  std::function<errord::Error(const util::Context&, std::chrono::nanoseconds)> sleep;
  std::function<std::chrono::nanoseconds()> jitter;
  bootstrapCache::Clock now;
  int cacheCapacity = defaultBootstrapCacheCap;
};

class RegistryClient final : public api::NydusClient {
 public:
  // `shared` may be null: every fetch then answers "registry client is not initialized".
  RegistryClient(std::shared_ptr<imageregistry::Client> shared, std::shared_ptr<ImageFetcher> fetcher,
                 RegistryClientOptions options);

  // ---- detection, for the image service: directly over HTTPS, no proxy.
  [[nodiscard]] errord::Result<std::shared_ptr<imageregistry::Image>> FetchImage(
      const util::Context& ctx, const std::string& imageURL) override;
  [[nodiscard]] errord::Result<bool> IsNydusImage(const util::Context& ctx,
                                                  const imageregistry::Image& image) override;

  // ---- the fetch steps, forwarded to the shared client.
  [[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImage(const util::Context& ctx,
                                                                 const std::string& imageRef,
                                                                 const std::string& proxyURL, bool useHTTP);
  [[nodiscard]] errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(const util::Context& ctx,
                                                                             const std::string& imageRef,
                                                                             const std::string& proxyURL);

  // ---- the lazy-image daemons' bootstrap fetch. `outputDir` is the daemon's own directory,
  // `proxyURL` its registry proxy ("" for none). On failure a bootstrap may or may not have been
  // left in `outputDir`.
  [[nodiscard]] errord::Result<BootstrapFetch> FetchAndExtractBootstrapWithImageConfig(
      const util::Context& ctx, const std::string& imageURL, const std::string& outputDir,
      const std::string& proxyURL);
  // The same without the process.
  [[nodiscard]] errord::Result<std::pair<std::string, std::vector<std::string>>> FetchAndExtractBootstrap(
      const util::Context& ctx, const std::string& imageURL, const std::string& outputDir,
      const std::string& proxyURL);

  bootstrapCache& getBootstrapCache();

 private:
  errord::Result<bool> isNydusImage(const Image& image) { return nydus::IsNydusImage(image); }
  errord::Result<std::string> extractBootstrap(const util::Context& ctx, const Image& image,
                                               const std::string& outputDir) {
    return ExtractBootstrap(ctx, image, outputDir);
  }
  errord::Result<bootstrapResult> fetchAttempt(const util::Context& ctx, const std::string& imageURL,
                                               const std::string& outputDir, const std::string& proxyURL,
                                               bool useProxyFetch);
  // The cache hit without both sidecars: one fetch of the configuration, no retry.
  errord::Result<BootstrapFetch> completeCacheHit(const util::Context& ctx, NydusTimedOperation& op,
                                                  const std::string& imageURL, const std::string& outputDir,
                                                  const bootstrapLinkResult& hit,
                                                  std::chrono::steady_clock::time_point stageStart);

  const std::shared_ptr<imageregistry::Client> shared_;
  const std::shared_ptr<ImageFetcher> fetcher_;
  const RegistryClientOptions options_;
  std::unique_ptr<bootstrapCache> bootstrapCache_;  // guarded by bootstrapCacheLock_ until made
  std::mutex bootstrapCacheLock_;
};

// The client over the image module's shared registry client, with a default cache.
std::shared_ptr<RegistryClient> NewRegistryClientFromShared(std::shared_ptr<imageregistry::Client> shared);
// The same with replaced parts; a null fetcher means the shared client.
std::shared_ptr<RegistryClient> NewRegistryClient(std::shared_ptr<imageregistry::Client> shared,
                                                  std::shared_ptr<ImageFetcher> fetcher,
                                                  RegistryClientOptions options);

}  // namespace corvalod::imagemanager::nydus
