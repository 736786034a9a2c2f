// Garbage collection: a task of its own deletes unheld layers and chain directories once their
// count has been zero for the TTL, and least recently used ones while the disk is under pressure.
#include <algorithm>
#include <chrono>
#include <optional>

#include "internal/logging/logging.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;
using Clock = std::chrono::steady_clock;

// A `zeroAt` of 0 means no stamp was set, so such a record never expires here, however old; disk
// pressure can still take it. The bound is inclusive: with a ttl of 30 minutes, an age of 1800
// seconds is expired and 1799 is not.
bool expired(int64_t zeroAt, int64_t now, std::chrono::nanoseconds ttl) {
  return zeroAt != 0 && std::chrono::seconds(now - zeroAt) >= ttl;
}

// The calls that differ between layers and chains, so that each pass is written once.
struct layerKind {
  using Record = LayerRecord;
  static const std::string& key(const LayerRecord& r) { return r.Digest; }
  static auto list(metadataStore& s) { return s.listLayers(); }
  static constexpr const char* noun = "layer";
  static constexpr const char* plural = "layers";
};
struct chainKind {
  using Record = ChainRecord;
  static const std::string& key(const ChainRecord& r) { return r.ChainID; }
  static auto list(metadataStore& s) { return s.listChains(); }
  static constexpr const char* noun = "chain";
  static constexpr const char* plural = "chains";
};

// The unheld records of one kind (expired ones only when `ttl` is given), read under the
// manager's lock.
template <typename Kind>
errord::Result<std::vector<typename Kind::Record>> unheldCandidates(Manager& m, int64_t now,
                                                                    std::optional<std::chrono::nanoseconds> ttl) {
  // The lock covers the listing alone. Deletion happens later without it, so the result is a
  // snapshot that may be stale, which is why tryDeleteCandidate reads each record again.
  std::lock_guard<std::mutex> guard(m.mutex);
  auto all = Kind::list(*m.store);
  if (!all) return Errorf("failed to list %s: %w", Kind::plural, all.error());
  std::vector<typename Kind::Record> out;
  for (const auto& r : *all) {
    if (r.RefCount == 0 && (!ttl || expired(r.RefZeroAtUnix, now, *ttl))) out.push_back(r);
  }
  return out;
}

}  // namespace

// ---- the task ---------------------------------------------------------------------------------

void Manager::startPruneLoop() {
  std::lock_guard<std::mutex> guard(pruneTaskMu_);
  // A second start while the thread exists does nothing. After stopPruneLoop has joined it,
  // joinable() is false again, and the stop signal is what keeps a late start from making a new
  // thread.
  if (pruneTask_.joinable() || stopCh.Done()) return;
  pruneTask_ = std::thread([this] { pruneImagesLoop(); });
}

void Manager::stopPruneLoop() {
  // The signal goes up before the join because the loop returns only once stopCh is done. It also
  // precedes the lock: a start that wins pruneTaskMu_ has its thread joined below, and a later one
  // sees the stop.
  raiseStop();
  std::lock_guard<std::mutex> guard(pruneTaskMu_);
  if (pruneTask_.joinable()) pruneTask_.join();
}

void Manager::setPruneInterval(std::chrono::nanoseconds interval) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    pruneInterval = interval;
    // The loop compares this counter, not the interval, so setting the same value again also
    // restarts the wait. Changing it under the mutex the loop waits with keeps the wake-up from
    // being lost.
    ++pruneRearm_;
  }
  pruneWake_.notify_all();
}

void Manager::pruneImagesLoop() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    const uint64_t armed = pruneRearm_;
    // Computed afresh on each turn, so the interval runs from the end of the previous cycle:
    // cycles never overlap in this thread, and the first comes one interval after the start.
    const auto due = Clock::now() + pruneInterval;
    stopCh.WaitUntil(pruneWake_, lock, due, [&] { return pruneRearm_ != armed; });
    if (stopCh.Done()) return;
    if (pruneRearm_ != armed) continue;  // a new interval: wait for it from now
    // The passes lock this same non-recursive mutex, so holding it here would deadlock. An
    // interval set during the cycle is picked up when the loop reads the fields again.
    lock.unlock();
    // A failed cycle is logged and tried again after the next interval. ErrManagerClosing just
    // means that the stop signal cut a pass short, so it is not reported.
    if (Error err = gcLayersWithContext(util::Background()); err && !errord::Is(err, ErrManagerClosing)) {
      logging::Warnf("OCI GC check failed: %v", err);
    }
    lock.lock();
  }
}

// Runs the four passes in table order, TTL before disk pressure, so that usage is measured after
// expired records are gone. The first failure skips the remaining passes and is returned.
Error Manager::gcLayersWithContext(const util::Context& ctx0) {
  auto [op, ctx] = StartOCITimedOperation(ctx0, "oci.GCLayers", root);
  struct pass {
    const char* stage;
    Error (Manager::*run)();
  } passes[] = {
      {"chain_ttl_gc", &Manager::gcChainsByTTL},
      {"ttl_gc", &Manager::gcLayersByTTL},
      {"chain_disk_pressure_gc", &Manager::gcChainsByDiskPressure},
      {"disk_pressure_gc", &Manager::gcLayersByDiskPressure},
  };
  Error failed;
  for (const pass& p : passes) {
    const auto start = Clock::now();
    // A failing pass breaks out before op.Stage, so the summary lists completed passes only: if
    // ttl_gc fails, chain_ttl_gc alone appears.
    if (Error err = (this->*p.run)()) {
      op.RecordError(err);
      failed = err;
      break;
    }
    op.Stage(p.stage, Clock::now() - start);
  }
  op.End();
  return failed;
}

// ---- deletion ---------------------------------------------------------------------------------

namespace {

// The re-read, the checks and the removal, under the candidate's keyed lock.
template <typename Kind, typename Get, typename Del>
errord::Result<bool> tryDeleteCandidate(const typename Kind::Record& candidate, int64_t now,
                                        std::chrono::nanoseconds ttl, bool requireExpiry, const std::string& context,
                                        Get get, Del del) {
  const std::string& key = Kind::key(candidate);
  auto cur = get(key);
  if (!cur) {
    return errord::Unexpected(Errorf("failed to re-read %s metadata %s %s: %w", Kind::noun, key, context, cur.error()));
  }
  // Since the snapshot the record may have vanished, been reserved by a mount, or been made again
  // under another directory. Each case leaves the candidate alone and is not an error.
  if (!*cur || (*cur)->RefCount != 0 || (*cur)->Path != candidate.Path) return false;
  // The count may have risen and fallen back to zero since the snapshot, giving a newer stamp.
  // With now=2800 and a ttl of 1800 s, a stamp moved from 1000 to 2000 is only 800 s old, so the
  // record stays.
  if (requireExpiry && !expired((*cur)->RefZeroAtUnix, now, ttl)) return false;
  // Path ends in "/fs", so its parent goes, such as layers/l1. The directory is removed before the
  // record: a crash in between leaves a record without a directory, which start-up reconciliation
  // drops, whereas it leaves a layer directory without a record in place.
  if (!(*cur)->Path.empty()) (void)util::RemoveAllOneFilesystem(util::Dir((*cur)->Path));
  // A failed metadata delete does not end the pass; the candidate is just not counted as removed.
  if (Error err = del(key)) {
    logging::Warnf("failed to delete %s metadata %s %s: %v", Kind::noun, key, context, err);
    return false;
  }
  return true;
}

}  // namespace

errord::Result<bool> Manager::tryDeleteLayerCandidate(const LayerRecord& candidate, int64_t now,
                                                      std::chrono::nanoseconds ttl, bool requireExpiry,
                                                      const std::string& context) {
  // Held until return, so the re-read, the checks and both removals are one step for anyone else
  // taking this digest's lock.
  keyedLockRelease lock = acquireLayerLock(candidate.Digest);
  return tryDeleteCandidate<layerKind>(
      candidate, now, ttl, requireExpiry, context, [this](const std::string& k) { return store->getLayer(k); },
      [this](const std::string& k) { return store->deleteLayer(k); });
}

errord::Result<bool> Manager::tryDeleteChainCandidate(const ChainRecord& candidate, int64_t now,
                                                      std::chrono::nanoseconds ttl, bool requireExpiry,
                                                      const std::string& context) {
  keyedLockRelease lock = acquireChainLock(candidate.ChainID);
  return tryDeleteCandidate<chainKind>(
      candidate, now, ttl, requireExpiry, context, [this](const std::string& k) { return store->getChain(k); },
      [this](const std::string& k) { return store->deleteChain(k); });
}

// ---- the passes -------------------------------------------------------------------------------

namespace {

// A TTL pass over the candidates of one kind. The stop signal ends it between candidates, so
// that shutdown does not wait for a long pass.
template <typename Rec, typename Try>
errord::Result<int> deleteExpired(const util::Context& stop, const std::vector<Rec>& candidates, Try tryDelete) {
  int removed = 0;
  for (const Rec& c : candidates) {
    // Returned as an error, not as a short count, so that gcLayersWithContext also skips the later
    // passes.
    if (stop.Done()) return errord::Unexpected(Error(ErrManagerClosing));
    auto deleted = tryDelete(c);
    if (!deleted) return errord::Unexpected(deleted.error());
    if (*deleted) ++removed;
  }
  return removed;
}

// A TTL pass over one kind: the expired unheld records, each deleted when it still is.
template <typename Kind, typename Try>
Error ttlPass(Manager& m, const char* label, Try tryDelete) {
  int64_t now;
  std::chrono::nanoseconds ttl;
  {
    // The time and TTL are read once, so one pass judges all its candidates alike. The block ends
    // before unheldCandidates, which takes the same mutex.
    std::lock_guard<std::mutex> guard(m.mutex);
    now = m.nowUnix();
    ttl = m.layerTTL;
  }
  // Zero or less switches the pass off. Without this check a ttl of 0 would make every stamped,
  // unheld record expire at once.
  if (ttl <= std::chrono::nanoseconds::zero()) return Error();
  auto candidates = unheldCandidates<Kind>(m, now, ttl);
  if (!candidates) return candidates.error();
  auto removed = deleteExpired(m.stopCh, *candidates, [&](const typename Kind::Record& c) {
    return tryDelete(c, now, ttl);
  });
  if (!removed) return removed.error();
  if (*removed > 0) logging::Infof("%s (ttl) finished: ttl=%s removed=%d", label, ttl, *removed);
  return Error();
}

}  // namespace

Error Manager::gcChainsByTTL() {
  return ttlPass<chainKind>(*this, "OCI chain GC", [this](const ChainRecord& c, int64_t now, auto ttl) {
    return tryDeleteChainCandidate(c, now, ttl, true, "during TTL GC");
  });
}

Error Manager::gcLayersByTTL() {
  return ttlPass<layerKind>(*this, "OCI GC", [this](const LayerRecord& c, int64_t now, auto ttl) {
    return tryDeleteLayerCandidate(c, now, ttl, true, "during TTL GC");
  });
}

namespace {

// A disk-pressure pass: least recently used first, measuring after each candidate, until the
// target is met. `label` is "OCI GC" or "OCI chain GC"; `what` names the candidates.
template <typename Rec, typename Snapshot, typename Try>
Error deleteUnderPressure(const util::Context& stop, const diskUsageFunc& usage, const std::string& root,
                          const char* label, const char* what, Snapshot snapshot, Try tryDelete) {
  auto start = usage(root);
  if (!start) return Errorf("failed to read disk usage: %w", start.error());
  // Starting and stopping use different marks, so a pass frees some room before it ends. With
  // marks 0.85 and 0.75, a reading of 0.8499 does nothing; 0.85 starts, 0.80 goes on and 0.75
  // stops after two candidates.
  if (*start < diskPressureStart) return Error();
  auto candidates = snapshot();
  if (!candidates) return candidates.error();
  if (candidates->empty()) {
    logging::Infof("%s (disk pressure): usage=%.4f >= %.2f but no unreferenced %s", label, *start, diskPressureStart,
                   what);
    return Error();
  }
  logging::Infof("%s (disk pressure) started: usage=%.4f target<=%.2f candidates=%d", label, *start,
                 diskPressureTarget, candidates->size());
  std::vector<Rec> order = std::move(*candidates);
  // Records never used have a time of 0 and go first; equal times keep the order of the listing.
  std::stable_sort(order.begin(), order.end(),
                   [](const Rec& a, const Rec& b) { return a.LastUsedUnix < b.LastUsedUnix; });
  double current = *start;
  int removed = 0;
  for (const Rec& c : order) {
    if (stop.Done()) return Error(ErrManagerClosing);
    auto deleted = tryDelete(c);
    if (!deleted) return deleted.error();
    // Measured even when the candidate was left, since usage can change for other reasons. A
    // failed reading ends the pass, as there is no longer a way to tell when to stop.
    auto now = usage(root);
    if (!now) return Errorf("failed to refresh disk usage: %w", now.error());
    current = *now;
    if (*deleted) ++removed;
    if (current <= diskPressureTarget) break;
  }
  logging::Infof("%s (disk pressure) finished: start_usage=%.4f end_usage=%.4f removed=%d", label, *start, current,
                 removed);
  return Error();
}

}  // namespace

Error Manager::gcChainsByDiskPressure() {
  diskUsageFunc usage;
  {
    std::lock_guard<std::mutex> guard(mutex);
    // Copied under the mutex and called without it, so a slow reading does not hold up the
    // manager, and the snapshot can take the mutex itself.
    usage = diskUsage;
  }
  // No TTL in the snapshot and requireExpiry=false go together: unheld records qualify whatever
  // their stamp, and the zero time and ttl passed along are not looked at.
  return deleteUnderPressure<ChainRecord>(
      stopCh, usage, root, "OCI chain GC", "lowerdirs", [this] { return unheldCandidates<chainKind>(*this, 0, std::nullopt); },
      [this](const ChainRecord& c) { return tryDeleteChainCandidate(c, 0, {}, false, "during GC"); });
}

Error Manager::gcLayersByDiskPressure() {
  diskUsageFunc usage;
  {
    std::lock_guard<std::mutex> guard(mutex);
    usage = diskUsage;
  }
  // Usage is read anew here, so chain removals count: if they brought it from 0.90 to 0.80, this
  // pass finds it below the 0.85 mark and deletes no layers.
  return deleteUnderPressure<LayerRecord>(
      stopCh, usage, root, "OCI GC", "layers", [this] { return unheldCandidates<layerKind>(*this, 0, std::nullopt); },
      [this](const LayerRecord& c) { return tryDeleteLayerCandidate(c, 0, {}, false, "during GC"); });
}

}  // namespace corvalod::oci
