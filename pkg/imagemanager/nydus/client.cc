/*
 * Finds the Nydus bootstrap of an image, together with its environment and default process, and
 * places it in an output directory. A call first asks the bootstrap cache for a hard link; a miss
 * or a cache error leads to the registry, where one attempt covers fetch, format check and
 * extraction. Attempts repeat for a narrow set of errors, with one last try without the proxy when
 * the retries run out on such an error. A fresh result goes back into the cache, and failing to
 * store it never fails the call. A cached bootstrap that lacks a sidecar is completed from the
 * image configuration and stored again.
 */
#include "pkg/imagemanager/nydus/client.h"

#include <algorithm>
#include <random>

#include "internal/logging/logging.h"
#include "internal/util/backoff.h"
#include "internal/util/scope_guard.h"
#include "internal/util/tar_reader.h"

namespace corvalod::imagemanager::nydus {
namespace {

using errord::Error;
using errord::Errorf;
using Steady = std::chrono::steady_clock;

const Error kNotInitialized = Error::New("registry client is not initialized");

// Used both for a fresh fetch and for completing a cache hit, so the process stored in the cache
// has the same four fields whichever path produced it.
imageconfig::Process processFromConfig(const imageregistry::ConfigFile& cfg) {
  return imageconfig::Process{cfg.Entrypoint, cfg.Cmd, cfg.WorkingDir, cfg.User};
}

// The fetcher over the shared registry client.
class sharedFetcher final : public ImageFetcher {
 public:
  // A null client is accepted here; it shows up later as kNotInitialized from either fetch method,
  // not as a null dereference.
  explicit sharedFetcher(std::shared_ptr<imageregistry::Client> shared) : shared_(std::move(shared)) {}
  errord::Result<std::shared_ptr<Image>> FetchImage(const util::Context& ctx, const std::string& imageRef,
                                                   const std::string& proxyURL, bool useHTTP) override {
    if (!shared_) return kNotInitialized;
    auto img = shared_->FetchImage(ctx, imageRef, proxyURL, useHTTP);
    if (!img) return img.error();
    return FromRegistry(*img);
  }
  errord::Result<std::shared_ptr<Image>> FetchImageWithFallback(const util::Context& ctx, const std::string& imageRef,
                                                               const std::string& proxyURL) override {
    if (!shared_) return kNotInitialized;
    auto img = shared_->FetchImageWithFallback(ctx, imageRef, proxyURL);
    if (!img) return img.error();
    return FromRegistry(*img);
  }

 private:
  std::shared_ptr<imageregistry::Client> shared_;
};

// The distribution includes both ends, hence the minus one: a maximum of 100ns would give 0 to 99.
// The maximum must be at least 1ns, or the range is invalid. The generator is per thread, so
// concurrent fetches need no lock.
std::chrono::nanoseconds randomJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, nydusFetchRetryMaxJitter.count() - 1);
  return std::chrono::nanoseconds(dist(rng));
}

// The retries' error: every attempt's error, numbered, under one line; all of them stay in the
// chain, so a status code or a cut stream is still recognisable.
Error allAttemptsFail(const std::vector<Error>& errs) {
  // Two failures a and b give "All attempts fail:", then "#1: a" and "#2: b" on lines of their
  // own. The numbers count list entries, so a wait that was cut short takes the next number
  // although it was no fetch.
  std::string text = "All attempts fail:";
  for (size_t i = 0; i < errs.size(); ++i) text += "\n#" + std::to_string(i + 1) + ": " + errs[i].Message();
  return Error::Wrap(std::move(text), errs);
}

}  // namespace

// Decides both whether the loop goes on and whether the try without proxy is allowed. Among status
// codes only 500 counts; a 503 or 404 ends the loop at once. A stream that ended early counts
// whether the registry client or the tar reader noticed it. The tests look through wrapped errors,
// so callers must wrap with %w.
bool shouldRetryNydusFetch(const Error& err) {
  if (!err) return false;
  if (imageregistry::HTTPStatusCode(err) == 500) return true;
  return errord::Is(err, imageregistry::ErrUnexpectedEOF) || errord::Is(err, util::ErrTarUnexpectedEOF);
}

// ---- timed operations -------------------------------------------------------------------------

void NydusTimedOperation::Fail(const Error& err) {
  // Whichever of Fail and End comes first wins and the other does nothing. This lets a scope guard
  // call End on every path, even after a failure was recorded.
  if (std::exchange(ended_, true)) return;
  op_.Fail(err);
}

void NydusTimedOperation::End() {
  if (std::exchange(ended_, true)) return;
  op_.End();
}

std::pair<NydusTimedOperation, util::Context> StartNydusTimedOperation(const util::Context& ctx,
                                                                       const std::string& operation,
                                                                       const std::string& imageURL) {
  auto [out, op] = timedtrace::Start(ctx, timedtrace::Config{
                                              .TracerName = "nydus",
                                              .Operation = operation,
                                              .IdentifierKey = "image_url",
                                              .IdentifierValue = imageURL,
                                              .LogPrefix = "Nydus trace",
                                              .Attributes = {{"nydus.operation", operation},
                                                             {"nydus.image_url", imageURL}},
                                          });
  return {NydusTimedOperation(std::move(op)), std::move(out)};
}

// ---- construction -----------------------------------------------------------------------------

RegistryClient::RegistryClient(std::shared_ptr<imageregistry::Client> shared, std::shared_ptr<ImageFetcher> fetcher,
                               RegistryClientOptions options)
    : shared_(std::move(shared)),
      fetcher_(fetcher ? std::move(fetcher) : std::make_shared<sharedFetcher>(shared_)),
      options_([&] {
        // Both hooks get defaults before options_ is set, so the retry loop can call them without
        // a null check. Tests or callers may pass their own to control the waiting.
        if (!options.sleep) {
          options.sleep = [](const util::Context& c, std::chrono::nanoseconds d) {
            return c.Sleep(std::chrono::duration_cast<util::Clock::duration>(d));
          };
        }
        if (!options.jitter) options.jitter = randomJitter;
        return std::move(options);
      }()) {
  bootstrapCache_ = newBootstrapCacheWithCapacity(options_.cacheCapacity, options_.now);
}

std::shared_ptr<RegistryClient> NewRegistryClientFromShared(std::shared_ptr<imageregistry::Client> shared) {
  return NewRegistryClient(std::move(shared), nullptr, {});
}

std::shared_ptr<RegistryClient> NewRegistryClient(std::shared_ptr<imageregistry::Client> shared,
                                                  std::shared_ptr<ImageFetcher> fetcher,
                                                  RegistryClientOptions options) {
  return std::make_shared<RegistryClient>(std::move(shared), std::move(fetcher), std::move(options));
}

// The lock covers only the check and the creation. The reference is used after it is released, so
// the cache object must not be replaced while calls are running.
bootstrapCache& RegistryClient::getBootstrapCache() {
  std::lock_guard g(bootstrapCacheLock_);
  if (!bootstrapCache_) bootstrapCache_ = newBootstrapCacheWithCapacity(options_.cacheCapacity, options_.now);
  return *bootstrapCache_;
}

// ---- detection --------------------------------------------------------------------------------

errord::Result<std::shared_ptr<imageregistry::Image>> RegistryClient::FetchImage(const util::Context& ctx,
                                                                                const std::string& imageURL) {
  // Unlike the overloads that take a proxy, this one goes straight to the shared client and not
  // through fetcher_. With a null shared client it fails even if a fetcher was supplied.
  if (!shared_) return kNotInitialized;
  return shared_->FetchImage(ctx, imageURL, "", false);
}

errord::Result<bool> RegistryClient::IsNydusImage(const util::Context&, const imageregistry::Image& image) {
  // The handle borrows the image for this call only.
  std::shared_ptr<const imageregistry::Image> borrowed(&image, [](const imageregistry::Image*) {});
  return isNydusImage(*FromRegistry(borrowed));
}

errord::Result<std::shared_ptr<Image>> RegistryClient::FetchImage(const util::Context& ctx, const std::string& imageRef,
                                                                 const std::string& proxyURL, bool useHTTP) {
  return fetcher_->FetchImage(ctx, imageRef, proxyURL, useHTTP);
}

errord::Result<std::shared_ptr<Image>> RegistryClient::FetchImageWithFallback(const util::Context& ctx,
                                                                             const std::string& imageRef,
                                                                             const std::string& proxyURL) {
  return fetcher_->FetchImageWithFallback(ctx, imageRef, proxyURL);
}

// ---- the bootstrap fetch ----------------------------------------------------------------------

errord::Result<bootstrapResult> RegistryClient::fetchAttempt(const util::Context& ctx, const std::string& imageURL,
                                                             const std::string& outputDir,
                                                             const std::string& proxyURL, bool useProxyFetch) {
  // One complete pass, timed per step. Fetch, format check and extraction errors are wrapped with
  // %w, so the retry decision still sees the cause.
  bootstrapResult r;
  auto t = Steady::now();
  auto img = useProxyFetch ? FetchImageWithFallback(ctx, imageURL, proxyURL) : FetchImage(ctx, imageURL, "", false);
  if (!img) return Errorf("failed to fetch image %s: %w", imageURL, img.error());
  r.FetchDuration = Steady::now() - t;
  const Image& image = **img;

  auto cfg = image.GetConfigFile(ctx);
  // Two cases are treated alike: an error, and a success that holds a null configuration, for
  // which an error is made up to log. Neither fails the attempt; ImageProcess just stays unset,
  // and the caller turns that into an error after the loop, without a retry.
  if (!cfg || !*cfg) {
    logging::WithError(cfg ? Error::New("no configuration") : cfg.error())
        .Warnf("failed to read image config for env extraction: %s", imageURL);
  } else {
    r.Env = (*cfg)->Env;
    r.ImageProcess = processFromConfig(**cfg);
    if (r.Env.empty()) logging::Debugf("image config has no env vars: %s", imageURL);
  }

  t = Steady::now();
  auto nydus = isNydusImage(image);
  if (!nydus) return Errorf("failed to check if image is Nydus: %w", nydus.error());
  if (!*nydus) return Errorf("image %s is not a Nydus image", imageURL);
  r.CheckDuration = Steady::now() - t;

  t = Steady::now();
  auto path = extractBootstrap(ctx, image, outputDir);
  if (!path) return Errorf("failed to extract bootstrap: %w", path.error());
  r.ExtractDuration = Steady::now() - t;
  r.Path = *path;
  return r;
}

errord::Result<BootstrapFetch> RegistryClient::completeCacheHit(const util::Context& ctx, NydusTimedOperation& op,
                                                                const std::string& imageURL,
                                                                const std::string& outputDir,
                                                                const bootstrapLinkResult& hit,
                                                                Steady::time_point stageStart) {
  // The hit lacked one of its sidecars, so only the image's own configuration answers: a cached
  // process with a made-up empty environment would be stored as the image's for good.
  std::vector<std::string> env;
  // Being set is the sign that the configuration was read. The environment cannot serve for this,
  // since an image may really have none.
  std::optional<imageconfig::Process> process;
  // A single request with no proxy and no retry.
  auto img = FetchImage(ctx, imageURL, "", false);
  if (!img) {
    logging::WithError(img.error()).Debugf("bootstrap cache hit but failed to fetch image config for env: %s", imageURL);
  } else {
    auto cfg = (*img)->GetConfigFile(ctx);
    if (!cfg || !*cfg) {
      logging::WithError(cfg ? Error::New("no configuration") : cfg.error())
          .Debugf("bootstrap cache hit but failed to parse image config for env: %s", imageURL);
    } else {
      env = (*cfg)->Env;
      process = processFromConfig(**cfg);
    }
  }
  op.Stage("fetch_env_on_cache_hit", Steady::now() - stageStart);
  if (!process) return Errorf("failed to resolve image config for %s", imageURL);
  // The bootstrap is already in place, so this store serves to write both sidecars, letting a
  // later Link answer without the registry. A failure costs only that saving and is logged.
  if (Error err = getBootstrapCache().Store(imageURL, outputDir, hit.path, env, process)) {
    logging::WithError(err).Warnf("failed to refresh Nydus image config cache for %s", imageURL);
  }
  return BootstrapFetch{hit.path, std::move(env), std::move(process)};
}

errord::Result<BootstrapFetch> RegistryClient::FetchAndExtractBootstrapWithImageConfig(const util::Context& parent,
                                                                                       const std::string& imageURL,
                                                                                       const std::string& outputDir,
                                                                                       const std::string& proxyURL) {
  auto [op, ctx] = StartNydusTimedOperation(parent, "nydus.FetchAndExtractBootstrap", imageURL);
  // Ends the operation on every return; after fail() it has no effect.
  util::ScopeGuard end([&op] { op.End(); });
  auto fail = [&op](Error err) -> errord::Result<BootstrapFetch> {
    op.Fail(err);
    return err;
  };

  bootstrapCache& cache = getBootstrapCache();
  const auto linkStart = Steady::now();
  auto link = cache.Link(imageURL, outputDir);
  // An error and a plain miss both fall through to the registry; only the error is logged.
  if (!link) {
    logging::WithError(link.error()).Warnf("failed to reuse cached Nydus bootstrap for %s", imageURL);
  } else if (link->hit) {
    const auto hitAt = Steady::now();
    op.Stage("bootstrap_cache_hit", hitAt - linkStart);
    // An image without variables is cached as [], so env is then set but empty and still counts as
    // complete. Only an absent sidecar leads to completeCacheHit.
    if (link->env && link->process) return BootstrapFetch{link->path, *link->env, link->process};
    return completeCacheHit(ctx, op, imageURL, outputDir, *link, hitAt);
  }

  std::optional<bootstrapResult> result;
  Error retriesErr, lastErr;
  int attempts = 0;
  // A context that has already ended makes no attempt and its error is returned as it is. With
  // attempts at 0, the try without proxy is skipped too.
  if (Error err = ctx.Err()) {
    retriesErr = err;
  } else {
    std::vector<Error> errs;
    util::Backoff backoff(nydusFetchRetryDelay, 2, nydusFetchRetryMaxDelay);
    for (int n = 1; n <= nydusFetchRetryAttempts; ++n) {
      auto r = fetchAttempt(ctx, imageURL, outputDir, proxyURL, true);
      ++attempts;
      if (r) {
        result = std::move(*r);
        lastErr = Error();
        break;
      }
      lastErr = r.error();
      errs.push_back(lastErr);
      // Leaving here before the last attempt keeps attempts below the limit, which also rules out
      // the try without proxy.
      if (!shouldRetryNydusFetch(lastErr)) break;
      logging::Warnf("Retry attempt %d for image %s: %v", n, imageURL, lastErr);
      if (n == nydusFetchRetryAttempts) break;
      // The cap is applied after the jitter is added, so no wait exceeds the maximum delay.
      const auto wait = std::min(backoff.Next() + options_.jitter(), nydusFetchRetryMaxDelay);
      Error slept = options_.sleep(ctx, wait);
      // The context is asked again because a sleep function may return no error although the
      // context ended meanwhile.
      if (!slept) slept = ctx.Err();
      if (slept) {
        errs.push_back(slept);
        break;
      }
    }
    if (!result) retriesErr = allAttemptsFail(errs);
  }

  // All conditions must hold: a proxy was given, every allowed attempt was used, and the last
  // error was a retryable one. With three attempts allowed, 500, 500, 500 leads to the direct try,
  // while 500, 500, 404 does not. A cancelled wait does not either, as no wait follows the last
  // attempt.
  if (!result && !proxyURL.empty() && attempts == nydusFetchRetryAttempts && shouldRetryNydusFetch(lastErr)) {
    logging::Warnf("proxy retries exhausted for image %s, retry once without proxy: %v", imageURL, retriesErr);
    auto r = fetchAttempt(ctx, imageURL, outputDir, proxyURL, false);
    if (!r) {
      // Only the direct attempt's error stays in the chain; the earlier ones are kept as text.
      return fail(Errorf("proxy retries exhausted for image %s: %v; final non-proxy attempt failed: %w", imageURL,
                         retriesErr, r.error()));
    }
    result = std::move(*r);
  }
  if (!result) return fail(retriesErr);
  // Checked before the store, so an entry is never written with an environment that could not be
  // read.
  if (!result->ImageProcess) return fail(Errorf("failed to resolve image config for %s", imageURL));

  if (Error err = cache.Store(imageURL, outputDir, result->Path, result->Env, result->ImageProcess)) {
    logging::WithError(err).Warnf("failed to cache Nydus bootstrap for %s", imageURL);
  }
  // These times come from the successful attempt alone; failed attempts and waits are not in them.
  op.Stage("fetch_image", result->FetchDuration);
  op.Stage("check_nydus_format", result->CheckDuration);
  op.Stage("extract_bootstrap", result->ExtractDuration);
  return BootstrapFetch{result->Path, std::move(result->Env), result->ImageProcess};
}

errord::Result<std::pair<std::string, std::vector<std::string>>> RegistryClient::FetchAndExtractBootstrap(
    const util::Context& ctx, const std::string& imageURL, const std::string& outputDir, const std::string& proxyURL) {
  // Drops the process from the result, but an image whose configuration cannot be read is still an
  // error here.
  auto r = FetchAndExtractBootstrapWithImageConfig(ctx, imageURL, outputDir, proxyURL);
  if (!r) return r.error();
  return std::make_pair(std::move(r->Path), std::move(r->Env));
}

}  // namespace corvalod::imagemanager::nydus
