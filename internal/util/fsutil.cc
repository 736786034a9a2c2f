#include "internal/util/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "internal/util/fileutil.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/format.h"

namespace corvalod::util {

namespace {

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
    return errord::Unexpected(errord::Errorf("open /proc/self/mountinfo: %w", errord::Error::FromErrno(errno)));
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

struct Walk {
  dev_t dev;
  const std::set<std::string>* mounts;
  std::vector<errord::Error> errs;
};

errord::Error StillMounted(const std::string& path) {
  return errord::Errorf("remove %s: %w", path, errord::Error(ErrStillMounted));
}

// Removes the entries of the open directory `dirfd` (at `dirpath`). Returns false when something
// had to be left in place, so that the caller does not try to remove the directory itself.
bool RemoveChildren(int dirfd, const std::string& dirpath, Walk* w) {
  util::UniqueFd dupfd(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!dupfd) {
    w->errs.push_back(errord::Errorf("open %s: %w", dirpath, errord::Error::FromErrno(errno)));
    return false;
  }
  DIR* dir = ::fdopendir(dupfd.Get());
  if (dir == nullptr) {
    w->errs.push_back(errord::Errorf("open %s: %w", dirpath, errord::Error::FromErrno(errno)));
    return false;
  }
  (void)dupfd.Release();  // the DIR owns it now
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);

  bool all_removed = true;
  for (const auto& name : names) {
    std::string child = dirpath == "/" ? "/" + name : dirpath + "/" + name;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      w->errs.push_back(errord::Errorf("lstat %s: %w", child, errord::Error::FromErrno(errno)));
      all_removed = false;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != w->dev || w->mounts->count(child) != 0) {
        w->errs.push_back(StillMounted(child));
        all_removed = false;
        continue;
      }
      util::UniqueFd cfd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cfd) {
        if (errno == ENOENT) continue;
        w->errs.push_back(errord::Errorf("open %s: %w", child, errord::Error::FromErrno(errno)));
        all_removed = false;
        continue;
      }
      // The entry may have been swapped for a mount between the two looks.
      struct stat cst {};
      if (::fstat(cfd.Get(), &cst) != 0 || cst.st_dev != w->dev) {
        w->errs.push_back(StillMounted(child));
        all_removed = false;
        continue;
      }
      if (!RemoveChildren(cfd.Get(), child, w)) {
        all_removed = false;
        continue;
      }
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        w->errs.push_back(errord::Errorf("unlinkat %s: %w", child, errord::Error::FromErrno(errno)));
        all_removed = false;
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      w->errs.push_back(errord::Errorf("unlinkat %s: %w", child, errord::Error::FromErrno(errno)));
      all_removed = false;
    }
  }
  return all_removed;
}

}  // namespace

bool PathExists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

errord::Error RemoveAllOneFilesystem(const std::string& path) {
  if (path.empty()) return {};
  std::string abs = CanonicalParent(path);
  struct stat st {};
  if (::lstat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return errord::Errorf("lstat %s: %w", abs, errord::Error::FromErrno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(abs.c_str()) != 0 && errno != ENOENT) {
      return errord::Errorf("unlinkat %s: %w", abs, errord::Error::FromErrno(errno));
    }
    return {};
  }
  auto mounts = MountPoints();
  if (!mounts) return errord::Errorf("remove %s: %w", abs, mounts.error());
  if (mounts->count(abs) != 0) return StillMounted(abs);

  util::UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return {};
    return errord::Errorf("open %s: %w", abs, errord::Error::FromErrno(errno));
  }
  struct stat fst {};
  if (::fstat(fd.Get(), &fst) != 0) return errord::Errorf("fstat %s: %w", abs, errord::Error::FromErrno(errno));
  Walk w{fst.st_dev, &*mounts, {}};
  if (RemoveChildren(fd.Get(), abs, &w)) {
    if (::rmdir(abs.c_str()) != 0 && errno != ENOENT) {
      w.errs.push_back(errord::Errorf("unlinkat %s: %w", abs, errord::Error::FromErrno(errno)));
    }
  }
  return errord::Join(w.errs);
}

errord::Error RemoveContentsOneFilesystem(const std::string& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno));
  DIR* d = ::fdopendir(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return errord::Errorf("open %s: %w", dir, errord::Error::FromErrno(errno));
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  std::vector<errord::Error> errs;
  for (const auto& name : names) {
    if (auto err = RemoveAllOneFilesystem(dir + "/" + name)) errs.push_back(err);
  }
  return errord::Join(errs);
}

}  // namespace corvalod::util
