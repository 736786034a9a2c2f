#include "pkg/runtime/internal/common/mount_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "internal/util/unique_fd.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace corvalod::runtime::common {

namespace {

using errord::Error;

Error Errno(std::string_view op, const std::string& path, int e) {
  return errord::Errorf("%s %s: %w", std::string(op), path, Error::FromErrno(e));
}

// Whether `st` says it is the root of a mount; unknown (an old kernel) counts as not.
bool IsMountRoot(const struct statx& st) {
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Empties the directory open at `owned` (which it closes), never entering a mount point.
Error RemoveContents(util::UniqueFd owned, const std::string& path) {
  const int dfd = owned.Get();
  DIR* dir = fdopendir(dfd);
  if (dir == nullptr) return Errno("open", path, errno);
  (void)owned.Release();  // the DIR owns it now
  Error result;
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(dir)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const auto& name : names) {
    const std::string child = path + "/" + name;
    struct statx st {};
    if (statx(dfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) {
      if (errno == ENOENT) continue;
      result = Errno("stat", child, errno);
      break;
    }
    if (S_ISDIR(st.stx_mode)) {
      if (IsMountRoot(st)) {
        result = errord::Errorf("remove %s: a file system is mounted there", child);
        break;
      }
      util::UniqueFd cfd(openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!cfd) {
        result = Errno("open", child, errno);
        break;
      }
      if ((result = RemoveContents(std::move(cfd), child))) break;
      if (unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        result = Errno("remove", child, errno);
        break;
      }
    } else if (unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      result = Errno("remove", child, errno);
      break;
    }
  }
  closedir(dir);
  return result;
}

}  // namespace

bool IsMountPoint(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) return false;
  return IsMountRoot(st);
}

Error RemoveTreeNoMounts(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &st) != 0) {
    if (errno == ENOENT) return {};
    return Errno("stat", path, errno);
  }
  if (!S_ISDIR(st.stx_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
    return {};
  }
  if (IsMountRoot(st)) return errord::Errorf("remove %s: a file system is mounted there", path);
  util::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Errno("open", path, errno);
  if (auto err = RemoveContents(std::move(fd), path)) return err;
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return Errno("remove", path, errno);
  return {};
}

std::string EscapeOverlayPath(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == ',' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> ReadOnlyBindOptions(const std::vector<std::string>& options) {
  std::vector<std::string> out;
  bool ro = false;
  for (const auto& o : options) {
    if (o == "bind" || o == "rbind" || o == "rw" || o == "loop" || o.starts_with("fstype=")) {
      continue;
    }
    if (o == "ro") ro = true;
    out.push_back(o);
  }
  if (!ro) out.push_back("ro");
  out.push_back("rbind");
  return out;
}

}  // namespace corvalod::runtime::common
