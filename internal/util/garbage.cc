#include "internal/util/garbage.h"

#include <dirent.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>

#include "internal/util/fileutil.h"
#include "internal/util/path.h"
#include "pkg/errord/format.h"

namespace corvalod::util {
namespace {

// A name in a bin folder keeps this much of the tree's own name, for whoever looks in the folder.
constexpr size_t kKeptNameLen = 64;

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
  ++discarded_;  // what an earlier run left in it is for the task as well
  wake_.notify_all();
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

errord::Error GarbageBin::Discard(const std::string& path, const RemoveTreeOptions& inPlace) {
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
  if (::rename(path.c_str(), target.c_str()) != 0) {
    // Another mount of the same file system (EXDEV), a mount point (EBUSY), a bin folder that
    // went away: the tree is removed where it is.
    return RemoveTree(path, inPlace);
  }
  {
    std::lock_guard lock(mu_);
    ++discarded_;
  }
  wake_.notify_all();
  return {};
}

void GarbageBin::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void GarbageBin::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
  task_ = std::jthread();
}

void GarbageBin::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    uint64_t seen;
    {
      std::lock_guard lock(mu_);
      seen = discarded_;
    }
    const bool clean = Sweep(stop);
    std::unique_lock lock(mu_);
    auto moreCame = [&] { return discarded_ != seen; };
    if (clean) {
      wake_.wait(lock, stop, moreCame);
    } else {
      wake_.wait_for(lock, stop, options_.retryInterval, moreCame);
    }
  }
}

bool GarbageBin::Sweep(const std::stop_token& stop) {
  bool clean = true;
  for (const auto& folder : Folders()) {
    errord::Error listErr;
    for (const auto& name : Entries(folder.path, &listErr)) {
      if (stop.stop_requested()) return false;
      auto err = RemoveTree(folder.path + "/" + name, {.stop = stop});
      if (stop.stop_requested()) return false;
      if (err) {
        clean = false;
        Report(err);
      }
    }
    if (listErr) {
      clean = false;
      Report(listErr);
    }
  }
  return clean;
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

errord::Error DiscardTree(GarbageBin* bin, const std::string& path, const RemoveTreeOptions& inPlace) {
  return bin != nullptr ? bin->Discard(path, inPlace) : RemoveTree(path, inPlace);
}

}  // namespace corvalod::util
