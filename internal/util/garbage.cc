#include "internal/util/garbage.h"

#include <dirent.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "pkg/errord/format.h"

namespace corvalod::util {
namespace {

// A name in a bin folder keeps this much of the tree's own name, for whoever looks in the folder.
constexpr size_t kKeptNameLen = 64;

// Whether the file system of `path` has less than `percent` of its inodes or of its space free
// (what an unprivileged writer may still take). A file system that reports no inode count
// (btrfs) is judged by its space alone; one statfs cannot read is not judged low.
bool LowOnRoom(const std::string& path, unsigned percent) {
  if (percent == 0) return false;
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  auto below = [percent](uint64_t free, uint64_t total) {
    return total > 0 && static_cast<unsigned __int128>(free) * 100 < static_cast<unsigned __int128>(total) * percent;
  };
  return below(st.f_ffree, st.f_files) || below(st.f_bavail, st.f_blocks);
}

size_t WorkerCount(size_t asked) {
  if (asked > 0) return asked;
  const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min(GarbageBin::kDefaultMostWorkers, cpus);
}

bool OnMemoryFilesystem(const std::string& path) {
  struct statfs st {};
  if (::statfs(path.c_str(), &st) != 0) return false;
  return st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC;
}

// The entries of `dir` but "." and "..", in order (the names the bin gives sort by the time they
// came in). A folder that cannot be read gives none and `*err`.
std::vector<std::string> Entries(const std::string& dir, errord::Error* err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT && err != nullptr) {
      *err = errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno));
    }
    return names;
  }
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

GarbageBin::GarbageBin(Options options)
    : options_(std::move(options)),
      workerCount_(WorkerCount(options_.workers)),
      maxEntries_(options_.maxEntries > 0 ? options_.maxEntries : kDefaultMaxEntries) {}

errord::Result<std::shared_ptr<GarbageBin>> GarbageBin::Open(Options options) {
  std::shared_ptr<GarbageBin> bin(new GarbageBin(std::move(options)));
  for (const auto& dir : bin->options_.dirs) {
    if (auto err = bin->AddFolder(dir)) return errord::Unexpected(err);
  }
  return bin;
}

errord::Error GarbageBin::AddFolder(const std::string& dir) {
  if (auto err = MkdirPrivate(dir)) return errord::Errorf("make garbage folder: %w", err);
  if (OnMemoryFilesystem(dir)) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return errord::Errorf("stat garbage folder %s: %w", dir, errord::Error::FromErrno(errno));
  }
  std::lock_guard lock(mu_);
  const bool taken =
      std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.dev == st.st_dev; });
  if (!taken) folders_.push_back(Folder{.path = dir, .dev = st.st_dev});
  rescan_ = true;  // what an earlier run left in it is for the workers as well
  wake_.notify_one();
  return {};
}

std::vector<GarbageBin::Folder> GarbageBin::Folders() const {
  std::lock_guard lock(mu_);
  return folders_;
}

std::vector<std::string> GarbageBin::Dirs() const {
  std::vector<std::string> dirs;
  for (const auto& f : Folders()) dirs.push_back(f.path);
  return dirs;
}

GarbageBin::~GarbageBin() { Stop(); }

size_t GarbageBin::BacklogOn(uint64_t dev) const {
  return static_cast<size_t>(
      std::count_if(known_.begin(), known_.end(), [dev](const auto& k) { return k.second == dev; }));
}

void GarbageBin::Published() const {
  if (options_.onBacklog) options_.onBacklog(known_.size());
}

size_t GarbageBin::Backlog() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

bool GarbageBin::Admit(const Folder& folder, bool bounded) {
  // statfs before the lock: it may take a while on a busy file system. A tree that goes in
  // meanwhile is one more than the watermark wanted, never a backlog without end.
  const bool low = bounded && LowOnRoom(folder.path, options_.minFreePercent);
  std::lock_guard lock(mu_);
  if (bounded && pushBack_) {
    if (known_.size() + reserved_ >= maxEntries_) return false;
    if (low && BacklogOn(folder.dev) + reserved_ > 0) return false;
  }
  ++reserved_;
  return true;
}

errord::Error GarbageBin::Discard(const std::string& path, const RemoveTreeOptions& inPlace, WhenFull whenFull) {
  if (path.empty()) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errord::Errorf("lstat %s: %w", path, errord::Error::FromErrno(errno));
  }
  const auto folders = Folders();
  auto folder = std::find_if(folders.begin(), folders.end(), [&](const Folder& f) { return f.dev == st.st_dev; });
  if (!S_ISDIR(st.st_mode) || folder == folders.end()) {
    return RemoveTree(path, inPlace);
  }
  // A mount in the tree stays where its owner will look for it; the removal in place leaves it
  // and reports it as the caller asked.
  auto mounted = HoldsMount(path);
  if (!mounted || *mounted) return RemoveTree(path, inPlace);

  if (!Admit(*folder, true)) {
    if (whenFull == WhenFull::kKeep) {
      return errord::Errorf("discard %s: %w", path, errord::Error(ErrGarbageBinFull));
    }
    // A shutdown that begins meanwhile stops the removal between two entries, and the rest goes
    // into the bin after all: the shutdown's own Deletes must not wait behind it.
    RemoveTreeStats stats;
    RemoveTreeOptions options = inPlace;
    if (options.stats == nullptr) options.stats = &stats;
    const bool stoppable = !options.stop.stop_possible();
    if (stoppable) {
      std::lock_guard lock(mu_);
      options.stop = pushBackStop_.get_token();
    }
    auto err = RemoveTree(path, options);
    if (options_.onRemoved) options_.onRemoved(options.stats->removed, true);
    if (!stoppable || !errord::Is(err, ErrRemoveStopped)) return err;
    (void)Admit(*folder, false);
  }

  std::string name = Base(CleanPath(path));
  if (name.size() > kKeptNameLen) name.resize(kKeptNameLen);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    seq = seq_++;
  }
  const std::string target = errord::Sprintf(
      "%s/%d-%d-%s", folder->path, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), seq, name);
  // Another mount of the same file system (EXDEV), a mount point (EBUSY), a bin folder that went
  // away: the tree is removed where it is.
  const bool moved = ::rename(path.c_str(), target.c_str()) == 0;
  {
    std::lock_guard lock(mu_);
    --reserved_;
    if (moved && known_.emplace(target, folder->dev).second) {
      queue_.push_back(target);
      Published();
    }
  }
  if (!moved) return RemoveTree(path, inPlace);
  wake_.notify_one();
  return {};
}

void GarbageBin::Start() {
  if (!workers_.empty()) return;
  {
    std::lock_guard lock(mu_);
    pushBack_ = true;
    pushBackStop_ = std::stop_source();
    rescan_ = true;
  }
  for (size_t i = 0; i < workerCount_; ++i) {
    workers_.emplace_back([this](std::stop_token stop) { Work(stop); });
  }
}

void GarbageBin::Stop() {
  for (auto& w : workers_) w.request_stop();
  for (auto& w : workers_) w.join();
  workers_.clear();
  StopPushingBack();
}

void GarbageBin::StopPushingBack() {
  std::lock_guard lock(mu_);
  pushBack_ = false;
  pushBackStop_.request_stop();
}

void GarbageBin::Rescan(std::unique_lock<std::mutex>& lock) {
  rescan_ = false;
  const auto folders = folders_;
  lock.unlock();
  std::vector<std::pair<std::string, uint64_t>> found;
  std::vector<errord::Error> errs;
  for (const auto& folder : folders) {
    errord::Error listErr;
    for (auto& name : Entries(folder.path, &listErr)) found.emplace_back(folder.path + "/" + name, folder.dev);
    if (listErr) errs.push_back(listErr);
  }
  for (const auto& err : errs) Report(err);
  lock.lock();
  // A tree a worker removed since the listing may come in again; its removal then finds nothing
  // and takes it out as at once.
  bool added = false;
  for (auto& [path, dev] : found) {
    if (!known_.emplace(path, dev).second) continue;
    queue_.push_back(std::move(path));
    added = true;
  }
  if (added) {
    Published();
    wake_.notify_all();
  }
  // A folder that could not be read is listed again when the failed trees are next tried.
  if (!errs.empty()) failed_.push_back(Failed{.retryAt = Clock::now() + options_.retryInterval, .path = {}});
}

void GarbageBin::Work(std::stop_token stop) {
  const Remover& remove = options_.remove;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    // Failed trees whose time has come go to the back of the queue (an empty path asks for a
    // listing of the folders).
    auto due = std::stable_partition(failed_.begin(), failed_.end(),
                                     [&](const Failed& f) { return f.retryAt > now; });
    for (auto it = due; it != failed_.end(); ++it) {
      if (it->path.empty()) {
        rescan_ = true;
      } else {
        queue_.push_back(std::move(it->path));
      }
    }
    failed_.erase(due, failed_.end());
    if (rescan_) {
      Rescan(lock);
      continue;
    }
    if (queue_.empty()) {
      auto work = [&] { return rescan_ || !queue_.empty(); };
      if (failed_.empty()) {
        wake_.wait(lock, stop, work);
      } else {
        auto next = std::min_element(failed_.begin(), failed_.end(), [](const Failed& a, const Failed& b) {
                      return a.retryAt < b.retryAt;
                    })->retryAt;
        wake_.wait_until(lock, stop, next, work);
      }
      continue;
    }
    std::string path = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    RemoveTreeStats stats;
    const RemoveTreeOptions options{.stop = stop, .stats = &stats};
    auto err = remove ? remove(path, options) : RemoveTree(path, options);
    if (options_.onRemoved && stats.removed > 0) options_.onRemoved(stats.removed, false);
    if (err && !stop.stop_requested()) Report(err);
    lock.lock();
    if (!err) {
      known_.erase(path);
      Published();
    } else if (stop.stop_requested()) {
      queue_.push_front(std::move(path));  // first for the next Start, whatever it reached
    } else {
      failed_.push_back(Failed{.retryAt = Clock::now() + options_.retryInterval, .path = std::move(path)});
    }
  }
}

bool GarbageBin::Empty() const {
  const auto folders = Folders();
  return std::all_of(folders.begin(), folders.end(),
                     [](const Folder& f) { return Entries(f.path, nullptr).empty(); });
}

bool GarbageBin::WaitEmpty(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Empty()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

errord::Error DiscardTree(GarbageBin* bin, const std::string& path, const RemoveTreeOptions& inPlace,
                          GarbageBin::WhenFull whenFull) {
  return bin != nullptr ? bin->Discard(path, inPlace, whenFull) : RemoveTree(path, inPlace);
}

}  // namespace corvalod::util
