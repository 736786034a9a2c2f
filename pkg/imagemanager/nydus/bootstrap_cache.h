// The bootstrap cache: each fetched Nydus bootstrap kept on disk, with the image's environment and
// default process, so that a daemon started later for the same image URL gets its bootstrap as a
// hard link and its environment and process from two small files, without the registry.
//
// Layout: for an output directory D the cache directory is ".bootstrap_cache" in the parent of D
// (D cleaned first, so a trailing slash changes nothing). An entry is named by the SHA-256 of the
// image URL as given (64 lower-case hex digits) and is up to three files:
//   <key>.bootstrap  a hard link to the daemons' "bootstrap" files (same inode)
//   <key>.env        the environment as a compact JSON array (an absent one as [])
//   <key>.process    the default process as JSON, only when there is one
// The sidecars are written as "<name>.tmp" and renamed over the final name. A bootstrap file's
// modification time is set on every store and every reuse; it orders the entries when the
// directory is read again after a restart. Each directory keeps at most `capacity` entries and
// drops the least recently used with its sidecars.
//
// Locks, in the order they may be held: a key's lock, then the root's `mu`; the cache's `mu` is
// taken alone, only to find a root. A root's `mu` is never held while a key lock is awaited. A
// key's lock is held across a whole Link or Store, so the two never interleave for one image URL
// and one cache directory; other keys run in parallel.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"

namespace corvalod::imagemanager::nydus {

inline constexpr int defaultBootstrapCacheCap = 128;
inline constexpr const char* kBootstrapCacheDirName = ".bootstrap_cache";

// The SHA-256 of the image URL exactly as given, in hex.
std::string bootstrapCacheKey(const std::string& imageURL);
// "bootstrap" in `outputDir`.
std::string bootstrapOutputPath(const std::string& outputDir);
// ".bootstrap_cache" in the parent of the cleaned `outputDir`.
std::string bootstrapCacheDir(const std::string& outputDir);

struct bootstrapCacheEntry {
  std::string key;
  std::string path;  // the entry's ".bootstrap" file
};

struct bootstrapCacheLock {
  std::mutex mu;
  int refs = 0;  // holders and waiters; guarded by the root's mu
};

struct bootstrapCacheFile {
  std::string key;
  std::string path;
  std::chrono::system_clock::time_point modTime;
};

class bootstrapCacheRoot {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  bootstrapCacheRoot(std::string root, Clock now, int capacity)
      : root(std::move(root)), now(std::move(now)), capacity(capacity) {}

  const std::string root;
  const Clock now;
  const int capacity;

  std::mutex mu;
  // Guarded by mu. Every key of `entries` has exactly one element in `lru` (most recent first).
  bool initialized = false;
  std::list<bootstrapCacheEntry> lru;
  std::unordered_map<std::string, std::list<bootstrapCacheEntry>::iterator> entries;
  std::unordered_map<std::string, std::shared_ptr<bootstrapCacheLock>> keyLocks;

  // Locks the key (waiting outside mu); the returned function releases it.
  std::function<void()> acquireKeyLock(const std::string& key);
  // Under mu: reads the directory once, applying the bound.
  [[nodiscard]] errord::Error ensureInitialized();
  // Under mu: the paths of the entries dropped by the bound, oldest first.
  std::vector<std::string> evictLocked();
  // Under mu: moves or puts the key at the front, then applies the bound.
  std::vector<std::string> recordAccess(const std::string& key, const std::string& cachePath);
  void removeEntryLocked(const std::string& key);
};

struct bootstrapLinkResult {
  std::string path;  // on a hit: "bootstrap" in the output directory
  std::optional<std::vector<std::string>> env;
  std::optional<imageconfig::Process> process;
  bool hit = false;
};

class bootstrapCache {
 public:
  using Clock = bootstrapCacheRoot::Clock;
  // A capacity of 0 or less means no bound.
  bootstrapCache(int capacity, Clock now) : now_(std::move(now)), capacity_(capacity) {}

  // Links the cached bootstrap of `imageURL` to "bootstrap" in `outputDir`. A miss is no error;
  // an error means the cache is unusable for this call.
  [[nodiscard]] errord::Result<bootstrapLinkResult> Link(const std::string& imageURL, const std::string& outputDir);
  // Puts `bootstrapPath` (in `outputDir`) into the cache with both sidecars and applies the bound.
  [[nodiscard]] errord::Error Store(const std::string& imageURL, const std::string& outputDir,
                                    const std::string& bootstrapPath, const std::vector<std::string>& env,
                                    const std::optional<imageconfig::Process>& process);

  std::shared_ptr<bootstrapCacheRoot> rootForOutput(const std::string& outputDir);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<bootstrapCacheRoot>> roots_;  // guarded by mu_
  const Clock now_;
  const int capacity_;
};

std::unique_ptr<bootstrapCache> newBootstrapCache();
std::unique_ptr<bootstrapCache> newBootstrapCacheWithCapacity(int capacity, bootstrapCache::Clock now = nullptr);

// Makes `targetPath` a hard link to `sourcePath` (nothing when both already name one file).
[[nodiscard]] errord::Error ensureHardLink(const std::string& sourcePath, const std::string& targetPath);

}  // namespace corvalod::imagemanager::nydus
