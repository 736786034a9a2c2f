#include "internal/util/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "internal/util/path.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace corvalod::util {

namespace {

using errord::Error;

// Undoes the octal escapes of mountinfo (\040 for a blank and the like).
std::string UnescapeMountPath(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' &&
        s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

errord::Result<std::set<std::string>> MountPoints() {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) {
    return errord::Unexpected(errord::Errorf("open /proc/self/mountinfo: %w", Error::FromErrno(errno)));
  }
  std::set<std::string> points;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (fields >> id >> parent >> devno >> root >> point) points.insert(UnescapeMountPath(point));
  }
  return points;
}

// The path with its parent directories resolved, the last component kept as it is (it may be a
// symbolic link, which is removed, not followed).
std::string CanonicalParent(const std::string& path) {
  std::string clean = util::CleanPath(path);
  auto slash = clean.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string base = slash == std::string::npos ? clean : clean.substr(slash + 1);
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) return clean;
  std::string resolved(buf);
  if (resolved == "/") return "/" + base;
  return resolved + "/" + base;
}

Error Errno(const char* op, const std::string& path, int e) {
  return errord::Errorf("%s %s: %w", op, path, Error::FromErrno(e));
}

// An entry as statx sees it, without following a link or triggering an automount.
struct Entry {
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  bool mountRoot = false;
};

bool StatAt(int dirfd, const char* name, int flags, Entry* out) {
  struct statx st {};
  if (::statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &st) != 0) {
    return false;
  }
  out->mode = st.stx_mode;
  out->dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  out->ino = st.stx_ino;
  out->mountRoot = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return true;
}

// One directory on the way down from the top of the tree.
struct Level {
  dev_t dev;
  ino_t ino;
  std::string name;  // its entry in the directory above (empty for the top)
  size_t aboveLen = 0;  // the length of the path of the directory above
  // Entries of this directory that stay (mounts, failures): a rescan passes over them. Made only
  // when one is needed, so a deep chain costs little more than its names.
  std::unique_ptr<std::set<std::string>> kept;
  bool incomplete = false;  // something in it or below it stays

  // Where the reading stands. `rest` holds what the batch read last had after the subdirectory
  // the walk went into, looked at from `restAt` on; `next` is the directory offset just past the
  // last entry looked at, where the next batch is read from.
  std::vector<char> rest;
  size_t restAt = 0;
  off_t next = 0;
  bool atNext = true;   // the descriptor stands at `next` (not once the walk came back up)
  bool sought = false;  // this pass went on from `next` on a new open of the directory
  uint32_t passes = 1;

  bool Kept(const std::string& entry) const { return kept && kept->count(entry) != 0; }
};

// Empties a directory tree one directory at a time. The walk holds the descriptor of the
// directory it is in and, while it reads that directory, one more for the subdirectory it is
// about to enter; it goes back up through "..".
//
// A directory is read with getdents64 in batches. When an entry is a subdirectory to enter, the
// rest of the batch is kept with the level (within kRestBudget over all levels), together with
// the offset past the entry; back at the level, the walk goes on with the kept entries and then
// reads on from the offset through the new descriptor of "..". So a directory of N
// subdirectories is read about once, not N times from its start.
//
// Offsets survive removals on ext4 (hashes), xfs, btrfs and tmpfs since Linux 6.6 (cookies), but
// ramfs, older tmpfs and other dcache-backed file systems hand out positions, and every removal
// before a position moves the entries after it forward: a seek there passes over entries. So a
// pass that went on from an offset is followed by another from the start, until one reads the
// directory through without a seek (the first pass that enters no subdirectory); what must stay
// is passed over by name. Where offsets hold, that second pass finds only what stays; where they
// are positions, each pass meets about half of what the one before passed over.
class TreeRemover {
 public:
  TreeRemover(const RemoveTreeOptions& options, const std::set<std::string>& mounts)
      : options_(options), mounts_(mounts), stats_(options.stats),
        buf_(std::make_unique<uint64_t[]>(kBatch / sizeof(uint64_t))) {}

  // Empties the directory open at `top`, whose canonical path is `path`. True when nothing in it
  // had to stay.
  bool Empty(UniqueFd top, std::string path);

  std::vector<Error>& errors() { return errs_; }

 private:
  // The largest batch, the smallest one (when the kept entries near their bound) and the bound.
  // The smallest still holds several entries of the longest name.
  static constexpr size_t kBatch = 32 << 10;
  static constexpr size_t kSmallestBatch = 4 << 10;
  static constexpr size_t kRestBudget = 1 << 20;

  struct Subdir {
    UniqueFd fd;
    std::string name;
    Entry entry;
  };

  // Removes the entries of the directory open at `fd` (at `path_`) up to its next subdirectory
  // that can be entered, which it returns opened; none when the directory is done.
  std::optional<Subdir> Next(int fd, Level& level);
  // Looks at the entry `ent` read from `level` (unless a stop was asked): its offset becomes where
  // the reading stands.
  std::optional<Subdir> Visit(int fd, Level& level, const struct dirent64& ent);
  // Removes the entry `name` of `level` unless it is a subdirectory to enter, which it returns.
  std::optional<Subdir> Look(int fd, Level& level, const char* name);
  // Records that `name` in `level` stays, with `err`.
  void Keep(Level& level, const std::string& name, Error err);
  // Records that `level` cannot be read to its end.
  void Unreadable(Level& level, Error err);
  void DropRest(Level& level) {
    restBytes_ -= level.rest.size();
    std::vector<char>().swap(level.rest);
    level.restAt = 0;
  }
  bool IsMount(const Entry& e, const std::string& name);
  // The path of `name` in the directory the walk is in (for error texts only: it can be long).
  std::string ChildPath(const std::string& name) const {
    return path_ == "/" ? "/" + name : path_ + "/" + name;
  }
  Error StillMounted(const std::string& path) const {
    return errord::Errorf("remove %s: %w", path, Error(*options_.mounted));
  }

  const RemoveTreeOptions& options_;
  const std::set<std::string>& mounts_;
  RemoveTreeStats* stats_;
  std::unique_ptr<uint64_t[]> buf_;  // the batch being read (8-aligned, as the kernel lays it)
  size_t restBytes_ = 0;             // kept over all levels
  std::string path_;
  dev_t dev_ = 0;
  bool stopped_ = false;
  std::vector<Error> errs_;
};

void TreeRemover::Keep(Level& level, const std::string& name, Error err) {
  errs_.push_back(std::move(err));
  level.incomplete = true;
  if (!level.kept) level.kept = std::make_unique<std::set<std::string>>();
  level.kept->insert(name);
  if (options_.stopAtFirstError) stopped_ = true;
}

void TreeRemover::Unreadable(Level& level, Error err) {
  errs_.push_back(std::move(err));
  level.incomplete = true;
  if (options_.stopAtFirstError) stopped_ = true;
}

bool TreeRemover::IsMount(const Entry& e, const std::string& name) {
  if (e.dev != dev_ || e.mountRoot) return true;
  // Paths past PATH_MAX are not in the mount table in a form worth comparing; the device and
  // the kernel's mount-root mark decide there.
  if (mounts_.empty() || path_.size() + 1 + name.size() >= PATH_MAX) return false;
  const size_t at = path_.size();
  if (path_ != "/") path_ += '/';
  path_ += name;
  const bool listed = mounts_.count(path_) != 0;
  path_.resize(at);
  return listed;
}

std::optional<TreeRemover::Subdir> TreeRemover::Look(int fd, Level& level, const char* entName) {
  if (entName[0] == '.' && (entName[1] == '\0' || (entName[1] == '.' && entName[2] == '\0'))) {
    return std::nullopt;
  }
  const std::string name = entName;
  if (level.Kept(name)) return std::nullopt;
  Entry e;
  if (!StatAt(fd, name.c_str(), 0, &e)) {
    if (errno == ENOENT) return std::nullopt;
    const int err = errno;
    Keep(level, name, Errno("lstat", ChildPath(name), err));
    return std::nullopt;
  }
  if (!S_ISDIR(e.mode)) {
    if (::unlinkat(fd, name.c_str(), 0) == 0) {
      if (stats_ != nullptr) ++stats_->removed;
    } else if (errno != ENOENT) {
      const int err = errno;
      Keep(level, name, Errno("unlinkat", ChildPath(name), err));
    }
    return std::nullopt;
  }
  if (IsMount(e, name)) {
    Keep(level, name, StillMounted(ChildPath(name)));
    return std::nullopt;
  }
  UniqueFd cfd(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!cfd) {
    if (errno == ENOENT) return std::nullopt;
    const int err = errno;
    Keep(level, name, Errno("open", ChildPath(name), err));
    return std::nullopt;
  }
  // The entry may have been swapped for a mount between the two looks.
  Entry opened;
  if (!StatAt(cfd.Get(), "", AT_EMPTY_PATH, &opened) || opened.dev != dev_ || opened.mountRoot) {
    Keep(level, name, StillMounted(ChildPath(name)));
    return std::nullopt;
  }
  return Subdir{std::move(cfd), name, opened};
}

std::optional<TreeRemover::Subdir> TreeRemover::Visit(int fd, Level& level, const struct dirent64& ent) {
  level.next = ent.d_off;
  if (options_.stop.stop_requested()) {
    stopped_ = true;
    return std::nullopt;
  }
  return Look(fd, level, ent.d_name);
}

std::optional<TreeRemover::Subdir> TreeRemover::Next(int fd, Level& level) {
  for (;;) {
    // First what was kept of the batch read before the walk went down.
    while (level.restAt < level.rest.size()) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(level.rest.data() + level.restAt);
      level.restAt += ent->d_reclen;
      std::optional<Subdir> sub = Visit(fd, level, *ent);
      if (stopped_) return std::nullopt;
      if (sub) return sub;
    }
    if (!level.rest.empty()) DropRest(level);

    if (!level.atNext) {
      if (::lseek(fd, level.next, SEEK_SET) < 0) {
        Unreadable(level, Errno("lseek", path_, errno));
        return std::nullopt;
      }
      level.atNext = true;
      if (level.next != 0) level.sought = true;
    }
    // A batch no larger than the room left for keeping its rest, so that the rest is kept
    // whenever the room allows the smallest batch.
    const size_t want = std::clamp(kRestBudget - restBytes_, kSmallestBatch, kBatch);
    char* const buf = reinterpret_cast<char*>(buf_.get());
    const ssize_t n = ::getdents64(fd, buf, want);
    if (stats_ != nullptr) ++stats_->reads;
    if (n < 0) {
      Unreadable(level, Errno("readdirent", path_, errno));
      return std::nullopt;
    }
    if (n == 0) {
      if (!level.sought) return std::nullopt;
      // A pass that went on from an offset may have passed over entries: once more from the start.
      level.sought = false;
      level.next = 0;
      level.atNext = false;
      ++level.passes;
      if (stats_ != nullptr) stats_->mostPasses = std::max(stats_->mostPasses, level.passes);
      continue;
    }
    if (stats_ != nullptr) {
      for (size_t at = 0; at < static_cast<size_t>(n);) {
        ++stats_->entriesRead;
        at += reinterpret_cast<const struct dirent64*>(buf + at)->d_reclen;
      }
    }
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf + at);
      at += ent->d_reclen;
      std::optional<Subdir> sub = Visit(fd, level, *ent);
      if (stopped_) return std::nullopt;
      if (!sub) continue;
      // Keep the rest of the batch for the way back, if there is room; without it the walk
      // reads on from the offset past this entry.
      const size_t left = static_cast<size_t>(n) - at;
      if (left > 0 && restBytes_ + left <= kRestBudget) {
        level.rest.assign(buf + at, buf + n);
        level.restAt = 0;
        restBytes_ += left;
      }
      return sub;
    }
  }
}

bool TreeRemover::Empty(UniqueFd top, std::string path) {
  Entry e;
  if (!StatAt(top.Get(), "", AT_EMPTY_PATH, &e)) {
    errs_.push_back(Errno("fstat", path, errno));
    return false;
  }
  dev_ = e.dev;
  path_ = std::move(path);
  std::vector<Level> levels;
  levels.push_back(Level{.dev = e.dev, .ino = e.ino});
  UniqueFd fd = std::move(top);
  if (stats_ != nullptr) stats_->mostPasses = 1;
  for (;;) {
    Level& cur = levels.back();
    std::optional<Subdir> sub = Next(fd.Get(), cur);
    if (stopped_) return false;
    if (sub) {
      const size_t aboveLen = path_.size();
      if (path_ != "/") path_ += '/';
      path_ += sub->name;
      levels.push_back(Level{
          .dev = sub->entry.dev, .ino = sub->entry.ino, .name = std::move(sub->name), .aboveLen = aboveLen});
      fd = std::move(sub->fd);
      continue;
    }
    if (levels.size() == 1) return !cur.incomplete;

    // Back up to the directory above, which must still be the one the walk came down from.
    UniqueFd parent(::openat(fd.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Entry up;
    const Level& above = levels[levels.size() - 2];
    if (!parent || !StatAt(parent.Get(), "", AT_EMPTY_PATH, &up) || up.dev != above.dev || up.ino != above.ino) {
      errs_.push_back(errord::Errorf("remove %s: directory moved while it was removed", path_));
      return false;
    }
    Level done = std::move(levels.back());
    levels.pop_back();
    if (!done.rest.empty()) DropRest(done);
    fd = std::move(parent);
    path_.resize(done.aboveLen);
    Level& into = levels.back();
    into.atNext = false;  // a new open of it, at its start
    if (done.incomplete) {
      into.incomplete = true;
      if (!into.kept) into.kept = std::make_unique<std::set<std::string>>();
      into.kept->insert(done.name);
      continue;
    }
    if (::unlinkat(fd.Get(), done.name.c_str(), AT_REMOVEDIR) == 0) {
      if (stats_ != nullptr) ++stats_->removed;
    } else if (errno != ENOENT) {
      const int e = errno;
      Keep(into, done.name, Errno("unlinkat", ChildPath(done.name), e));
      if (stopped_) return false;
    }
  }
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

errord::Error RemoveTree(const std::string& path, const RemoveTreeOptions& options) {
  if (options.stats != nullptr) *options.stats = {};
  if (path.empty()) return {};
  std::string abs;
  if (options.keepTop) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) return Errno("open", path, errno);
    abs = buf;
  } else {
    abs = CanonicalParent(path);
  }
  Entry e;
  if (!StatAt(AT_FDCWD, abs.c_str(), 0, &e)) {
    if (!options.keepTop && (errno == ENOENT || errno == ENOTDIR)) return {};
    return Errno("lstat", abs, errno);
  }
  if (!S_ISDIR(e.mode)) {
    if (options.keepTop) return Errno("open", path, ENOTDIR);
    if (::unlink(abs.c_str()) != 0) {
      if (errno == ENOENT) return {};
      return Errno("unlinkat", abs, errno);
    }
    if (options.stats != nullptr) options.stats->removed = 1;
    return {};
  }
  auto mounts = MountPoints();
  if (!mounts) return errord::Errorf("remove %s: %w", abs, mounts.error());
  if (!options.keepTop && (e.mountRoot || mounts->count(abs) != 0)) {
    return errord::Errorf("remove %s: %w", abs, Error(*options.mounted));
  }

  UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (!options.keepTop && errno == ENOENT) return {};
    return Errno("open", abs, errno);
  }
  Entry opened;
  if (!StatAt(fd.Get(), "", AT_EMPTY_PATH, &opened)) return Errno("fstat", abs, errno);
  if (!options.keepTop && (opened.dev != e.dev || opened.ino != e.ino || opened.mountRoot)) {
    // Swapped for a mount, or for another directory, since it was looked at.
    return errord::Errorf("remove %s: %w", abs, Error(*options.mounted));
  }
  TreeRemover remover(options, *mounts);
  const bool emptied = remover.Empty(std::move(fd), abs);
  if (options.stop.stop_requested()) return errord::Errorf("remove %s: %w", abs, Error(ErrRemoveStopped));
  auto& errs = remover.errors();
  if (emptied && !options.keepTop) {
    if (::rmdir(abs.c_str()) == 0) {
      if (options.stats != nullptr) ++options.stats->removed;
    } else if (errno != ENOENT) {
      errs.push_back(Errno("unlinkat", abs, errno));
    }
  }
  if (options.stopAtFirstError && !errs.empty()) return errs.front();
  return errord::Join(errs);
}

errord::Result<bool> HoldsMount(const std::string& path) {
  const std::string abs = CanonicalParent(path);
  auto mounts = MountPoints();
  if (!mounts) return errord::Unexpected(mounts.error());
  const std::string below = abs == "/" ? abs : abs + "/";
  auto it = mounts->lower_bound(abs);
  if (it != mounts->end() && *it == abs) return true;
  it = mounts->lower_bound(below);
  return it != mounts->end() && it->compare(0, below.size(), below) == 0;
}

errord::Error RemoveAllOneFilesystem(const std::string& path) { return RemoveTree(path); }

errord::Error RemoveContentsOneFilesystem(const std::string& dir) {
  return RemoveTree(dir, {.keepTop = true});
}

}  // namespace corvalod::util
