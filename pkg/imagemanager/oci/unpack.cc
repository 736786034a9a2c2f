/*
 * Turns the entries of a layer archive into files below one destination directory, rewriting
 * whiteout names as overlay markers. extractLayerTarFrom opens the destination once and passes
 * that descriptor to the helpers, which look up every directory from it. An ordinary entry goes
 * through fixed steps: its name is cleaned, its parent is created and opened, whatever holds the
 * name is cleared or kept, the object is made, and ApplyMetadata sets owner, mode and times.
 * Whiteouts branch off to ApplyWhiteout before those steps and get no metadata. The first error a
 * helper returns ends the whole extraction.
 */
#include "pkg/imagemanager/oci/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;

Error UnpackErrno(int e) { return Error::FromErrno(e); }

// Opens `rel` below the root directory `rootfd`, resolving every symbolic link inside it.
errord::Result<util::UniqueFd> OpenIn(int rootfd, const std::string& rel, int flags) {
  // The zeroed mode matters: openat2 rejects a non-zero mode when the flags do not create a file.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // An absolute link target restarts at rootfd and ".." stops there, so a link to "../.." made at
  // the top leads back to the root itself. Magic links, such as those under /proc/self/fd, make
  // the call fail instead of jumping elsewhere.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  // An empty path would fail with ENOENT; "." opens the root itself, which callers ask for by
  // passing "".
  const std::string path = rel.empty() ? "." : rel;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, rootfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
    // The kernel returns EAGAIN when a rename or mount elsewhere kept it from proving that a ".."
    // stayed inside the root; trying again is the expected answer.
    if (errno == EINTR || errno == EAGAIN) continue;
    return UnpackErrno(errno);
  }
}

// mkdir -p of `rel` below the root, every component resolved inside it.
Error MkdirAllIn(int rootfd, const std::string& rel, mode_t mode) {
  if (rel.empty() || rel == ".") return Error();
  if (auto fd = OpenIn(rootfd, rel, O_DIRECTORY | O_PATH)) return Error();
  std::string prefix;
  // For "a/b/c" the prefix grows through "a", "a/b" and "a/b/c", while parent trails one step
  // behind as "", "a" and "a/b". Each step resolves from the root again, so a component that is a
  // link to a directory is accepted and passed through.
  for (std::string_view part : util::Split(rel, '/')) {
    const std::string parent = prefix;
    prefix = prefix.empty() ? std::string(part) : prefix + "/" + std::string(part);
    if (OpenIn(rootfd, prefix, O_DIRECTORY | O_PATH)) continue;
    auto pfd = OpenIn(rootfd, parent, O_DIRECTORY | O_PATH);
    if (!pfd) return pfd.error();
    // EEXIST is not yet success, since the name may be a file or a dangling link. The reopening
    // below decides: it fails unless the name now leads to a directory.
    if (::mkdirat(pfd->Get(), std::string(part).c_str(), mode) != 0 && errno != EEXIST) return UnpackErrno(errno);
    auto again = OpenIn(rootfd, prefix, O_DIRECTORY | O_PATH);
    if (!again) return again.error();
  }
  return Error();
}

// Removes whatever is at `name` in `dirfd`, recursively, never following a symbolic link.
Error RemoveAt(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing name counts as removed, so callers can clear a name without checking it first.
    return errno == ENOENT ? Error() : UnpackErrno(errno);
  }
  if (S_ISDIR(st.st_mode)) {
    util::UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return UnpackErrno(errno);
    DIR* d = ::fdopendir(fd.Get());
    if (d == nullptr) return UnpackErrno(errno);
    (void)fd.Release();  // the stream owns it now
    // The names are gathered before anything is deleted, because removing entries during a readdir
    // scan leaves it unspecified what the scan still returns.
    std::vector<std::string> children;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") children.push_back(n);
    }
    Error err;
    for (const std::string& c : children) {
      // After the first failure the other children are skipped, but the loop still runs out so
      // that the stream gets closed. Each level of recursion keeps one directory open.
      if (!err) err = RemoveAt(::dirfd(d), c);
    }
    ::closedir(d);
    if (err) return err;
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return UnpackErrno(errno);
    return Error();
  }
  if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return UnpackErrno(errno);
  return Error();
}

// Setting a trusted attribute needs privilege over the initial user namespace, so a refusal falls
// back to the user prefix. Flags of 0 create the attribute or replace an existing one.
Error SetOverlayXattrFd(int fd, const std::string& key, const std::string& value) {
  if (::fsetxattr(fd, ("trusted.overlay." + key).c_str(), value.data(), value.size(), 0) == 0) return Error();
  if (::fsetxattr(fd, ("user.overlay." + key).c_str(), value.data(), value.size(), 0) == 0) return Error();
  return Errorf("unable to set overlay xattr %q", key);
}

// Where one entry is to be created. System calls use parent and base, so creation and metadata act
// in the same open directory without resolving the path again; the descriptor closes when the
// entry is done.
struct Target {
  std::string rel;   // cleaned name
  std::string path;  // destination joined with it (for messages)
  std::string base;
  util::UniqueFd parent;
};

// A write may take only part of the data: if 4096 of 65536 bytes go out, p moves on by 4096 and
// the loop continues with 61440.
Error WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return UnpackErrno(errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

// A failed change of owner is ignored, so unpacking works without that right, while mode and time
// errors are returned. For a hard link the name shares its source's inode, so the link's header
// values show on both names.
Error ApplyMetadata(const Target& t, const util::TarHeader& h) {
  const int pfd = t.parent.Get();
  // The owner first: a change of owner clears the set-ID bits, which the mode then restores.
  (void)::fchownat(pfd, t.base.c_str(), static_cast<uid_t>(h.uid), static_cast<gid_t>(h.gid), AT_SYMLINK_NOFOLLOW);
  if (h.typeflag == '2') return Error();
  struct stat st {};
  if (::fstatat(pfd, t.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : Errorf("failed to set mode for %s: %w", t.path, UnpackErrno(errno));
  }
  // A hard link entry may link a symbolic link, and a directory entry may keep a link that leads
  // to a directory. fchmodat with flags 0 would follow it and change the target's mode.
  if (S_ISLNK(st.st_mode)) return Error();
  // Creation modes pass through the umask and, for files and directories, carry only the 0777
  // bits. A 04755 file is thus created with at most 0755 and gets its set-ID bit here.
  if (::fchmodat(pfd, t.base.c_str(), static_cast<mode_t>(h.mode & 07777), 0) != 0 && errno != ENOENT) {
    return Errorf("failed to set mode for %s: %w", t.path, UnpackErrno(errno));
  }
  timespec times[2];
  // Without an access time in the header, the file's present one is left alone.
  times[0] = h.atime ? *h.atime : timespec{0, UTIME_OMIT};
  times[1] = h.mtime;
  if (::utimensat(pfd, t.base.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 && errno != ENOENT) {
    return Errorf("failed to set mtime for %s: %w", t.path, UnpackErrno(errno));
  }
  return Error();
}

Error CreateSpecialNode(const Target& t, const util::TarHeader& h) {
  mode_t type = h.typeflag == '3' ? S_IFCHR : h.typeflag == '4' ? S_IFBLK : S_IFIFO;
  const mode_t perm = static_cast<mode_t>(h.mode & 07777);
  // Device nodes keep the archive's numbers: 0:0 would read as a whiteout in the overlay.
  const dev_t dev = type == S_IFIFO ? 0 : makedev(static_cast<unsigned>(h.devmajor), static_cast<unsigned>(h.devminor));
  // When the node cannot be made, an empty regular file takes its place and unpacking goes on. If
  // that fails too, the error reports the first cause, hence the saved errno.
  if (::mknodat(t.parent.Get(), t.base.c_str(), type | perm, dev) == 0) return Error();
  const int mknodErr = errno;
  util::UniqueFd fd(::openat(t.parent.Get(), t.base.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm & 0777));
  if (!fd) return Errorf("failed to create special node %s: %w", t.path, UnpackErrno(mknodErr));
  return Error();
}

// Expects a name that passed isWhiteout, since the four-character prefix is cut off unchecked:
// ".wh.gone" gives "gone", and ".wh..wh.x" gives ".wh.x".
Error ApplyWhiteout(int rootfd, const std::string& destination, const std::string& rel, const std::string& rawName) {
  const std::string last = util::Base(rel);
  const bool opaque = last == ".wh..wh..opq";
  const std::string victim = last.substr(4);
  // ".wh.", ".wh.." and ".wh..." would name the directory itself or its parent.
  if (!opaque && (victim.empty() || victim == "." || victim == "..")) {
    return Errorf("invalid whiteout entry %s", rawName);
  }
  std::string dirRel = util::Dir(rel);
  if (dirRel == ".") dirRel = "";
  const std::string dirPath = dirRel.empty() ? destination : util::Join(destination, dirRel);
  if (Error err = MkdirAllIn(rootfd, dirRel, 0755)) return Errorf("failed to ensure whiteout parent dir %s: %w", dirPath, err);
  // Opened for reading rather than with O_PATH, because fsetxattr refuses an O_PATH descriptor.
  auto dirfd = OpenIn(rootfd, dirRel, O_DIRECTORY | O_RDONLY);
  if (!dirfd) return Errorf("failed to ensure whiteout parent dir %s: %w", dirPath, dirfd.error());
  if (opaque) {
    if (Error err = SetOverlayXattrFd(dirfd->Get(), "opaque", "y")) {
      logging::Warnf("failed to set opaque xattr on %s: %v", dirPath, err);
    }
    return Error();
  }
  const std::string victimPath = util::Join(dirPath, victim);
  // mknodat fails on an existing name, so whatever an earlier entry put there goes first.
  if (Error err = RemoveAt(dirfd->Get(), victim)) return Errorf("failed to cleanup whiteout target %s: %w", victimPath, err);
  if (::mknodat(dirfd->Get(), victim.c_str(), S_IFCHR | 0600, makedev(0, 0)) == 0) return Error();
  const int fd = ::openat(dirfd->Get(), victim.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("failed to create whiteout file %s: %w", victimPath, UnpackErrno(errno));
  util::UniqueFd file(fd);
  (void)::fchmod(fd, 0600);
  if (Error err = SetOverlayXattrFd(fd, "whiteout", "y")) {
    logging::Warnf("failed to set whiteout xattr on %s: %v", victimPath, err);
  }
  return Error();
}

}  // namespace

// The added leading slash makes the name absolute, so ".." cannot climb past it: "../../escape"
// becomes "/escape" and then "escape".
std::string cleanArchivePath(const std::string& name) {
  std::string clean = util::CleanPath("/" + name);
  while (clean.starts_with('/')) clean.erase(0, 1);
  if (clean == ".") return "";
  return clean;
}

bool isWhiteout(const std::string& rel) { return util::Base(rel).starts_with(".wh."); }

// Takes a path, resolved by the usual rules with links followed; the extraction itself uses
// SetOverlayXattrFd on descriptors it already holds.
Error setOverlayXattr(const std::string& path, const std::string& key, const std::string& value) {
  if (::setxattr(path.c_str(), ("trusted.overlay." + key).c_str(), value.data(), value.size(), 0) == 0) return Error();
  if (::setxattr(path.c_str(), ("user.overlay." + key).c_str(), value.data(), value.size(), 0) == 0) return Error();
  return Errorf("unable to set overlay xattr %q", key);
}

errord::Result<int64_t> extractLayerTar(imageregistry::ReadCloser& tarStream, const std::string& destination) {
  util::TarReader reader([&](char* buf, size_t n) { return tarStream.Read(buf, n); });
  return extractLayerTarFrom(reader, destination);
}

errord::Result<int64_t> extractLayerTarFrom(util::TarReader& reader, const std::string& destination) {
  auto root = util::OpenFd(destination, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!root) return root.error();
  const int rootfd = root->Get();
  int64_t total = 0;
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Errorf("failed to read tar stream: %w", next.error());
    // A successful result that holds no header marks the end of the archive, the one place where
    // the total is returned.
    if (!*next) return total;
    const util::TarHeader& h = **next;
    const std::string rel = cleanArchivePath(h.name);
    if (rel.empty()) continue;
    if (h.typeflag == 'g' || h.typeflag == 'x' || h.typeflag == 'K' || h.typeflag == 'L') continue;
    // Checked before the type, so an entry with a whiteout name is a marker whatever its type, and
    // its data is not written out.
    if (isWhiteout(rel)) {
      if (Error err = ApplyWhiteout(rootfd, destination, rel, h.name)) return err;
      continue;
    }
    Target t;
    t.rel = rel;
    t.path = util::Join(destination, rel);
    t.base = util::Base(rel);
    std::string parentRel = util::Dir(rel);
    if (parentRel == ".") parentRel = "";
    if (Error err = MkdirAllIn(rootfd, parentRel, 0755)) return Errorf("failed to create parent dir for %s: %w", t.path, err);
    auto parent = OpenIn(rootfd, parentRel, O_DIRECTORY | O_RDONLY);
    if (!parent) return Errorf("failed to create parent dir for %s: %w", t.path, parent.error());
    t.parent = std::move(*parent);
    const int pfd = t.parent.Get();
    const mode_t perm = static_cast<mode_t>(h.mode & 0777);

    switch (h.typeflag) {
      case '0':
      case '\0': {
        // Removing first and then creating with O_EXCL gives the file a new inode. If "b" was hard
        // linked to "a" and "a" comes again, "b" keeps the old content.
        if (Error err = RemoveAt(pfd, t.base)) return Errorf("failed to replace file %s: %w", t.path, err);
        const int fd = ::openat(pfd, t.base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd < 0) return Errorf("failed to create file %s: %w", t.path, UnpackErrno(errno));
        util::UniqueFd file(fd);
        Error copyErr;
        for (;;) {
          auto n = reader.Read(buf.data(), buf.size());
          if (!n) {
            copyErr = n.error();
            break;
          }
          if (*n == 0) break;
          if (Error err = WriteAll(fd, buf.data(), *n)) {
            copyErr = err;
            break;
          }
          total += static_cast<int64_t>(*n);
        }
        // Closed by hand because a delayed write error may surface only here; a copy error is
        // reported in preference to it.
        Error closeErr = file.Close();
        if (copyErr) return Errorf("failed to write file %s: %w", t.path, copyErr);
        if (closeErr) return Errorf("failed to close file %s: %w", t.path, closeErr);
        break;
      }
      case '1': {
        // The link name is read as a path from the archive's root, cleaned like an entry name, not
        // relative to the entry's own directory.
        const std::string src = cleanArchivePath(h.linkname);
        if (src.empty()) return Errorf("invalid hardlink target %s", h.linkname);
        const std::string srcPath = util::Join(destination, src);
        if (Error err = RemoveAt(pfd, t.base)) return Errorf("failed to replace hardlink %s: %w", t.path, err);
        std::string srcParent = util::Dir(src);
        if (srcParent == ".") srcParent = "";
        auto sfd = OpenIn(rootfd, srcParent, O_DIRECTORY | O_PATH);
        if (!sfd) return Errorf("failed to create hardlink %s -> %s: %w", t.path, srcPath, sfd.error());
        if (::linkat(sfd->Get(), util::Base(src).c_str(), pfd, t.base.c_str(), 0) != 0) {
          return Errorf("failed to create hardlink %s -> %s: %w", t.path, srcPath, UnpackErrno(errno));
        }
        break;
      }
      case '2':
        if (Error err = RemoveAt(pfd, t.base)) return Errorf("failed to replace symlink %s: %w", t.path, err);
        // The target is stored exactly as given, even "/" or "../.."; confinement comes later,
        // when OpenIn resolves a path through the link.
        if (::symlinkat(h.linkname.c_str(), pfd, t.base.c_str()) != 0) {
          return Errorf("failed to create symlink %s -> %s: %w", t.path, h.linkname, UnpackErrno(errno));
        }
        break;
      case '3':
      case '4':
      case '6':
        if (Error err = RemoveAt(pfd, t.base)) return Errorf("failed to replace special file %s: %w", t.path, err);
        if (Error err = CreateSpecialNode(t, h)) return err;
        break;
      case '5': {
        if (OpenIn(rootfd, rel, O_DIRECTORY | O_PATH)) break;  // an existing directory stays
        if (::mkdirat(pfd, t.base.c_str(), perm) != 0) {
          // OpenIn just failed to find a directory, so EEXIST means something else holds the name.
          // It is reported as ENOTDIR and, unlike for the other types, not replaced.
          const int e = errno == EEXIST ? ENOTDIR : errno;
          return Errorf("failed to create dir %s: %w", t.path, UnpackErrno(e));
        }
        break;
      }
      default:
        return Errorf("unsupported tar entry type %d for %s", static_cast<int>(static_cast<unsigned char>(h.typeflag)),
                      h.name);
    }
    if (Error err = ApplyMetadata(t, h)) return err;
  }
}

}  // namespace corvalod::oci
