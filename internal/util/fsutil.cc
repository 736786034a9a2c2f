#include "internal/util/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

  bool Kept(const std::string& entry) const { return kept && kept->count(entry) != 0; }
};

// Empties a directory tree one directory at a time. The walk holds the descriptor of the
// directory it is in, and while it reads that directory one more for the reading and one for
// the subdirectory it is about to enter; it goes back up through "..". A directory is read from
// its start again each time the walk comes back to it: what was removed is gone by then, and what
// must stay is passed over by name.
class TreeRemover {
 public:
  TreeRemover(const RemoveTreeOptions& options, const std::set<std::string>& mounts)
      : options_(options), mounts_(mounts) {}

  // Empties the directory open at `top`, whose canonical path is `path`. True when nothing in it
  // had to stay.
  bool Empty(UniqueFd top, std::string path);

  std::vector<Error>& errors() { return errs_; }

 private:
  struct Subdir {
    UniqueFd fd;
    std::string name;
    Entry entry;
  };

  // Removes the entries of the directory open at `fd` (at `path_`) up to its first subdirectory
  // that can be entered, which it returns opened; none when the directory is done.
  std::optional<Subdir> Next(int fd, Level& level);
  // Records that `name` in `level` stays, with `err`.
  void Keep(Level& level, const std::string& name, Error err);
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

std::optional<TreeRemover::Subdir> TreeRemover::Next(int fd, Level& level) {
  // A description of its own, so that every reading starts at the directory's beginning.
  UniqueFd rfd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = rfd ? ::fdopendir(rfd.Get()) : nullptr;
  if (dir == nullptr) {
    errs_.push_back(Errno("open", path_, errno));
    level.incomplete = true;
    if (options_.stopAtFirstError) stopped_ = true;
    return std::nullopt;
  }
  (void)rfd.Release();  // the DIR owns it now
  std::optional<Subdir> next;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) {
        errs_.push_back(Errno("readdirent", path_, errno));
        level.incomplete = true;
        if (options_.stopAtFirstError) stopped_ = true;
      }
      break;
    }
    if (options_.stop.stop_requested()) {
      stopped_ = true;
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == ".." || level.Kept(name)) continue;
    Entry e;
    if (!StatAt(fd, name.c_str(), 0, &e)) {
      if (errno == ENOENT) continue;
      const int err = errno;
      Keep(level, name, Errno("lstat", ChildPath(name), err));
      if (stopped_) break;
      continue;
    }
    if (!S_ISDIR(e.mode)) {
      if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        const int err = errno;
        Keep(level, name, Errno("unlinkat", ChildPath(name), err));
        if (stopped_) break;
      }
      continue;
    }
    if (IsMount(e, name)) {
      Keep(level, name, StillMounted(ChildPath(name)));
      if (stopped_) break;
      continue;
    }
    UniqueFd cfd(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cfd) {
      if (errno == ENOENT) continue;
      const int err = errno;
      Keep(level, name, Errno("open", ChildPath(name), err));
      if (stopped_) break;
      continue;
    }
    // The entry may have been swapped for a mount between the two looks.
    Entry opened;
    if (!StatAt(cfd.Get(), "", AT_EMPTY_PATH, &opened) || opened.dev != dev_ || opened.mountRoot) {
      Keep(level, name, StillMounted(ChildPath(name)));
      if (stopped_) break;
      continue;
    }
    next = Subdir{std::move(cfd), name, opened};
    break;
  }
  ::closedir(dir);
  return next;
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
    fd = std::move(parent);
    path_.resize(done.aboveLen);
    Level& into = levels.back();
    if (done.incomplete) {
      into.incomplete = true;
      if (!into.kept) into.kept = std::make_unique<std::set<std::string>>();
      into.kept->insert(done.name);
      continue;
    }
    if (::unlinkat(fd.Get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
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
    if (::unlink(abs.c_str()) != 0 && errno != ENOENT) return Errno("unlinkat", abs, errno);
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
  if (emptied && !options.keepTop && ::rmdir(abs.c_str()) != 0 && errno != ENOENT) {
    errs.push_back(Errno("unlinkat", abs, errno));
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
