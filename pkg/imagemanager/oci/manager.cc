/*
 * Builds the manager record and supplies what its mount and collection code shares: timed
 * operations, the stop signal, locks by key, the in-memory mount table and the roll-back of a
 * failed mount. The three kinds of keyed lock run through one acquire function, which keeps an
 * entry in its map only while somebody holds or awaits it. Table access takes and drops the mutex
 * within one call, so a sequence of calls that must not interleave needs the image lock around it.
 */
#include "pkg/imagemanager/oci/manager.h"

#include "internal/logging/logging.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"

namespace corvalod::oci {

std::pair<OCITimedOperation, util::Context> StartOCITimedOperation(const util::Context& ctx,
                                                                   const std::string& operation,
                                                                   const std::string& identifier) {
  auto [out, op] = timedtrace::Start(ctx, timedtrace::Config{
                                              .TracerName = "oci",
                                              .Operation = operation,
                                              .IdentifierKey = "identifier",
                                              .IdentifierValue = identifier,
                                              .LogPrefix = "OCI trace",
                                              .Attributes = {{"oci.operation", operation},
                                                             {"oci.identifier", identifier}},
                                          });
  return {OCITimedOperation(std::move(op)), std::move(out)};
}

// The directory initializers read the member root, since root_ has been moved from by then; root
// must therefore stay declared before them. A root of /w/oci gives /w/oci/layers, /w/oci/lowerdirs
// and /w/oci/mounts.
Manager::Manager(std::string root_, std::string proxy_, std::shared_ptr<imageregistry::Client> registry_,
                 std::unique_ptr<metadataStore> store_)
    : root(std::move(root_)),
      layersDir(util::Join(root, "layers")),
      chainsDir(util::Join(root, "lowerdirs")),
      mountsDir(util::Join(root, "mounts")),
      proxy(std::move(proxy_)),
      registry(std::move(registry_)),
      store(std::move(store_)) {
  auto [ctx, cancel] = util::WithCancel(util::Background());
  stopCh = ctx;
  stopCancel_ = cancel;
  now = [] { return std::chrono::system_clock::now(); };
  mountFn = defaultOverlayMount;
  unmountFn = defaultOverlayUnmount;
  diskUsage = defaultDiskUsage;
  // The reader holds its own copy of the path, so assigning mountsDir later does not redirect it.
  readMnts = [dir = mountsDir] { return readManagedMounts(dir); };
}

void Manager::raiseStop() {
  std::call_once(stopOnce, [this] { stopCancel_(); });
}

// Goes through the replaceable clock, in whole seconds: 12.9 s after the epoch gives 12.
int64_t Manager::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

// A caller is counted before it waits. With A holding and B waiting, refs is 2; A's release leaves
// 1 and the entry stays, and B's release erases it. Counting after the wait would let A erase the
// entry, and a third caller would then get a fresh mutex and run beside B.
keyedLockRelease Manager::acquire(std::map<std::string, std::shared_ptr<imageLockEntry>>& locks,
                                  const std::string& key) {
  std::shared_ptr<imageLockEntry> entry;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<imageLockEntry>();
    ++slot->refs;
    entry = slot;
  }
  // The wait happens outside `mutex`, so other keys are not held up.
  entry->mu.lock();
  // The closure owns a share of the entry, so the mutex outlives its removal from the map. It
  // refers to the manager and the map directly, so it must run before the manager is destroyed.
  return keyedLockRelease([this, &locks, key, entry] {
    entry->mu.unlock();
    std::lock_guard<std::mutex> guard(mutex);
    if (--entry->refs == 0) {
      auto it = locks.find(key);
      if (it != locks.end() && it->second == entry) locks.erase(it);
    }
  });
}

keyedLockRelease Manager::acquireImageLock(const std::string& imageURL) { return acquire(imageLocks, imageURL); }
keyedLockRelease Manager::acquireLayerLock(const std::string& layerDigest) { return acquire(layerLocks, layerDigest); }
keyedLockRelease Manager::acquireChainLock(const std::string& chainID) { return acquire(chainLocks, chainID); }

size_t Manager::lockEntries() {
  std::lock_guard<std::mutex> guard(mutex);
  return imageLocks.size() + layerLocks.size() + chainLocks.size();
}

// Returns a copy, which stays valid but does not follow later changes to the table.
std::optional<ContainerInfo> Manager::getContainer(const std::string& imageURL) {
  std::lock_guard<std::mutex> guard(mutex);
  auto it = containers.find(imageURL);
  if (it == containers.end()) return std::nullopt;
  return it->second;
}

void Manager::setContainer(const std::string& imageURL, ContainerInfo entry) {
  std::lock_guard<std::mutex> guard(mutex);
  containers[imageURL] = std::move(entry);
}

void Manager::deleteContainer(const std::string& imageURL) {
  std::lock_guard<std::mutex> guard(mutex);
  containers.erase(imageURL);
}

// Unmounts first, so the layer and chain references are held while the mount may still use their
// directories. A failed step is logged and the rest still run. Without a transaction only the
// references are given back.
void Manager::rollbackMountTransaction(const std::optional<OciMountTxnRecord>& txn,
                                       const std::vector<std::string>& reservedDigests,
                                       const std::vector<std::string>& reservedChainIDs) {
  if (txn) {
    // The mount may have failed before anything was attached, so "not mounted" counts as success
    // here.
    if (errord::Error err = unmountFn(txn->MountPath); err && !isNotMountedError(err)) {
      logging::Warnf("failed to rollback mount %s: %v", txn->MountPath, err);
    }
  }
  rollbackReservedLayerRefs(reservedDigests);
  rollbackReservedChainRefs(reservedChainIDs);
  if (!txn) return;
  if (errord::Error err = store->deleteMountTxn(txn->ImageURL)) {
    logging::Warnf("failed to delete rollback mount transaction for %s: %v", txn->ImageURL, err);
  }
  // The mount point may still be mounted when its unmount failed: the removal must not walk
  // into it and empty the chain directory behind it.
  if (!txn->MountPath.empty()) (void)util::RemoveAllOneFilesystem(util::Dir(txn->MountPath));
}

// Each listed digest costs one decrement, so a digest reserved twice must be listed twice. A
// missing record is passed over silently, and a failure does not stop the remaining ones.
void Manager::rollbackReservedLayerRefs(const std::vector<std::string>& digests) {
  for (const std::string& d : digests) {
    if (d.empty()) continue;
    auto r = store->decrementLayerRef(d, nowUnix());
    if (!r && !errord::Is(r.error(), ErrLayerNotFound)) {
      logging::Warnf("failed to rollback refcount for layer %s: %v", d, r.error());
    }
  }
}

void Manager::rollbackReservedChainRefs(const std::vector<std::string>& chainIDs) {
  for (const std::string& c : chainIDs) {
    if (c.empty()) continue;
    auto r = store->decrementChainRef(c, nowUnix());
    if (!r && !errord::Is(r.error(), ErrChainNotFound)) {
      logging::Warnf("failed to rollback refcount for chain %s: %v", c, r.error());
    }
  }
}

}  // namespace corvalod::oci
