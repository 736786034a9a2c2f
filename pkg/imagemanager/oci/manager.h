// The OCI image manager's shared core: the manager record with its keyed locks and in-memory
// mount table, the replaceable functions through which it mounts, unmounts, measures disk use and
// reads the mount table, timed operations, and the roll-back of what a failed mount reserved.
//
// Locks. `mutex` guards `containers` and the three lock maps; it is held only for map work and
// never while waiting for a keyed lock. Lock order: an image lock, then layer or chain locks;
// never an image lock while holding a layer or chain lock. The store has no lock of its own: each
// count change is one atomic transaction.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/util/channel.h"
#include "internal/util/context.h"
#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"
#include "pkg/imagemanager/imageregistry/client.h"
#include "pkg/imagemanager/oci/metadata_store.h"
#include "pkg/imagemanager/timedtrace/timedtrace.h"

namespace corvalod::oci {

inline constexpr int defaultGlobalLayerWorkers = 4;
inline constexpr std::chrono::minutes defaultLayerZeroRefTTL{30};
// Time between two garbage-collection cycles; the first runs one interval after construction.
inline constexpr std::chrono::seconds PruneInterval{120};
// Disk pressure: a collection pass starts at this used fraction and stops at the target.
inline constexpr double diskPressureStart = 0.85;
inline constexpr double diskPressureTarget = 0.75;

// One mounted image, as the in-memory table keeps it. A plain value: copies are independent.
struct ContainerInfo {
  std::string MountID;
  std::string ImageURL;
  std::string MountPath;
  std::vector<std::string> LayerDigests;  // bottom layer first
  std::vector<std::string> ChainIDs;      // same order
  std::vector<std::string> LowerDirs;     // mount order, top layer first
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
  int64_t CreatedAtUnix = 0;

  bool operator==(const ContainerInfo&) const = default;
};

struct imageLockEntry {
  std::mutex mu;
  int refs = 0;  // holders and waiters; guarded by the manager's mutex
};

// What the mount-table reader returns: the managed mount points, whether the table could be read
// at all, and a read error.
struct managedMounts {
  std::set<std::string> mounts;
  bool known = false;
  errord::Error err;
};

// Releases a keyed lock once: when called, or at the end of its scope.
class [[nodiscard]] keyedLockRelease {
 public:
  keyedLockRelease() = default;
  explicit keyedLockRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  keyedLockRelease(keyedLockRelease&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  keyedLockRelease& operator=(keyedLockRelease&& o) noexcept {
    if (this != &o) {
      (*this)();
      fn_ = std::exchange(o.fn_, nullptr);
    }
    return *this;
  }
  ~keyedLockRelease() { (*this)(); }
  void operator()() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// A timed operation of the manager: tracer "oci", identifier key "identifier", prefix "OCI trace".
class OCITimedOperation {
 public:
  explicit OCITimedOperation(timedtrace::Operation op) : op_(std::move(op)) {}
  void Stage(std::string_view name, std::chrono::nanoseconds d) { op_.Stage(name, d); }
  void RecordError(const errord::Error& err) { op_.RecordError(err); }
  void End() { op_.End(); }

 private:
  timedtrace::Operation op_;
};
std::pair<OCITimedOperation, util::Context> StartOCITimedOperation(const util::Context& ctx,
                                                                   const std::string& operation,
                                                                   const std::string& identifier);

using mountFunc = std::function<errord::Error(const std::string& target, const std::vector<std::string>& lowerDirs)>;
using unmountFunc = std::function<errord::Error(const std::string& target)>;
using diskUsageFunc = std::function<errord::Result<double>(const std::string& path)>;
using readMountsFunc = std::function<managedMounts()>;

// One layer as extraction needs it: its digest, its diff ID and its uncompressed tar stream.
class ociLayer {
 public:
  virtual ~ociLayer() = default;
  [[nodiscard]] virtual errord::Result<std::string> Digest() const = 0;
  [[nodiscard]] virtual errord::Result<std::string> DiffID() const = 0;
  [[nodiscard]] virtual errord::Result<std::unique_ptr<imageregistry::ReadCloser>> Uncompressed() const = 0;
};
// A registry layer. Its stream is opened without the caller's context: once a worker has taken a
// layer, its download is not interrupted.
std::shared_ptr<const ociLayer> registryLayer(imageregistry::Layer layer);

// The diff IDs of the image's layers: the configuration's list (which must match the layer count),
// or else each layer's own.
[[nodiscard]] errord::Result<std::vector<std::string>> resolveImageLayerDiffIDs(
    const util::Context& ctx, const imageregistry::Image& image, const std::vector<std::shared_ptr<const ociLayer>>& layers);
// The OCI chain IDs of a list of diff IDs, bottom first.
[[nodiscard]] errord::Result<std::vector<std::string>> buildChainIDs(const std::vector<std::string>& diffIDs);

inline constexpr errord::Sentinel ErrManagerClosing{"oci manager is closing"};

// What a mount hands back: the mount point, the image's environment and its default process.
struct MountResult {
  std::string MountPath;
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
};

// A mount without its process: what MountImage and MountImageWithContext answer.
struct ImageMount {
  std::string MountPath;
  std::vector<std::string> Env;
};

class Manager {
 public:
  // The record with the defaults of construction: empty table and lock maps, the stop signal,
  // the system clock, the default mount functions, the mount-table reader over `mountsDir`, 4
  // layer workers and a 30-minute TTL. `root` is the "oci" directory; its "layers", "lowerdirs"
  // and "mounts" directories are taken as they are (making them is construction's job).
  Manager(std::string root, std::string proxy, std::shared_ptr<imageregistry::Client> registry,
          std::unique_ptr<metadataStore> store);
  // Raises the stop signal and waits for the collection task and the layer workers.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  keyedLockRelease acquireImageLock(const std::string& imageURL);
  keyedLockRelease acquireLayerLock(const std::string& layerDigest);
  keyedLockRelease acquireChainLock(const std::string& chainID);

  std::optional<ContainerInfo> getContainer(const std::string& imageURL);
  void setContainer(const std::string& imageURL, ContainerInfo entry);
  void deleteContainer(const std::string& imageURL);

  // Gives back what a failed mount reserved; problems are logged, nothing is returned.
  void rollbackMountTransaction(const std::optional<OciMountTxnRecord>& txn,
                                const std::vector<std::string>& reservedDigests,
                                const std::vector<std::string>& reservedChainIDs);
  void rollbackReservedLayerRefs(const std::vector<std::string>& digests);
  void rollbackReservedChainRefs(const std::vector<std::string>& chainIDs);

  // The chain lower directories of one image (chains.cc): each reserved once, in image order; on
  // an error no reservation of the call remains.
  [[nodiscard]] errord::Result<std::vector<std::string>> ensureChainLowerDirs(
      const std::vector<std::string>& chainIDs, const std::vector<std::string>& layerPaths);
  [[nodiscard]] errord::Result<std::string> getOrCreateChainLowerDir(const std::string& chainID,
                                                                     const std::string& layerPath);
  [[nodiscard]] errord::Error materializeChainLowerDir(const std::string& sourcePath, const std::string& targetPath);

  // Layer extraction through the shared worker pool (extract.cc).
  [[nodiscard]] errord::Result<std::pair<std::vector<std::string>, std::vector<std::string>>> extractLayersWithWorkers(
      const util::Context& ctx, const std::vector<std::shared_ptr<const ociLayer>>& layers);
  void ensureLayerWorkerPool();
  [[nodiscard]] errord::Result<LayerRecord> ensureLayerExtracted(const ociLayer& layer);
  // Raises the stop signal and waits until every layer worker has returned.
  void stopLayerWorkers();

  // Raises the stop signal (once).
  void raiseStop();
  int64_t nowUnix() const;

  // The mount road: the existing mount of the URL, or a new read-only root made from its image.
  [[nodiscard]] errord::Result<MountResult> MountImageConfigWithContext(const util::Context& ctx,
                                                                        const std::string& imageURL);
  // The image's default process; the image must be mounted.
  [[nodiscard]] errord::Result<std::optional<imageconfig::Process>> ImageProcessWithContext(
      const util::Context& ctx, const std::string& imageURL);
  [[nodiscard]] errord::Error UnmountImageWithContext(const util::Context& ctx, const std::string& imageURL);
  // The same roads with a background context where none is given, and without the process.
  [[nodiscard]] errord::Result<ImageMount> MountImage(const std::string& imageURL);
  [[nodiscard]] errord::Result<ImageMount> MountImageWithContext(const util::Context& ctx, const std::string& imageURL);
  [[nodiscard]] errord::Error UnmountImage(const std::string& imageURL);
  // The stored mounts without environment and process, sorted by URL.
  [[nodiscard]] errord::Result<std::vector<OciMountRecord>> ListMountedDetails();
  [[nodiscard]] errord::Result<std::vector<std::string>> ListMountedImageURLs();
  // Raises the stop signal, waits for a collection cycle in progress and for the layer workers,
  // unmounts every mount of the table and closes the key/value file (later store calls fail).
  // Later calls succeed without doing anything further.
  [[nodiscard]] errord::Error Close();

  [[nodiscard]] errord::Result<std::shared_ptr<imageregistry::Image>> fetchImage(const util::Context& ctx,
                                                                                const std::string& imageURL);
  [[nodiscard]] errord::Error persistContainer(const ContainerInfo& info);

  // ---- start-up reconciliation (reconcile.cc) --------------------------------------------------
  // Brings the key/value file, the cache directories and the mount table back into agreement and
  // rebuilds the in-memory table. Runs once, before any other task uses the manager. A path counts
  // as gone only when examining it fails with ENOENT or ENOTDIR; any other failure ends the
  // reconciliation with an error naming the path, so a passing EACCES or EIO deletes nothing.
  [[nodiscard]] errord::Error reconcileState();
  [[nodiscard]] errord::Error recoverMountTransactions(const std::set<std::string>& mountPoints, bool mountTableKnown);
  [[nodiscard]] errord::Result<bool> validateLayerDigests(const std::vector<std::string>& digests);
  [[nodiscard]] errord::Result<bool> validateChainIDs(const std::vector<std::string>& chainIDs);
  void cleanupStaleLayerTempDirs();
  void cleanupStaleChainTempDirs();
  void cleanupOrphanChainDirs(const std::set<std::string>& validChainPaths);
  void cleanupOrphanManagedMounts(const std::set<std::string>& mountPoints,
                                  const std::set<std::string>& validMountPoints);

  // ---- garbage collection (gc.cc) ---------------------------------------------------------------
  // Starts the collection task (once); stopPruneLoop raises the stop signal and waits for the
  // task, a cycle in progress included (a cycle checks the signal between candidates).
  void startPruneLoop();
  void stopPruneLoop();
  // Replaces the time between cycles; the next cycle comes one new interval from now.
  void setPruneInterval(std::chrono::nanoseconds interval);
  void pruneImagesLoop();
  // One collection cycle: the chain and layer TTL passes, then the two disk-pressure passes.
  [[nodiscard]] errord::Error gcLayersWithContext(const util::Context& ctx);
  [[nodiscard]] errord::Error gcChainsByTTL();
  [[nodiscard]] errord::Error gcLayersByTTL();
  [[nodiscard]] errord::Error gcChainsByDiskPressure();
  [[nodiscard]] errord::Error gcLayersByDiskPressure();
  // Deletes the candidate's directory and record when the stored record, read again under the
  // keyed lock, is still unheld with the same path (and expired, when required).
  [[nodiscard]] errord::Result<bool> tryDeleteLayerCandidate(const LayerRecord& candidate, int64_t now,
                                                             std::chrono::nanoseconds ttl, bool requireExpiry,
                                                             const std::string& context);
  [[nodiscard]] errord::Result<bool> tryDeleteChainCandidate(const ChainRecord& candidate, int64_t now,
                                                             std::chrono::nanoseconds ttl, bool requireExpiry,
                                                             const std::string& context);

  // Sizes of the keyed lock maps (tests and diagnostics).
  size_t lockEntries();

  // ---- the record ------------------------------------------------------------------------------
  std::string root;
  std::string layersDir, chainsDir, mountsDir;
  std::string proxy;
  std::shared_ptr<imageregistry::Client> registry;
  std::unique_ptr<metadataStore> store;

  std::mutex mutex;
  std::map<std::string, ContainerInfo> containers;                      // guarded by mutex
  std::map<std::string, std::shared_ptr<imageLockEntry>> imageLocks;    // guarded by mutex
  std::map<std::string, std::shared_ptr<imageLockEntry>> layerLocks;    // guarded by mutex
  std::map<std::string, std::shared_ptr<imageLockEntry>> chainLocks;    // guarded by mutex

  std::once_flag stopOnce;
  util::Context stopCh;  // ends when the stop signal is raised
  std::function<std::chrono::system_clock::time_point()> now;
  mountFunc mountFn;
  unmountFunc unmountFn;
  diskUsageFunc diskUsage;
  readMountsFunc readMnts;

  int layerWorkers = defaultGlobalLayerWorkers;
  // The layer worker pool: its job queue, the running workers (joined as a wait group is waited
  // for), its start-once guard and its mutex.
  std::shared_ptr<util::Channel<std::function<void()>>> layerJobs;
  std::vector<std::jthread> layerPoolWG;
  std::once_flag layerPoolOnce;
  std::mutex layerPoolMu;
  std::chrono::nanoseconds layerTTL = defaultLayerZeroRefTTL;
  std::chrono::nanoseconds pruneInterval = PruneInterval;  // guarded by mutex

 private:
  // The collection task, its start and join guard, and the wake-up of its wait.
  std::thread pruneTask_;
  std::mutex pruneTaskMu_;
  std::condition_variable_any pruneWake_;
  uint64_t pruneRearm_ = 0;  // guarded by mutex

  keyedLockRelease acquire(std::map<std::string, std::shared_ptr<imageLockEntry>>& locks, const std::string& key);
  std::function<void()> stopCancel_;
};

// Builds the manager over "oci" under `rootWorkDir`; `cfgTempPath` (may be empty) names the
// backend template whose registry proxy the manager uses; without a shared client the manager
// makes an anonymous one.
[[nodiscard]] errord::Result<std::unique_ptr<Manager>> NewManager(
    const std::string& rootWorkDir, const std::string& cfgTempPath,
    std::shared_ptr<imageregistry::Client> sharedRegistryClient = nullptr);

// The proxy URL of a backend template: its registry proxy, else its oss proxy.
[[nodiscard]] errord::Result<std::string> loadConfigProxy(const std::string& cfgPath);

// The mount directory name of an image URL: "vostrel-oci-", the URL with "/" and ":" replaced by
// "-" cut to 50 bytes, "-" and the first 16 hex digits of the URL's SHA-256.
std::string generateContainerID(const std::string& imageURL);

// The SHA-256 of `s` in lower-case hex.
std::string Sha256Hex(std::string_view s);

// ---- mount primitives (the defaults of the replaceable functions) -----------------------------

// One lower directory: a read-only bind mount of it. Several: a read-only overlay, its lower
// directories in the order given (topmost first). Overlay data longer than the kernel takes in
// one page is given with the directories relative to their common parent, from a thread that has
// its own working directory there.
[[nodiscard]] errord::Error defaultOverlayMount(const std::string& target, const std::vector<std::string>& lowerDirs);
// "lowerdir=" + the directories joined with ":"; "lowerDirs is empty" for none.
[[nodiscard]] errord::Result<std::string> buildOverlayMountData(const std::vector<std::string>& lowerDirs);
[[nodiscard]] errord::Error mountReadonlyBind(const std::string& source, const std::string& target);
// One unmount without detaching or forcing; the errno stays in the error.
[[nodiscard]] errord::Error defaultOverlayUnmount(const std::string& target);
// The mount points below `mountsDir` in this thread's mount table, with the table's octal
// escapes decoded. No mount table at all: an empty set, known false, no error.
managedMounts readManagedMounts(const std::string& mountsDir);
// The same over a given mountinfo file.
managedMounts readManagedMountsFrom(const std::string& mountinfoPath, const std::string& mountsDir);
[[nodiscard]] errord::Result<double> defaultDiskUsage(const std::string& path);

// True when an unmount failed only because nothing was mounted: EINVAL or ENOENT in the chain,
// or, without an errno, an error text containing "not mounted" in any letter case.
bool isNotMountedError(const errord::Error& err);

// The sizes of every entry below `root` (itself included) that is not a directory; symbolic links
// count their own size. The first error ends the walk.
[[nodiscard]] errord::Result<int64_t> dirSizeBytes(const std::string& root);

}  // namespace corvalod::oci
