// Start-up reconciliation: the key/value file, the cache directories and the kernel's mount table
// are brought back into agreement after an unclean stop, and the in-memory table is rebuilt.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "internal/logging/logging.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;
namespace fs = std::filesystem;

// Whether `path` exists. Only ENOENT and ENOTDIR mean gone; any other failure (a passing EACCES
// or EIO) is an error, so that nothing is deleted on a guess.
errord::Result<bool> pathExists(const std::string& path) {
  // An empty path counts as gone rather than as an error, so a record stored without a path is
  // treated like one whose directory has vanished.
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int e = errno;
  if (e == ENOENT || e == ENOTDIR) return false;
  return errord::Unexpected(Errorf("failed to stat %s: %w", path, Error::FromErrno(e)));
}

// The directories directly inside `dir`; an unreadable directory gives none.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Errors go to `ec` instead of being thrown. A failed open or a failed step ends the loop, and
  // the names gathered up to then are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    // is_directory follows links, so the symlink test is what keeps a link to a directory out of
    // the list. The callers hand these paths to a recursive removal.
    if (it->is_directory(tec) && !it->is_symlink(tec)) out.push_back(it->path().string());
  }
  return out;
}

// Removes every "tmp-" directory inside each directory of `dir`.
void removeStaleTempDirs(const std::string& dir) {
  for (const std::string& d : subdirectories(dir)) {
    for (const std::string& e : subdirectories(d)) {
      // The last path component alone decides. A failed removal is ignored, and the directory is
      // tried again at the next reconciliation.
      if (util::Base(e).starts_with("tmp-")) (void)util::RemoveAllOneFilesystem(e);
    }
  }
}

// The new zero time of a record whose count is repaired from `had` to `want`.
int64_t repairedZeroTime(int64_t want, int64_t zeroAt, int64_t now) {
  // The zero time is 0 while something holds a reference. With want 2 the result is 0; with want 0
  // and zeroAt 500 it stays 500, so a repair does not restart the time already spent unused; with
  // want 0 and zeroAt 0 it is `now`.
  if (want > 0) return 0;
  return zeroAt == 0 ? now : zeroAt;
}

}  // namespace

void Manager::cleanupStaleLayerTempDirs() { removeStaleTempDirs(layersDir); }
void Manager::cleanupStaleChainTempDirs() { removeStaleTempDirs(chainsDir); }

// The set holds cleaned paths of "fs" directories, while the loop walks their parents: /c/x stays
// only if /c/x/fs is in the set. An empty set removes each directory found here, so the set must
// be complete before the call.
void Manager::cleanupOrphanChainDirs(const std::set<std::string>& validChainPaths) {
  for (const std::string& d : subdirectories(chainsDir)) {
    if (validChainPaths.contains(util::CleanPath(util::Join(d, "fs")))) continue;
    (void)util::RemoveAllOneFilesystem(d);
  }
}

void Manager::cleanupOrphanManagedMounts(const std::set<std::string>& mountPoints,
                                         const std::set<std::string>& validMountPoints) {
  // The trailing slash keeps a sibling such as "mounts-old" from passing as part of "mounts". Both
  // sides are cleaned so that a plain text comparison is enough.
  const std::string prefix = util::CleanPath(mountsDir) + "/";
  for (const std::string& raw : mountPoints) {
    const std::string mp = util::CleanPath(raw);
    if (!mp.starts_with(prefix) || validMountPoints.contains(mp)) continue;
    // A mount that is already gone goes on to have its directory removed. After any other failure
    // the directory is left alone, because the mount may still be there.
    if (Error err = unmountFn(mp); err && !isNotMountedError(err)) {
      logging::Warnf("failed to cleanup orphan managed mount %s: %v", mp, err);
      continue;
    }
    // Stay on this filesystem: a mount still stacked there must not lead the removal into a
    // layer or chain directory.
    (void)util::RemoveAllOneFilesystem(util::Dir(mp));
  }
}

// There are three outcomes: an error when the store or stat cannot tell, false when a record or
// its path is missing, true otherwise, also for an empty list. The caller relies on the split:
// false drops the transaction, while an error stops the reconciliation with the transaction still
// stored.
errord::Result<bool> Manager::validateLayerDigests(const std::vector<std::string>& digests) {
  for (const std::string& d : digests) {
    auto rec = store->getLayer(d);
    if (!rec) return errord::Unexpected(rec.error());
    if (!*rec) return false;
    auto exists = pathExists((*rec)->Path);
    if (!exists) return errord::Unexpected(exists.error());
    if (!*exists) return false;
  }
  return true;
}

// This has the same three outcomes as validateLayerDigests. It reads the store afresh, so in
// reconcileState it sees the stale chain records deleted earlier in the same pass.
errord::Result<bool> Manager::validateChainIDs(const std::vector<std::string>& chainIDs) {
  for (const std::string& c : chainIDs) {
    auto rec = store->getChain(c);
    if (!rec) return errord::Unexpected(rec.error());
    if (!*rec) return false;
    auto exists = pathExists((*rec)->Path);
    if (!exists) return errord::Unexpected(exists.error());
    if (!*exists) return false;
  }
  return true;
}

// Each transaction left by an interrupted mount is either turned into a mount record or dropped.
// This has to run before reconcileState lists the mounts, so that a recovered mount is counted and
// enters the table like the others.
Error Manager::recoverMountTransactions(const std::set<std::string>& mountPoints, bool mountTableKnown) {
  auto txns = store->listMountTxns();
  if (!txns) return Errorf("failed to list mount transactions: %w", txns.error());
  for (const OciMountTxnRecord& t : *txns) {
    const auto drop = [&] { (void)store->deleteMountTxn(t.ImageURL); };
    if (t.ImageURL.empty() || t.MountPath.empty() || !t.LayerDigests || t.LayerDigests->empty()) {
      drop();
      continue;
    }
    // The mount road writes the mount record before it deletes the transaction, so a stop in
    // between leaves both. The record is then the complete one and the transaction is surplus.
    if (auto rec = store->getMount(t.ImageURL); rec && *rec) {
      drop();
      continue;
    }
    if (!mountTableKnown || !mountPoints.contains(t.MountPath)) {
      // Never mounted: the count repair and the orphan clean-up settle what it had reserved.
      drop();
      continue;
    }
    auto layersOK = validateLayerDigests(*t.LayerDigests);
    if (!layersOK) return Errorf("failed to validate mount transaction layers for %s: %w", t.ImageURL, layersOK.error());
    if (!*layersOK) {
      logging::Warnf("drop mount transaction for %s: missing layer metadata/path", t.ImageURL);
      drop();
      continue;
    }
    if (!t.ChainIDs.empty()) {
      auto chainsOK = validateChainIDs(t.ChainIDs);
      if (!chainsOK) {
        return Errorf("failed to validate mount transaction chains for %s: %w", t.ImageURL, chainsOK.error());
      }
      if (!*chainsOK) {
        logging::Warnf("drop mount transaction for %s: missing chain metadata/path", t.ImageURL);
        drop();
        continue;
      }
    }
    // The transaction is written without Env or ImageProcess, so neither is set here.
    // ImageProcessWithContext fetches a missing process from the registry when it is asked for.
    OciMountRecord rec{
        .ImageURL = t.ImageURL,
        .MountID = t.MountID,
        .MountPath = t.MountPath,
        .LayerDigests = t.LayerDigests,
        .ChainIDs = t.ChainIDs,
        .LowerDirs = t.LowerDirs,
        .CreatedAtUnix = t.CreatedAtUnix,
    };
    // The record is stored before the transaction is dropped. A stop in between leaves both, which
    // the getMount check settles next time; the other order could lose track of a live mount.
    if (Error err = store->putMount(rec)) return Errorf("failed to recover mount metadata for %s: %w", t.ImageURL, err);
    drop();
  }
  return Error();
}

Error Manager::reconcileState() {
  // The lock is held for the whole pass, so code that takes the same mutex does not see
  // `containers` half rebuilt.
  std::lock_guard<std::mutex> guard(mutex);
  containers.clear();
  cleanupStaleLayerTempDirs();
  cleanupStaleChainTempDirs();

  // Only layers whose directory was found enter this map. It later decides which mounts are usable
  // and which counts get repaired.
  std::map<std::string, LayerRecord> liveLayers;
  auto layers = store->listLayers();
  if (!layers) return Errorf("failed to list layers: %w", layers.error());
  for (const LayerRecord& l : *layers) {
    auto exists = pathExists(l.Path);
    if (!exists) return Errorf("failed to check layer %s: %w", l.Digest, exists.error());
    if (!*exists) {
      if (Error err = store->deleteLayer(l.Digest)) return Errorf("failed to delete stale layer %s: %w", l.Digest, err);
      continue;
    }
    liveLayers[l.Digest] = l;
  }

  std::map<std::string, ChainRecord> liveChains;
  std::set<std::string> validChainPaths;
  auto chains = store->listChains();
  if (!chains) return Errorf("failed to list chains: %w", chains.error());
  for (const ChainRecord& c : *chains) {
    auto exists = pathExists(c.Path);
    if (!exists) return Errorf("failed to check chain %s: %w", c.ChainID, exists.error());
    if (!*exists) {
      if (Error err = store->deleteChain(c.ChainID)) return Errorf("failed to delete stale chain %s: %w", c.ChainID, err);
      continue;
    }
    liveChains[c.ChainID] = c;
    validChainPaths.insert(util::CleanPath(c.Path));
  }
  // This comes after the whole chain list has been checked. With a partial set, directories still
  // in use would look like orphans, which is also why the failures above return instead of going
  // on.
  cleanupOrphanChainDirs(validChainPaths);

  // One snapshot serves the transactions, the mount records and the orphan clean-up, so the three
  // judge the same state.
  const managedMounts table = readMnts();
  if (table.err) return Errorf("failed to read /proc/mounts: %w", table.err);
  if (Error err = recoverMountTransactions(table.mounts, table.known)) return err;

  auto mounts = store->listMounts();
  if (!mounts) return Errorf("failed to list mounts: %w", mounts.error());
  std::map<std::string, int64_t> wantLayers, wantChains;
  std::set<std::string> validMountPoints;
  for (const OciMountRecord& r : *mounts) {
    const auto drop = [&] { (void)store->deleteMount(r.ImageURL); };
    if (r.ImageURL.empty() || r.MountPath.empty() || !r.LayerDigests || r.LayerDigests->empty()) {
      drop();
      continue;
    }
    // Absence from the table proves something only when the table is known. Otherwise the record
    // is kept and judged by its layers and chains.
    if (table.known && !table.mounts.contains(r.MountPath)) {
      drop();
      continue;
    }
    bool layersOK = true;
    for (const std::string& d : *r.LayerDigests) {
      auto it = liveLayers.find(d);
      if (it == liveLayers.end()) {
        layersOK = false;
        break;
      }
      auto exists = pathExists(it->second.Path);
      if (!exists) return Errorf("failed to check layer %s of %s: %w", d, r.ImageURL, exists.error());
      if (!*exists) {
        layersOK = false;
        break;
      }
    }
    if (!layersOK) {
      drop();
      continue;
    }
    if (!r.ChainIDs.empty()) {
      auto chainsOK = validateChainIDs(r.ChainIDs);
      if (!chainsOK) return Errorf("failed to validate chain metadata for %s: %w", r.ImageURL, chainsOK.error());
      if (!*chainsOK) {
        drop();
        continue;
      }
    }
    // Counting waits until every check has passed, so a dropped mount adds nothing. A digest
    // listed twice adds 2, which matches the unmount road, where each list entry is decremented
    // once.
    for (const std::string& d : *r.LayerDigests) ++wantLayers[d];
    for (const std::string& c : r.ChainIDs) ++wantChains[c];
    validMountPoints.insert(util::CleanPath(r.MountPath));
    containers[r.ImageURL] = ContainerInfo{
        .MountID = r.MountID,
        .ImageURL = r.ImageURL,
        .MountPath = r.MountPath,
        .LayerDigests = *r.LayerDigests,
        .ChainIDs = r.ChainIDs,
        .LowerDirs = r.LowerDirs.value_or(std::vector<std::string>{}),
        .Env = r.Env,
        .ImageProcess = r.ImageProcess,
        .CreatedAtUnix = r.CreatedAtUnix,
    };
  }
  // validMountPoints must be full by now; any earlier, live mounts would be taken for orphans and
  // unmounted.
  if (table.known) cleanupOrphanManagedMounts(table.mounts, validMountPoints);

  const int64_t now = nowUnix();
  // The surviving mounts decide the count, not the stored number. A stored 3 with two mounts
  // becomes 2; with none it becomes 0 and gets a zero time. A count that is already right is
  // skipped, so its LastUsedUnix is not refreshed.
  for (auto& [digest, l] : liveLayers) {
    const int64_t want = wantLayers.contains(digest) ? wantLayers[digest] : 0;
    if (l.RefCount == want) continue;
    l.RefCount = want;
    l.LastUsedUnix = now;
    l.RefZeroAtUnix = repairedZeroTime(want, l.RefZeroAtUnix, now);
    if (Error err = store->putLayer(l)) return Errorf("failed to fix layer refcount for %s: %w", digest, err);
  }
  // A failure here leaves the layer repairs in place. That does no harm, since each pass counts
  // again from the mounts.
  for (auto& [id, c] : liveChains) {
    const int64_t want = wantChains.contains(id) ? wantChains[id] : 0;
    if (c.RefCount == want) continue;
    c.RefCount = want;
    c.LastUsedUnix = now;
    c.RefZeroAtUnix = repairedZeroTime(want, c.RefZeroAtUnix, now);
    if (Error err = store->putChain(c)) return Errorf("failed to fix chain refcount for %s: %w", id, err);
  }
  return Error();
}

}  // namespace corvalod::oci
