/*
 * Routes image and object mounts to the Nydus mounter, the OCI manager or the OSS mounter, and
 * remembers which road an image took. MountOCI tries a stored Nydus record, then detection on the
 * reference, then on the reference plus suffix, and last the OCI manager; the detection and OCI
 * roads write a record on success. UmountOCI and ImageProcess read that record first and look for
 * a daemon by its ID when there is none. NydusImageCache holds detection verdicts to spare
 * registry fetches. APITimedOperation stands apart from this and times the stages of an operation.
 */
#include "pkg/imagemanager/api/worker.h"

#include <mutex>

#include "internal/logging/logging.h"

namespace corvalod::imagemanager::api {
namespace {

using errord::Error;
using errord::Errorf;

// A copy with lists of its own; an absent process stays absent.
std::optional<imageconfig::Process> cloneProcess(const std::optional<imageconfig::Process>& p) {
  if (!p) return std::nullopt;
  // The initialisers are positional, so they must keep the field order of imageconfig::Process.
  return imageconfig::Process{p->Entrypoint, p->Cmd, p->Cwd, p->User};
}

const Error kNoOCIManager = Errorf("oci manager is not initialized");
const Error kURLRequired = Errorf("image_url is required");

}  // namespace

// The ID depends on the reference text alone, which lets unmountOCILegacy and ImageProcess find a
// daemon without a record. The text is hashed as given, so "app" and "app:latest" have different
// IDs.
std::string NydusDaemonID(const std::string& imageURL) { return oci::Sha256Hex("v2:nydus:" + imageURL); }

// ---- the detection cache --------------------------------------------------------------------

NydusImageCache::NydusImageCache(std::optional<CacheConfig> config, std::function<Clock::time_point()> now) {
  const CacheConfig defaults;
  CacheConfig c = config.value_or(defaults);
  // Zero and negative settings count as unset and take the defaults.
  if (c.PositiveTTL < std::chrono::nanoseconds(1)) c.PositiveTTL = defaults.PositiveTTL;
  if (c.NegativeTTL < std::chrono::nanoseconds(1)) c.NegativeTTL = defaults.NegativeTTL;
  if (c.MaxCacheEntries < 1) c.MaxCacheEntries = defaults.MaxCacheEntries;
  // The positive set gets half the entries, rounded down, and the negative set the rest: 5 entries
  // split into 2 and 3. With 1 entry the split is 0 and 1, and the positive set is raised to 1, so
  // the two together can hold 2.
  positiveCap_ = static_cast<size_t>(c.MaxCacheEntries / 2);
  if (positiveCap_ == 0) positiveCap_ = 1;
  negativeCap_ = static_cast<size_t>(c.MaxCacheEntries) - static_cast<size_t>(c.MaxCacheEntries / 2);
  if (negativeCap_ == 0) negativeCap_ = 1;
  positiveTTL_ = std::chrono::duration_cast<Clock::duration>(c.PositiveTTL);
  negativeTTL_ = std::chrono::duration_cast<Clock::duration>(c.NegativeTTL);
  now_ = std::move(now);
  // This has to come last, because makeSets reads the capacities, lifetimes and clock assigned
  // above.
  makeSets();
}

void NydusImageCache::makeSets() {
  positive_ = std::make_unique<util::ExpiringLRU<std::string, bool>>(positiveCap_, positiveTTL_, now_);
  negative_ = std::make_unique<util::ExpiringLRU<std::string, bool>>(negativeCap_, negativeTTL_, now_);
}

// Answers {isNydus, found}. {false, true} is a known negative verdict, while {false, false} means
// that nothing is known, so a caller must look at the second value before using the first.
std::pair<bool, bool> NydusImageCache::Get(const std::string& imageURL) {
  std::shared_lock guard(mu_);
  if (positive_->Get(imageURL)) return {true, true};
  if (negative_->Get(imageURL)) return {false, true};
  return {false, false};
}

void NydusImageCache::Set(const std::string& imageURL, bool isNydus) {
  std::unique_lock guard(mu_);
  if (isNydus) {
    negative_->Remove(imageURL);
    positive_->Set(imageURL, true);
  } else {
    // A reference sits in at most one set. Get asks the positive set first, so a positive entry
    // left here would hide the new negative verdict.
    positive_->Remove(imageURL);
    negative_->Set(imageURL, false);
  }
}

void NydusImageCache::Invalidate(const std::string& imageURL) {
  std::unique_lock guard(mu_);
  positive_->Remove(imageURL);
  negative_->Remove(imageURL);
}

void NydusImageCache::Clear() {
  std::unique_lock guard(mu_);
  // Both sets are replaced by empty ones with the same capacities, lifetimes and clock. The
  // exclusive lock keeps Get and Size from using a set while it is being replaced.
  makeSets();
}

size_t NydusImageCache::Size() {
  std::shared_lock guard(mu_);
  return positive_->Len() + negative_->Len();
}

// ---- timed API operations -------------------------------------------------------------------

void APITimedOperation::Stage(std::string_view name) {
  // Each stage is charged the time since the previous one. With last_ at 0 ms, calls at 10 ms and
  // 25 ms report 10 ms and 15 ms.
  const auto t = std::chrono::steady_clock::now();
  op_.Stage(name, t - last_);
  last_ = t;
}

void APITimedOperation::Fail(const Error& err) {
  // The first call of Fail or End wins, because both share ended_. An End that follows a Fail does
  // nothing, so a function can report its failure and still run a common End on the way out.
  if (std::exchange(ended_, true)) return;
  op_.Fail(err);
}

void APITimedOperation::End() {
  if (std::exchange(ended_, true)) return;
  op_.End();
}

std::pair<APITimedOperation, util::Context> StartAPITimedOperation(const util::Context& ctx,
                                                                   const std::string& operation,
                                                                   const std::string& identifier) {
  auto [out, op] = timedtrace::Start(ctx, timedtrace::Config{
                                              .TracerName = "api",
                                              .Operation = operation,
                                              .IdentifierKey = "identifier",
                                              .IdentifierValue = identifier,
                                              .LogPrefix = "API trace",
                                              .Attributes = {{"api.operation", operation},
                                                             {"api.identifier", identifier}},
                                          });
  return {APITimedOperation(std::move(op)), std::move(out)};
}

// ---- construction ---------------------------------------------------------------------------

errord::Result<std::shared_ptr<HttpWorker>> NewHttpWorker(HttpWorkerConfig cfg, std::optional<CacheConfig> cache,
                                                          std::function<NydusImageCache::Clock::time_point()> now) {
  std::shared_ptr<HttpWorker> w(new HttpWorker());
  // An empty path leaves mountStore_ null: recordMount then does nothing, and mounting, unmounting
  // and process lookup go on without records. With a path, opening may wait for another holder of
  // the file, and a failure ends the construction.
  if (!cfg.DBPath.empty()) {
    auto store = OpenMountStore(cfg.DBPath);
    if (!store) return store.error();
    w->mountStore_ = std::move(*store);
  }
  w->cache_ = std::make_unique<NydusImageCache>(cache.value_or(CacheConfig{}), std::move(now));
  w->manager_ = std::move(cfg.Manager);
  w->ociManager_ = std::move(cfg.OCIManager);
  w->nydusClient_ = std::move(cfg.NydusClient);
  w->nydus_ = std::move(cfg.Nydus);
  w->oss_ = std::move(cfg.OSS);
  w->nydusSuffix_ = std::move(cfg.NydusSuffix);
  return w;
}

HttpWorker::~HttpWorker() { (void)Close(); }

Error HttpWorker::Close() { return mountStore_ ? mountStore_->Close() : Error(); }

// ---- routing --------------------------------------------------------------------------------

void HttpWorker::recordMount(const std::string& imageURL, const std::string& mountType,
                             const std::string& nydusImageURL, const std::string& mountPoint) {
  if (!mountStore_) return;
  MountRecord r{.ImageURL = imageURL, .MountType = mountType, .NydusImageURL = nydusImageURL, .MountPoint = mountPoint};
  // A failed write is only logged, since the image is already mounted and usable. UmountOCI may
  // then find no record and has to take the legacy path.
  if (Error err = mountStore_->Put(imageURL, r)) logging::Errorf("failed to record mount for %s: %v", imageURL, err);
}

HttpWorker::attemptResult HttpWorker::mountDetected(const std::string& imageURL) {
  auto info = MountNydus(NydusMountRequest{.ImageURL = imageURL});
  // The detected flag is set on failure too. MountOCI reads it to return this error at once,
  // without trying the suffix or the OCI manager.
  if (!info) return {{.detected = true}, Errorf("failed to mount Nydus image: %w", info.error())};
  return {nydusMountAttempt{info->MountPoint, info->Env, cloneProcess(info->ImageProcess), true}, Error()};
}

// Callers that arrive with the same reference while a run is in progress share its result, so
// simultaneous cache misses do not each ask the registry. An error from the sharing itself comes
// back with an empty attempt, which does not count as detected.
HttpWorker::attemptResult HttpWorker::mountNydusOnce(const std::string& imageURL,
                                                     const std::function<attemptResult()>& run) {
  auto shared = nydusDetectSF_.Do(util::Background(), imageURL, run);
  if (!shared) return {{}, shared.error()};
  return *shared;
}

HttpWorker::attemptResult HttpWorker::tryMountNydus(const std::string& imageURL) {
  auto [isNydus, found] = cache_->Get(imageURL);
  if (found && isNydus) {
    logging::Infof("cache hit: %s is a Nydus image, routing to Nydus mount", imageURL);
    return mountDetected(imageURL);
  }
  if (found) {
    logging::Debugf("cache hit: %s is not a Nydus image", imageURL);
    return {{}, Errorf("not a Nydus image (cached)")};
  }
  return mountNydusOnce(imageURL, [this, imageURL]() -> attemptResult {
    // The cache is asked again because an earlier run may have stored a verdict between this
    // caller's miss and its turn here.
    auto [again, cached] = cache_->Get(imageURL);
    if (cached && !again) return {{}, Errorf("not a Nydus image (cached)")};
    if (cached) return mountDetected(imageURL);
    logging::Debugf("cache miss for %s, fetching from registry", imageURL);
    auto image = nydusClient_->FetchImage(ctx_, imageURL);
    if (!image) return {{}, Errorf("failed to fetch image: %w", image.error())};
    if (!*image) return {{}, Errorf("failed to fetch image: %w", Errorf("no image"))};
    auto nydus = nydusClient_->IsNydusImage(ctx_, **image);
    if (!nydus) return {{}, Errorf("failed to check image format: %w", nydus.error())};
    // Only a completed check is cached, so a failed fetch is tried anew on the next call. The
    // verdict is stored before the mount, so a reference whose mount fails is still known as Nydus
    // and the next call skips the registry while the entry lasts.
    cache_->Set(imageURL, *nydus);
    if (!*nydus) return {{}, Errorf("not a Nydus image")};
    logging::Infof("detected Nydus image at %s, routing to Nydus mount", imageURL);
    return mountDetected(imageURL);
  });
}

errord::Result<OCIMountResponse> HttpWorker::MountOCI(const OCIMountRequest& req) {
  // The OCI manager is required up front, even for an image that would take the Nydus road.
  if (!ociManager_) return kNoOCIManager;
  if (req.ImageURL.empty()) return kURLRequired;
  const std::string& ref = req.ImageURL;
  if (nydusClient_ && mountStore_ && !cache_->Get(ref).second) {
    // Without a verdict in the cache (as after a restart), an image this service mounted as Nydus
    // goes back to its daemon without asking the registry, which may be unreachable now: the
    // daemon serves the mount from its own bootstrap.
    auto rec = mountStore_->Get(ref);
    // A failed read or an "oci" record does not end the search here; both go on to detection
    // below.
    if (rec && *rec && (*rec)->MountType == kMountTypeNydus) {
      const std::string nydusRef = (*rec)->NydusImageURL.empty() ? ref : (*rec)->NydusImageURL;
      logging::Infof("mount store: image %s was mounted as Nydus (url=%s), mounting via Nydus", ref, nydusRef);
      attemptResult a = mountDetected(nydusRef);
      // A failure on the recorded road is final: neither the registry nor the OCI manager is tried
      // after it.
      if (a.err) return a.err;
      return OCIMountResponse{a.attempt.mountPoint, a.attempt.env, cloneProcess(a.attempt.imageProcess)};
    }
  }
  if (nydusClient_) {
    attemptResult a = tryMountNydus(ref);
    if (!a.err) {
      recordMount(ref, kMountTypeNydus, ref, a.attempt.mountPoint);
      return OCIMountResponse{a.attempt.mountPoint, a.attempt.env, cloneProcess(a.attempt.imageProcess)};
    }
    if (a.attempt.detected) {
      logging::WithError(a.err).Warnf("detected Nydus image for %s but Nydus mount failed, skip OCI fallback", ref);
      return a.err;
    }
    if (!nydusSuffix_.empty()) {
      const std::string candidate = ref + nydusSuffix_;
      logging::Infof("trying Nydus detection with suffix: %s", candidate);
      attemptResult s = tryMountNydus(candidate);
      if (!s.err) {
        // The record is keyed by the reference the caller gave, with the mounted one inside. For
        // "app:v1" and a suffix "-n", the key is "app:v1" and NydusImageURL is "app:v1-n", so
        // UmountOCI called with "app:v1" still reaches the right daemon.
        recordMount(ref, kMountTypeNydus, candidate, s.attempt.mountPoint);
        return OCIMountResponse{s.attempt.mountPoint, s.attempt.env, cloneProcess(s.attempt.imageProcess)};
      }
      if (s.attempt.detected) {
        logging::WithError(s.err).Warnf(
            "detected Nydus image for %s via suffix %s but Nydus mount failed, skip OCI fallback", ref, candidate);
        return s.err;
      }
    }
  }
  logging::Infof("no Nydus image detected, using OCI overlay mount for %s", ref);
  auto r = ociManager_->MountImageConfigWithContext(ctx_, ref);
  if (!r) return r.error();
  recordMount(ref, kMountTypeOCI, "", r->MountPath);
  return OCIMountResponse{r->MountPath, r->Env, cloneProcess(r->ImageProcess)};
}

Error HttpWorker::UmountOCI(const OCIUmountRequest& req) {
  if (!ociManager_) return kNoOCIManager;
  if (req.ImageURL.empty()) return kURLRequired;
  const std::string& ref = req.ImageURL;
  if (mountStore_) {
    auto rec = mountStore_->Get(ref);
    // A failed read is not final here, unlike in ImageProcess: the legacy path can still find a
    // daemon by its ID.
    if (!rec) {
      logging::Warnf("failed to query mount store for %s: %v, falling back to legacy", ref, rec.error());
    } else if (*rec) {
      Error err;
      if ((*rec)->MountType == kMountTypeNydus) {
        logging::Infof("mount store: image %s was mounted as Nydus (url=%s), unmounting via Nydus", ref,
                       (*rec)->NydusImageURL);
        auto r = UnmountNydus(NydusUmountRequest{.ImageURL = (*rec)->NydusImageURL});
        if (!r) err = r.error();
      } else {
        logging::Infof("mount store: image %s was mounted as OCI, unmounting via OCI manager", ref);
        err = ociManager_->UnmountImageWithContext(ctx_, ref);
      }
      if (Error derr = mountStore_->Delete(ref)) logging::Errorf("failed to delete mount record for %s: %v", ref, derr);
      return err;
    }
  }
  return unmountOCILegacy(ref);
}

// Infers the road from the daemons that exist, asking for the plain reference first and the
// suffixed one second, the order in which MountOCI detects them. When neither has a daemon, the
// image is taken for an OCI mount.
Error HttpWorker::unmountOCILegacy(const std::string& ref) {
  if (nydusClient_ && manager_) {
    auto viaDaemon = [&](const std::string& candidate, const char* line) -> std::optional<Error> {
      const std::string id = NydusDaemonID(candidate);
      std::shared_ptr<Daemon> d = manager_->GetDaemon(id);
      // An empty answer means that no daemon has this ID, and the caller tries the next candidate.
      // Once a daemon is found its result is returned, even an error, and the OCI manager is not
      // asked.
      if (!d) return std::nullopt;
      logging::Infof(line, candidate);
      Error err = d->Unmount();
      manager_->SetDaemonReferenced(id, false);
      return err;
    };
    if (auto r = viaDaemon(ref, "legacy: image %s was mounted as Nydus, unmounting via Nydus")) return *r;
    if (!nydusSuffix_.empty()) {
      if (auto r = viaDaemon(ref + nydusSuffix_, "legacy: image %s (with suffix) was mounted as Nydus, unmounting via Nydus")) {
        return *r;
      }
    }
  }
  logging::Infof("unmounting image %s via OCI manager", ref);
  return ociManager_->UnmountImageWithContext(ctx_, ref);
}

errord::Result<std::optional<imageconfig::Process>> HttpWorker::ImageProcess(const std::string& ref) {
  if (ref.empty()) return kURLRequired;
  auto viaDaemon = [&](const std::string& nydusRef) -> errord::Result<std::optional<imageconfig::Process>> {
    // manager_ is used unchecked here, so a caller has to test it first, as the Nydus branch below
    // does.
    std::shared_ptr<Daemon> d = manager_->GetDaemon(NydusDaemonID(nydusRef));
    if (!d) return Errorf("Nydus daemon for image %s is unavailable", nydusRef);
    return d->ResolveImageProcess(ctx_);
  };
  bool recordedOCI = false;
  if (mountStore_) {
    auto rec = mountStore_->Get(ref);
    if (!rec) return Errorf("read image mount record for %s: %w", ref, rec.error());
    if (*rec) {
      const MountRecord& r = **rec;
      if (r.MountType == kMountTypeNydus) {
        if (!manager_) return Errorf("brisvelfs manager is not initialized");
        // A recorded Nydus image is answered by its own daemon or not at all. A missing daemon is
        // an error and does not lead to the OCI manager, which did not mount the image.
        return viaDaemon(r.NydusImageURL.empty() ? ref : r.NydusImageURL);
      }
      if (r.MountType != kMountTypeOCI) return Errorf("unsupported mount type %q for image %s", r.MountType, ref);
      // A recorded OCI mount skips the daemon search below, so a daemon that exists for the same
      // reference or its suffixed form cannot answer in its place.
      recordedOCI = true;
    }
  }
  if (!recordedOCI && manager_) {
    std::vector<std::string> candidates{ref};
    if (!nydusSuffix_.empty()) candidates.push_back(ref + nydusSuffix_);
    for (const std::string& c : candidates) {
      if (std::shared_ptr<Daemon> d = manager_->GetDaemon(NydusDaemonID(c))) return d->ResolveImageProcess(ctx_);
    }
  }
  // This is checked only now, so a process held by a Nydus daemon can be answered without an OCI
  // manager.
  if (!ociManager_) return kNoOCIManager;
  return ociManager_->ImageProcessWithContext(ctx_, ref);
}

errord::Result<std::vector<oci::OciMountRecord>> HttpWorker::ListMountedOCIDetails() {
  if (!ociManager_) return kNoOCIManager;
  return ociManager_->ListMountedDetails();
}

errord::Result<std::vector<std::string>> HttpWorker::ListMountedOCIImages() {
  if (!ociManager_) return kNoOCIManager;
  return ociManager_->ListMountedImageURLs();
}

errord::Result<std::vector<DaemonInfo>> HttpWorker::ListDaemons() {
  // Without a manager the answer is an empty list and no error, whereas CleanupDaemon fails,
  // because it was asked to act on a particular daemon.
  if (!manager_) return std::vector<DaemonInfo>{};
  return manager_->ListDaemons();
}

Error HttpWorker::CleanupDaemon(const CleanupDaemonRequest& req) {
  if (req.DaemonID.empty()) return Errorf("daemon_id is required");
  if (!manager_) return Errorf("brisvelfs manager is not initialized");
  return manager_->CleanupDaemon(req.DaemonID);
}

// The lazy-image mounts go through the daemon manager's mounters.
errord::Result<MountInfo> HttpWorker::MountNydus(const NydusMountRequest& req) {
  if (!nydusClient_) return Errorf("nydus client is not initialized");
  if (req.ImageURL.empty()) return kURLRequired;
  if (!nydus_) return NotImplemented("MountNydus");
  return nydus_->MountNydus(req);
}

// Unlike MountNydus this does not ask for nydusClient_, so an unmount needs only the reference and
// the mounter.
errord::Result<MountInfo> HttpWorker::UnmountNydus(const NydusUmountRequest& req) {
  if (req.ImageURL.empty()) return kURLRequired;
  if (!nydus_) return NotImplemented("UnmountNydus");
  return nydus_->UnmountNydus(req);
}

// The Service form of UnmountNydus: it drops the MountInfo of a successful unmount and passes on
// only the error.
Error HttpWorker::UmountNydus(const NydusUmountRequest& req) {
  auto r = UnmountNydus(req);
  return r ? Error() : r.error();
}

// Object mounts bypass both the mount store and the detection cache; whether a repeated request
// reuses a mount is left to oss_.
errord::Result<MountInfo> HttpWorker::MountOSS(const OSSMountRequest& req) {
  if (!oss_) return NotImplemented("MountOSS");
  return oss_->MountOSS(req);
}

errord::Result<MountInfo> HttpWorker::UnmountOSS(const OSSUmountRequest& req) {
  if (!oss_) return NotImplemented("UnmountOSS");
  return oss_->UnmountOSS(req);
}

// Reduces the result to its error in the same way as UmountNydus.
Error HttpWorker::UmountOSS(const OSSUmountRequest& req) {
  auto r = UnmountOSS(req);
  return r ? Error() : r.error();
}

}  // namespace corvalod::imagemanager::api
