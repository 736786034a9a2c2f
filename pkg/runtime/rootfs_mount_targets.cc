#include "pkg/runtime/rootfs_mount_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

#include "internal/util/fileutil.h"
#include "internal/util/unique_fd.h"

namespace corvalod::runtime {
namespace {

using errord::Error;

// Symbolic links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxSymlinks = 40;
// Rounds of one walk before giving up: each component takes a few, and a path that keeps changing
// under us (created, removed, swapped) must not keep the walk going forever.
constexpr int kMaxSteps = 4096;

std::vector<std::string> SplitComponents(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinComponents(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (const auto& p : parts) {
    if (out.empty() || out.back() != '/') out += '/';
    out += p;
  }
  return out;
}

enum class Leaf { kDirectory, kFile };

// Walks `rel` from the root directory `root_fd`, creating what is missing. Every step is relative
// to the directory reached so far and never follows a link by itself (O_NOFOLLOW), so a link
// swapped in during the walk cannot lead outside; links found on the way are read and resolved
// against the root. `root` is only used to name paths in errors. For Leaf::kFile the last
// component is opened (created when missing) as a regular file and closed; its close error is
// flagged through `close_failed`.
Error WalkCreate(int root_fd, const std::string& root, const std::string& rel, Leaf leaf,
                 bool& close_failed) {
  close_failed = false;
  std::deque<std::string> pending;
  for (auto& c : SplitComponents(rel)) pending.push_back(std::move(c));
  // Directories reached so far; back() is the current one. The root itself is not owned here.
  std::vector<util::UniqueFd> stack;
  std::vector<std::string> real;  // the link-free path of the current directory below the root
  int links = 0;
  auto cur = [&] { return stack.empty() ? root_fd : stack.back().Get(); };
  auto here = [&](const std::string& name) {
    auto parts = real;
    parts.push_back(name);
    return JoinComponents(root, parts);
  };

  int steps = 0;
  while (!pending.empty()) {
    if (++steps > kMaxSteps)
      return errord::Errorf("resolve %s: %w", JoinComponents(root, real), Error::FromErrno(EAGAIN));
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!stack.empty()) {
        stack.pop_back();
        real.pop_back();
      }
      continue;
    }
    const bool last = pending.empty();

    struct stat st {};
    if (fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        return errord::Errorf("lstat %s: %w", here(name), Error::FromErrno(errno));
      if (last && leaf == Leaf::kFile) {
        // O_EXCL is not used: a file created meanwhile is fine; O_NOFOLLOW refuses a link swapped
        // in, which the next round then resolves.
        util::UniqueFd f(openat(cur(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0644));
        if (!f.Valid()) {
          if (errno == ELOOP) {
            pending.push_front(name);
            continue;
          }
          return errord::Errorf("open %s: %w", here(name), Error::FromErrno(errno));
        }
        if (Error e = f.Close()) {
          close_failed = true;
          return errord::Errorf("close %s: %w", here(name), e);
        }
        return {};
      }
      if (mkdirat(cur(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return errord::Errorf("mkdir %s: %w", here(name), Error::FromErrno(errno));
      }
      pending.push_front(name);  // look again: now a directory (or whatever won a race)
      continue;
    }

    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxSymlinks)
        return errord::Errorf("resolve %s: %w", here(name), Error::FromErrno(ELOOP));
      char buf[PATH_MAX];
      ssize_t n = readlinkat(cur(), name.c_str(), buf, sizeof(buf));
      if (n < 0) return errord::Errorf("readlink %s: %w", here(name), Error::FromErrno(errno));
      std::string target(buf, static_cast<size_t>(n));
      if (!target.empty() && target[0] == '/') {
        stack.clear();
        real.clear();
      }
      auto parts = SplitComponents(target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }

    if (S_ISDIR(st.st_mode)) {
      if (last && leaf == Leaf::kFile) {
        return errord::Errorf("open %s: %w", here(name), Error::FromErrno(EISDIR));
      }
      util::UniqueFd d(openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d.Valid()) {
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
          pending.push_front(name);  // replaced meanwhile; look again
          continue;
        }
        return errord::Errorf("open %s: %w", here(name), Error::FromErrno(errno));
      }
      stack.push_back(std::move(d));
      real.push_back(name);
      continue;
    }

    if (last && leaf == Leaf::kFile && S_ISREG(st.st_mode)) {
      // Opened for writing without truncation: an existing file keeps its content.
      util::UniqueFd f(openat(cur(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!f.Valid()) return errord::Errorf("open %s: %w", here(name), Error::FromErrno(errno));
      if (Error e = f.Close()) {
        close_failed = true;
        return errord::Errorf("close %s: %w", here(name), e);
      }
      return {};
    }
    return errord::Errorf("mkdir %s: %w", here(name),
                          Error::FromErrno(last && leaf == Leaf::kFile ? EEXIST : ENOTDIR));
  }
  if (leaf == Leaf::kFile) return errord::Errorf("open %s: %w", root, Error::FromErrno(EISDIR));
  return {};
}

std::string ParentOf(const std::string& rel) {
  auto pos = rel.rfind('/');
  return pos == std::string::npos ? std::string() : rel.substr(0, pos);
}

}  // namespace

std::optional<std::string> PlaceholderMountTarget(std::string_view destination) {
  if (destination.empty()) return std::nullopt;
  std::string cleaned = util::CleanPath(destination);
  if (cleaned.empty() || cleaned[0] != '/' || cleaned == "/") return std::nullopt;
  std::string rel = cleaned.substr(1);
  if (rel == "." || rel.starts_with("..")) return std::nullopt;
  return rel;
}

bool MountSourceIsRegularFile(const Mount& mount) {
  if (mount.type != "bind" || mount.source.empty()) return false;
  struct stat st {};
  return stat(mount.source.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

errord::Error CreateRootfsMountTargets(const std::string& root, const std::vector<Mount>& mounts) {
  util::UniqueFd root_fd;
  for (const auto& mount : mounts) {
    auto rel = PlaceholderMountTarget(mount.destination);
    if (!rel) continue;
    const bool file_target = MountSourceIsRegularFile(mount);
    if (!root_fd.Valid()) {
      root_fd = util::UniqueFd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!root_fd.Valid()) {
        return errord::Errorf(file_target ? "create parent for mount %q: %w"
                                          : "create directory target for mount %q: %w",
                              mount.destination,
                              errord::Errorf("open %s: %w", root, Error::FromErrno(errno)));
      }
    }
    bool close_failed = false;
    if (file_target) {
      if (std::string parent = ParentOf(*rel); !parent.empty()) {
        if (auto err = WalkCreate(root_fd.Get(), root, parent, Leaf::kDirectory, close_failed)) {
          return errord::Errorf("create parent for mount %q: %w", mount.destination, err);
        }
      }
      if (auto err = WalkCreate(root_fd.Get(), root, *rel, Leaf::kFile, close_failed)) {
        if (close_failed)
          return errord::Errorf("close file target for mount %q: %w", mount.destination, err);
        return errord::Errorf("create file target for mount %q: %w", mount.destination, err);
      }
      continue;
    }
    if (auto err = WalkCreate(root_fd.Get(), root, *rel, Leaf::kDirectory, close_failed)) {
      return errord::Errorf("create directory target for mount %q: %w", mount.destination, err);
    }
  }
  return {};
}

errord::Result<bool> RootfsMountTargetsReady(const std::string& bundlePath, const Spec& spec) {
  if (!spec.root || spec.root->path.empty())
    return errord::Unexpected(Error::New("root filesystem is missing"));
  std::string root = spec.root->path;
  if (root[0] != '/') root = util::CleanPath(bundlePath + "/" + root);
  struct stat st {};
  if (stat(root.c_str(), &st) != 0) {
    return errord::Unexpected(errord::Errorf(
        "stat rootfs %s: %w", root, errord::Errorf("stat %s: %w", root, Error::FromErrno(errno))));
  }
  if (!S_ISDIR(st.st_mode))
    return errord::Unexpected(errord::Errorf("rootfs %s is not a directory", root));

  for (const auto& mount : spec.mounts) {
    auto rel = PlaceholderMountTarget(mount.destination);
    if (!rel) continue;
    const bool want_file = MountSourceIsRegularFile(mount);
    auto parts = SplitComponents(*rel);
    std::string path = root;
    bool ready = true;
    for (size_t i = 0; i < parts.size() && ready; ++i) {
      path += "/" + parts[i];
      struct stat cst {};
      if (lstat(path.c_str(), &cst) != 0) {
        if (errno == ENOENT) {
          ready = false;
          break;
        }
        return errord::Unexpected(
            errord::Errorf("inspect rootfs mount target %q: %w", mount.destination,
                           errord::Errorf("lstat %s: %w", path, Error::FromErrno(errno))));
      }
      if (S_ISLNK(cst.st_mode)) {
        ready = false;
      } else if (i + 1 == parts.size()) {
        ready = want_file ? S_ISREG(cst.st_mode) : S_ISDIR(cst.st_mode);
      } else if (!S_ISDIR(cst.st_mode)) {
        ready = false;
      }
    }
    if (!ready) return false;
  }
  return true;
}

}  // namespace corvalod::runtime
