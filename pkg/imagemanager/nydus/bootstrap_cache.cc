/*
 * Keeps nydus bootstrap files for reuse across containers of the same image, sharing them by hard
 * link instead of copying. Output directories with the same parent share one cache root, which
 * holds an in-memory LRU index over the files on disk. Store links a bootstrap into the root and
 * writes its environment and process beside it as JSON; Link links it back out and reads those
 * sidecars. Both take the key's lock first and the root's `mu` second, holding `mu` only around
 * index work. File modification times carry the LRU order over a restart, when the first use of a
 * root rebuilds the index from its directory.
 */
#include "pkg/imagemanager/nydus/bootstrap_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/imagemanager/nydus/image.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::imagemanager::nydus {
namespace {

using errord::Error;
using errord::Errorf;

constexpr std::string_view kBootstrapSuffix = ".bootstrap";

struct logFields {
  std::string imageURL, cacheKey, cacheRoot, cachePath, outputPath, bootstrapPath;
};

// Only the values that are set.
logging::Entry bootstrapCacheLogFields(const logFields& f) {
  logging::Entry e;
  const std::pair<const char*, const std::string*> all[] = {
      {"image_url", &f.imageURL},     {"cache_key", &f.cacheKey},     {"cache_root", &f.cacheRoot},
      {"cache_path", &f.cachePath},   {"output_path", &f.outputPath}, {"bootstrap_path", &f.bootstrapPath},
  };
  for (const auto& [key, value] : all) {
    if (!value->empty()) e = e.WithField(key, *value);
  }
  return e;
}

// Follows symbolic links and accepts only a regular file, so it is stricter than the directory
// scan in ensureInitialized; an indexed dangling link is dropped when Link reaches it.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Compares device and inode, so two hard links to one file count as the same whatever their paths.
// A path that cannot be examined counts as different.
bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Sets both access and modification time. The result is ignored: a failed update costs only the
// entry's place in the order after a restart.
void touchFile(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Division truncates toward zero, but tv_nsec must lie in 0..999999999. For a time 1.5 s before
  // the epoch, ns is -1500000000, giving -1 s and -500000000 ns, which becomes -2 s and 500000000
  // ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  const timespec times[2] = {ts, ts};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The stem that an entry's files share: "abc.bootstrap" gives "abc", and from it "abc.env" and
// "abc.process".
std::string sidecarBase(const std::string& bootstrapPath) {
  return std::string(util::TrimSuffix(bootstrapPath, kBootstrapSuffix));
}

void removeBootstrapCacheSidecars(const std::string& bootstrapPath) {
  const std::string base = sidecarBase(bootstrapPath);
  ::unlink((base + ".env").c_str());
  ::unlink((base + ".process").c_str());
}

// Unlinks only the cache's own names. An output directory that was hard-linked to the bootstrap
// keeps its file, since the data lives until its last link goes.
void removeCacheFiles(const std::string& bootstrapPath) {
  ::unlink(bootstrapPath.c_str());
  removeBootstrapCacheSidecars(bootstrapPath);
}

// Writes `data` to `path` + ".tmp" (0644) and renames it over `path`.
Error writeSidecar(const std::string& path, const std::string& data) {
  // The rename replaces the old file in one step, so a reader sees either the old content or all
  // of the new. The temporary name is fixed, so writers of one entry must not overlap; Store holds
  // the key's lock for this.
  const std::string tmp = path + ".tmp";
  util::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Errorf("open %s: %w", tmp, Error::FromErrno(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd.Get(), data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write %s: %w", tmp, Error::FromErrno(errno));
    // A write may take only part of the data, so the loop goes on from where it stopped.
    off += static_cast<size_t>(w);
  }
  if (Error err = fd.Close()) return Errorf("close %s: %w", tmp, err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("rename %s %s: %w", tmp, path, Error::FromErrno(errno));
  }
  return Error();
}

Error writeEnvSidecar(const std::string& path, const std::vector<std::string>& env) {
  nlohmann::json doc = nlohmann::json::array();
  for (const std::string& e : env) doc.push_back(e);
  // With the library's default handler, dump throws on a string that is not valid UTF-8, which an
  // environment entry may be. This mode writes the replacement character for the bad bytes
  // instead.
  return writeSidecar(path, doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Error writeProcessSidecar(const std::string& path, const std::optional<imageconfig::Process>& process) {
  // Returns before any file is opened; Store logs it like a failed write.
  if (!process) return Error::New("image process is unresolved");
  return writeSidecar(path, imageconfig::MarshalProcess(*process));
}

// Reads to the end of the file. An empty file gives an empty string, and a failed open or read
// gives nothing, even if some bytes had already arrived.
std::optional<std::string> readSmallFile(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Absent when the file is missing or not a JSON array of strings; [] is a present, empty list.
std::optional<std::vector<std::string>> readEnvSidecar(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  // The `false` turns exceptions off: malformed text, including an empty file, comes back as a
  // discarded value.
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> env;
  for (const nlohmann::json& e : doc) {
    // One bad element voids the whole list, so a caller does not get a partial environment.
    if (!e.is_string()) return std::nullopt;
    env.push_back(e.get<std::string>());
  }
  return env;
}

std::optional<imageconfig::Process> readProcessSidecar(const std::string& path) {
  auto text = readSmallFile(path);
  if (!text) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto p = imageconfig::ProcessFromJson(doc);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

// An image URL contains slashes, so its digest serves as the file name. The key depends on the
// URL's text alone: two spellings of one image get two entries.
std::string bootstrapCacheKey(const std::string& imageURL) { return oci::Sha256Hex(imageURL); }

std::string bootstrapOutputPath(const std::string& outputDir) { return util::Join(outputDir, kBootstrapFileName); }

// The cache sits beside the output directory: "/data/a" and "/data/b" both use the cache directory
// under "/data". Cleaning first drops a trailing slash, which would otherwise make "/data/a/" its
// own parent. Staying close also matters because hard links cannot cross file systems.
std::string bootstrapCacheDir(const std::string& outputDir) {
  return util::Join(util::Dir(util::CleanPath(outputDir)), kBootstrapCacheDirName);
}

Error ensureHardLink(const std::string& sourcePath, const std::string& targetPath) {
  // Not just a shortcut: if both paths name the same directory entry, the unlink below would
  // delete the source before it could be linked.
  if (sameFile(sourcePath, targetPath)) return Error();
  if (Error err = util::Os().MkdirAll(util::Dir(targetPath), 0755)) {
    return Errorf("failed to create bootstrap parent dir for %s: %w", targetPath, err);
  }
  // link() refuses an existing target, so the old one goes first; a target that was already absent
  // is fine.
  if (::unlink(targetPath.c_str()) != 0 && errno != ENOENT) {
    return Errorf("failed to replace bootstrap target %s: %w", targetPath, Error::FromErrno(errno));
  }
  int rc;
  do {
    rc = ::link(sourcePath.c_str(), targetPath.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errorf("link %s %s: %w", sourcePath, targetPath, Error::FromErrno(errno));
  return Error();
}

// ---- a cache directory ------------------------------------------------------------------------

std::function<void()> bootstrapCacheRoot::acquireKeyLock(const std::string& key) {
  std::shared_ptr<bootstrapCacheLock> l;
  {
    std::lock_guard g(mu);
    auto& slot = keyLocks[key];
    if (!slot) slot = std::make_shared<bootstrapCacheLock>();
    slot->refs++;
    l = slot;
  }
  // Taken after `mu` is released; waiting here with `mu` held would block every other key and the
  // holder's own release.
  l->mu.lock();
  return [this, key, l] {
    l->mu.unlock();
    std::lock_guard g(mu);
    if (--l->refs == 0) {
      auto it = keyLocks.find(key);
      if (it != keyLocks.end() && it->second == l) keyLocks.erase(it);
    }
  };
}

// Needs `mu`. Drops the entry from the list and the map together, since the map stores list
// iterators; the files on disk stay.
void bootstrapCacheRoot::removeEntryLocked(const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end()) return;
  lru.erase(it->second);
  entries.erase(it);
}

// Needs `mu`. Trims the index from its oldest end and returns the paths, leaving the deletion to
// the caller. A capacity of zero or less means no limit.
std::vector<std::string> bootstrapCacheRoot::evictLocked() {
  std::vector<std::string> paths;
  if (capacity <= 0) return paths;
  while (entries.size() > static_cast<size_t>(capacity)) {
    // A copy, because removeEntryLocked destroys the list node while its key is still in use.
    const bootstrapCacheEntry oldest = lru.back();
    paths.push_back(oldest.path);
    removeEntryLocked(oldest.key);
  }
  return paths;
}

// Needs `mu`. Puts the key at the front before trimming, so with a positive capacity the new entry
// is not its own victim: at capacity 2, recording C over B, A gives C, B, A and evicts A.
std::vector<std::string> bootstrapCacheRoot::recordAccess(const std::string& key, const std::string& cachePath) {
  if (auto it = entries.find(key); it != entries.end()) {
    it->second->path = cachePath;
    // Splicing moves the node without invalidating its iterator, so the map needs no update.
    lru.splice(lru.begin(), lru, it->second);
  } else {
    lru.push_front(bootstrapCacheEntry{key, cachePath});
    entries[key] = lru.begin();
  }
  return evictLocked();
}

// Needs `mu`. Scans the directory on first use only; `initialized` is set at the end, so after an
// error the next call tries again.
Error bootstrapCacheRoot::ensureInitialized() {
  if (initialized) return Error();
  if (Error err = util::Os().MkdirAll(root, 0755)) return Errorf("failed to create bootstrap cache dir %s: %w", root, err);
  DIR* d = ::opendir(root.c_str());
  if (!d) return Errorf("failed to read bootstrap cache dir %s: %w", root, Error::FromErrno(errno));
  std::vector<bootstrapCacheFile> files;
  while (dirent* de = ::readdir(d)) {
    const std::string name = de->d_name;
    // Sidecars and temporary files lack the suffix and are skipped. The length test also skips a
    // file named just ".bootstrap", whose key would be empty.
    if (name.size() <= kBootstrapSuffix.size() || !name.ends_with(kBootstrapSuffix)) continue;
    const std::string path = util::Join(root, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    files.push_back({name.substr(0, name.size() - kBootstrapSuffix.size()), path, mtime});
  }
  ::closedir(d);
  // Newest first, so that appending leaves the oldest at the back, where eviction starts. With
  // times 10, 30, 20 and capacity 2 the list becomes 30, 20, 10 and the file of time 10 is
  // deleted.
  std::stable_sort(files.begin(), files.end(),
                   [](const bootstrapCacheFile& a, const bootstrapCacheFile& b) { return a.modTime > b.modTime; });
  for (const bootstrapCacheFile& f : files) {
    if (entries.contains(f.key)) continue;
    lru.push_back(bootstrapCacheEntry{f.key, f.path});
    entries[f.key] = std::prev(lru.end());
  }
  const std::vector<std::string> evicted = evictLocked();
  for (const std::string& p : evicted) removeCacheFiles(p);
  initialized = true;
  logging::WithField("cache_root", root)
      .WithField("cache_entries", static_cast<int64_t>(entries.size()))
      .WithField("evicted_entries", static_cast<int64_t>(evicted.size()))
      .WithField("capacity", static_cast<int64_t>(capacity))
      .Debugf("initialized nydus bootstrap cache");
  return Error();
}

// ---- the cache --------------------------------------------------------------------------------

std::unique_ptr<bootstrapCache> newBootstrapCache() { return newBootstrapCacheWithCapacity(defaultBootstrapCacheCap); }

std::unique_ptr<bootstrapCache> newBootstrapCacheWithCapacity(int capacity, bootstrapCache::Clock now) {
  // An empty clock falls back to the system clock, the one that file times are compared with after
  // a restart.
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return std::make_unique<bootstrapCache>(capacity, std::move(now));
}

// One root object per cache directory, so all users of a directory share its index and locks.
// `mu_` covers only the lookup; the disk scan waits for ensureInitialized under the root's own
// lock.
std::shared_ptr<bootstrapCacheRoot> bootstrapCache::rootForOutput(const std::string& outputDir) {
  const std::string dir = bootstrapCacheDir(outputDir);
  std::lock_guard g(mu_);
  auto& slot = roots_[dir];
  if (!slot) slot = std::make_shared<bootstrapCacheRoot>(dir, now_, capacity_);
  return slot;
}

errord::Result<bootstrapLinkResult> bootstrapCache::Link(const std::string& imageURL, const std::string& outputDir) {
  std::shared_ptr<bootstrapCacheRoot> root = rootForOutput(outputDir);
  const std::string key = bootstrapCacheKey(imageURL);
  // Declared after `root`, so it is released first, while the root still exists. The lock on `mu`
  // below lives in an inner scope and is gone by then, as the release requires.
  util::ScopeGuard release(root->acquireKeyLock(key));
  const std::string outputPath = bootstrapOutputPath(outputDir);
  std::string cachePath;
  {
    std::unique_lock g(root->mu);
    if (Error err = root->ensureInitialized()) return err;
    auto it = root->entries.find(key);
    if (it == root->entries.end()) {
      g.unlock();
      bootstrapCacheLogFields({.imageURL = imageURL, .cacheKey = key, .cacheRoot = root->root, .outputPath = outputPath})
          .Debugf("nydus bootstrap cache miss");
      // A miss is a plain result, not an error, so the caller can tell it from a failed link.
      return bootstrapLinkResult{};
    }
    cachePath = it->second->path;
    // The index may be behind the disk, for instance when something else deleted the file; the
    // entry is dropped and the call reports a miss.
    if (!fileExists(cachePath)) {
      root->removeEntryLocked(key);
      g.unlock();
      bootstrapCacheLogFields({.imageURL = imageURL, .cacheKey = key, .cacheRoot = root->root, .cachePath = cachePath})
          .Warnf("nydus bootstrap cache entry disappeared, dropping it from cache");
      return bootstrapLinkResult{};
    }
    root->lru.splice(root->lru.begin(), root->lru, it->second);
  }
  // Repeats the move to the front on disk, so that a later scan finds the same order.
  touchFile(cachePath, root->now());
  if (Error err = ensureHardLink(cachePath, outputPath)) {
    return Errorf("failed to hardlink cached bootstrap %s to %s: %w", cachePath, outputPath, err);
  }
  const std::string base = sidecarBase(cachePath);
  // Sidecars are optional: a missing or unreadable one leaves its field empty, and the call still
  // counts as a hit.
  bootstrapLinkResult r{.path = outputPath,
                        .env = readEnvSidecar(base + ".env"),
                        .process = readProcessSidecar(base + ".process"),
                        .hit = true};
  bootstrapCacheLogFields(
      {.imageURL = imageURL, .cacheKey = key, .cacheRoot = root->root, .cachePath = cachePath, .outputPath = outputPath})
      .WithField("env_cached", r.env.has_value())
      .WithField("process_cached", r.process.has_value())
      .Debugf("reused cached nydus bootstrap");
  return r;
}

Error bootstrapCache::Store(const std::string& imageURL, const std::string& outputDir,
                            const std::string& bootstrapPath, const std::vector<std::string>& env,
                            const std::optional<imageconfig::Process>& process) {
  if (bootstrapPath.empty()) return Error::New("bootstrap path is empty");
  std::shared_ptr<bootstrapCacheRoot> root = rootForOutput(outputDir);
  const std::string key = bootstrapCacheKey(imageURL);
  util::ScopeGuard release(root->acquireKeyLock(key));
  {
    std::lock_guard g(root->mu);
    if (Error err = root->ensureInitialized()) return err;
  }
  // Same name form that ensureInitialized scans for, so the key can be recovered from the file
  // after a restart.
  const std::string cachePath = util::Join(root->root, key + std::string(kBootstrapSuffix));
  if (Error err = ensureHardLink(bootstrapPath, cachePath)) {
    return Errorf("failed to cache bootstrap %s at %s: %w", bootstrapPath, cachePath, err);
  }
  const std::string base = sidecarBase(cachePath);
  if (Error err = writeEnvSidecar(base + ".env", env)) {
    // Only a warning: the bootstrap is already linked into the cache, and that alone decides
    // whether Store succeeds.
    logging::WithError(err).Warnf("failed to write env sidecar for %s", imageURL);
  }
  if (Error err = writeProcessSidecar(base + ".process", process)) {
    logging::WithError(err).Warnf("failed to write process sidecar for %s", imageURL);
  }
  std::vector<std::string> evicted;
  {
    std::lock_guard g(root->mu);
    // Indexed only now that the file is in place, so a failed link adds no entry.
    evicted = root->recordAccess(key, cachePath);
  }
  // The hard link carries the source file's old modification time, which would make a new entry
  // look stale to the next scan.
  touchFile(cachePath, root->now());
  bootstrapCacheLogFields(
      {.imageURL = imageURL, .cacheKey = key, .cacheRoot = root->root, .cachePath = cachePath, .bootstrapPath = bootstrapPath})
      .WithField("evicted_entries", static_cast<int64_t>(evicted.size()))
      .Debugf("stored nydus bootstrap in cache");
  for (const std::string& p : evicted) {
    logging::WithField("cache_root", root->root).WithField("cache_path", p).Infof("evicted nydus bootstrap cache entry");
    removeCacheFiles(p);
  }
  return Error();
}

}  // namespace corvalod::imagemanager::nydus
