/*
 * Gives a layer chain its own directory tree, sharing file content with the extracted layer
 * through hard links, and counts who uses it. Control runs from ensureChainLowerDirs, entry by
 * entry, to getOrCreateChainLowerDir, which reuses, adopts or builds a tree while holding the
 * chain's lock. A build goes into a temporary sibling directory and is renamed into place, and the
 * metadata record is written only after that. The metadata helpers let through errors that mean a
 * missing privilege or missing support; other errors travel up with the path wrapped in.
 */
#include "pkg/imagemanager/oci/chains.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "pkg/imagemanager/oci/manager.h"

namespace corvalod::oci {
namespace {

using errord::Error;
using errord::Errorf;

Error Errno(int e) { return Error::FromErrno(e); }

// "op path: errno" and "op old new: errno", as the system call wrappers of the image code name
// their failures.
Error OpError(const char* op, const std::string& path, int e) { return Errorf("%s %s: %w", op, path, Errno(e)); }
Error LinkError(const char* op, const std::string& oldPath, const std::string& newPath, int e) {
  return Errorf("%s %s %s: %w", op, oldPath, newPath, Errno(e));
}

// Returns the entry names sorted, because readdir promises no order and the tree walk should meet
// entries in the same order on each run.
errord::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return OpError("open", path, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, so errno has to be zero beforehand for
  // the check after the loop to tell the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // Saved at once, since closedir may overwrite errno.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return OpError("readdirent", path, e);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// These codes mean that the file system has no such attributes, that the caller may not touch
// them, or that one vanished between listing and reading. Copying goes on without the attribute
// then, while something like EIO still stops it.
bool isIgnorableXattrErr(const errord::Error& err) {
  const int e = err.Errno();
  return e == ENOTSUP || e == EOPNOTSUPP || e == EPERM || e == ENODATA;
}

// Asks for the size first and then reads the list, without following a symbolic link. The kernel
// returns names that each end in a zero byte: "user.a" and "user.b" come as 14 bytes, the first
// name ends at 6, the second starts at 7 and ends at 13, and position 14 ends the loop.
errord::Result<std::vector<std::string>> listXattrs(const std::string& path) {
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) return OpError("llistxattr", path, errno);
  std::vector<std::string> names;
  if (size == 0) return names;
  std::string buf(static_cast<size_t>(size), '\0');
  const ssize_t n = ::llistxattr(path.c_str(), buf.data(), buf.size());
  if (n < 0) return OpError("llistxattr", path, errno);
  // The list may have shrunk between the two calls, so only the bytes really written are parsed.
  buf.resize(static_cast<size_t>(n));
  for (size_t pos = 0; pos < buf.size();) {
    const size_t end = buf.find('\0', pos);
    const std::string name = buf.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!name.empty()) names.push_back(name);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return names;
}

errord::Result<std::string> getXattr(const std::string& path, const std::string& name) {
  const ssize_t size = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
  if (size < 0) return OpError("lgetxattr", path, errno);
  // An attribute may exist with an empty value. It must not reach the second call, where a zero
  // size asks for the length again instead of reading.
  if (size == 0) return std::string();
  std::string buf(static_cast<size_t>(size), '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return OpError("lgetxattr", path, errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Copies attribute by attribute, so one that can't be read or set is skipped without losing the
// rest. Attributes that only the target has are left there.
Error copyXattrs(const std::string& sourcePath, const std::string& targetPath) {
  auto names = listXattrs(sourcePath);
  if (!names) {
    if (isIgnorableXattrErr(names.error())) return Error();
    return Errorf("failed to list xattrs for %s: %w", sourcePath, names.error());
  }
  for (const std::string& name : *names) {
    auto value = getXattr(sourcePath, name);
    if (!value) {
      if (isIgnorableXattrErr(value.error())) continue;
      return Errorf("failed to read xattr %s on %s: %w", name, sourcePath, value.error());
    }
    // Flags of 0 create the attribute or replace an existing one, so repeating the copy does no
    // harm.
    if (::lsetxattr(targetPath.c_str(), name.c_str(), value->data(), value->size(), 0) != 0) {
      Error err = OpError("lsetxattr", targetPath, errno);
      if (isIgnorableXattrErr(err)) continue;
      return Errorf("failed to copy xattr %s to %s: %w", name, targetPath, err);
    }
  }
  return Error();
}

Error copyOwnership(const std::string& targetPath, const struct stat& info) {
  if (::lchown(targetPath.c_str(), info.st_uid, info.st_gid) != 0) {
    // Without the privilege to change owners, or with an ID that has no mapping in the user
    // namespace, the target keeps its present owner and the copy counts as done.
    if (errno == EPERM || errno == EINVAL) return Error();
    return Errorf("failed to copy ownership for %s: %w", targetPath, OpError("lchown", targetPath, errno));
  }
  return Error();
}

Error copyTimes(const std::string& targetPath, const struct stat& info) {
  // Both slots, access and modification time, get the source's modification time; the source's
  // access time is not carried over.
  const timespec times[2] = {info.st_mtim, info.st_mtim};
  if (::utimensat(AT_FDCWD, targetPath.c_str(), times, 0) != 0) {
    return Errorf("failed to copy times for %s: %w", targetPath, OpError("utimes", targetPath, errno));
  }
  return Error();
}

Error copyDirectoryMetadata(const std::string& sourcePath, const std::string& targetPath, const struct stat& info) {
  // The owner before the mode: a change of owner clears the set-ID bits.
  if (Error err = copyOwnership(targetPath, info)) return err;
  // The mask 07777 keeps the set-ID and sticky bits, which the first chmod in buildHardlinkTree
  // leaves out with 0777.
  if (::chmod(targetPath.c_str(), info.st_mode & 07777) != 0) {
    return Errorf("failed to copy mode for %s: %w", targetPath, OpError("chmod", targetPath, errno));
  }
  // The times can precede the attributes, because setting an attribute moves the change time and
  // not the modification time.
  if (Error err = copyTimes(targetPath, info)) return err;
  (void)sourcePath;
  return copyXattrs(sourcePath, targetPath);
}

// Recreates one directory level and calls itself for each subdirectory. It stops at the first
// error and leaves what it has built so far, so the caller has to give it a disposable target.
Error buildHardlinkTree(const std::string& sourceRoot, const std::string& targetRoot) {
  struct stat root {};
  // lstat, so a source root that is itself a symbolic link is rejected below instead of being
  // followed.
  if (::lstat(sourceRoot.c_str(), &root) != 0) {
    return Errorf("failed to stat source lowerdir %s: %w", sourceRoot, OpError("lstat", sourceRoot, errno));
  }
  if (!S_ISDIR(root.st_mode)) return Errorf("source lowerdir %s is not a directory", sourceRoot);
  std::error_code ec;
  std::filesystem::create_directories(targetRoot, ec);
  if (ec) return Errorf("failed to create target lowerdir root %s: %w", targetRoot, OpError("mkdir", targetRoot, ec.value()));
  // Directory creation is subject to the umask; this sets the permission bits exactly while the
  // entries are being added.
  if (::chmod(targetRoot.c_str(), root.st_mode & 0777) != 0) {
    return Errorf("failed to create target lowerdir root %s: %w", targetRoot, OpError("chmod", targetRoot, errno));
  }
  auto names = ReadDirNames(sourceRoot);
  if (!names) return Errorf("failed to read source lowerdir %s: %w", sourceRoot, names.error());
  for (const std::string& name : *names) {
    const std::string src = util::Join(sourceRoot, name);
    const std::string dst = util::Join(targetRoot, name);
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return Errorf("failed to stat source entry %s: %w", src, OpError("lstat", src, errno));
    if (S_ISDIR(st.st_mode)) {
      if (Error err = buildHardlinkTree(src, dst)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      // One byte more than the reported length, so that a completely filled buffer can be
      // recognised as a possible truncation. For "../file" the size is 7, the buffer 8, and
      // readlink's 7 is below 8, which ends the loop. A reported size of 0 starts with one byte
      // and doubles until the text fits.
      std::string text(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      ssize_t n;
      for (;;) {
        n = ::readlink(src.c_str(), text.data(), text.size());
        if (n < 0) return Errorf("failed to read symlink %s: %w", src, OpError("readlink", src, errno));
        if (static_cast<size_t>(n) < text.size()) break;
        text.resize(text.size() * 2);
      }
      // readlink writes no terminating zero, so the string is cut to the returned length.
      text.resize(static_cast<size_t>(n));
      if (::symlink(text.c_str(), dst.c_str()) != 0) {
        return Errorf("failed to create symlink %s -> %s: %w", dst, text, LinkError("symlink", text, dst, errno));
      }
    } else if (::link(src.c_str(), dst.c_str()) != 0) {
      // Hard links can't cross file systems, so source and target must share one. An entry already
      // present at the target also fails here.
      return Errorf("failed to hardlink %s -> %s: %w", src, dst, LinkError("link", src, dst, errno));
    }
  }
  // Comes last because adding entries changes a directory's modification time. Subdirectories have
  // finished in the recursion by now, and the values are those read before the walk began.
  return copyDirectoryMetadata(sourceRoot, targetRoot, root);
}

// Places a complete tree at targetPath or reports an error, so a half-built tree never appears
// under the final name.
Error Manager::materializeChainLowerDir(const std::string& sourcePath, const std::string& targetPath) {
  const std::string parent = util::Dir(targetPath);
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  // The temporary directory shares its parent with the target, which keeps both on one file system
  // as rename requires.
  const std::string tmp = util::Join(parent, errord::Sprintf("tmp-%d", ns));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Errorf("failed to create chain lowerdir parent %s: %w", parent, OpError("mkdir", parent, ec.value()));
  // Leftovers under the same name would make link and symlink fail because their targets exist.
  if (Error err = util::RemoveAllOneFilesystem(tmp)) return Errorf("failed to cleanup chain lowerdir temp dir %s: %w", tmp, err);
  // A failed build leaves its temporary directory for the start-up clean-up.
  if (Error err = buildHardlinkTree(sourcePath, tmp)) return err;
  // From here on a failure removes the finished copy. After a successful rename the name is gone
  // and the guard finds nothing to remove.
  util::ScopeGuard cleanup([&] { (void)util::RemoveAllOneFilesystem(tmp); });
  // rename can't replace a directory that still has entries, so the old target goes first.
  if (Error err = util::RemoveAllOneFilesystem(targetPath)) {
    return Errorf("failed to cleanup chain lowerdir target %s: %w", targetPath, err);
  }
  if (::rename(tmp.c_str(), targetPath.c_str()) != 0) {
    return Errorf("failed to place chain lowerdir at %s: %w", targetPath, LinkError("rename", tmp, targetPath, errno));
  }
  return Error();
}

// Each success adds one reference, whichever way it takes. Record and directory present: only the
// count rises. Directory without a usable record: it is adopted as it stands. No directory: it is
// built from layerPath. The lock is held until return, so two callers for one chain can't build at
// the same time.
errord::Result<std::string> Manager::getOrCreateChainLowerDir(const std::string& chainID, const std::string& layerPath) {
  auto release = acquireChainLock(chainID);
  auto rec = store->getChain(chainID);
  if (!rec) return Errorf("failed to query chain metadata %s: %w", chainID, rec.error());
  struct stat st {};
  if (*rec && !(*rec)->Path.empty() && ::stat((*rec)->Path.c_str(), &st) == 0) {
    auto updated = store->incrementChainRef(chainID, nowUnix());
    if (!updated) return Errorf("failed to reserve chain metadata %s: %w", chainID, updated.error());
    return updated->Path;
  }
  auto name = store->getOrCreateChainDir(chainID);
  if (!name) return Errorf("failed to allocate lowerdir for chain %s: %w", chainID, name.error());
  // The tree sits in "fs" below the allocated directory, which leaves room beside it for the
  // temporary build directory.
  const std::string chainDir = util::Join(chainsDir, *name, "fs");
  const bool exists = ::stat(chainDir.c_str(), &st) == 0;
  if (!exists) {
    if (Error err = materializeChainLowerDir(layerPath, chainDir)) {
      return Errorf("failed to build lowerdir for chain %s from %s: %w", chainID, layerPath, err);
    }
  }
  ChainRecord next{.ChainID = chainID, .Path = chainDir, .RefCount = 1, .RefZeroAtUnix = 0, .LastUsedUnix = nowUnix()};
  // References counted in an existing record stay counted: a stored 1 whose directory had vanished
  // becomes 2 after the rebuild.
  if (*rec) next.RefCount = (*rec)->RefCount + 1;
  if (Error err = store->putChain(next)) {
    return Errorf(exists ? "failed to persist recovered chain metadata %s: %w" : "failed to persist chain metadata %s: %w",
                  chainID, err);
  }
  return chainDir;
}

// Pairs the two lists by index and returns the directories in the same order. Either all entries
// end up reserved, or the references taken so far are handed to the rollback.
errord::Result<std::vector<std::string>> Manager::ensureChainLowerDirs(const std::vector<std::string>& chainIDs,
                                                                      const std::vector<std::string>& layerPaths) {
  // Checked before anything is reserved, so this return has nothing to give back.
  if (chainIDs.size() != layerPaths.size()) {
    return Errorf("chain count mismatch: chainIDs=%d paths=%d", chainIDs.size(), layerPaths.size());
  }
  std::vector<std::string> reserved, dirs;
  for (size_t i = 0; i < chainIDs.size(); ++i) {
    Error err;
    if (chainIDs[i].empty()) {
      err = Errorf("chainID at index %d is empty", i);
    } else if (layerPaths[i].empty()) {
      err = Errorf("layer path at index %d is empty", i);
    } else {
      auto dir = getOrCreateChainLowerDir(chainIDs[i], layerPaths[i]);
      if (dir) {
        // One entry per reference taken, so a chain ID listed twice is also recorded twice.
        reserved.push_back(chainIDs[i]);
        dirs.push_back(*dir);
        continue;
      }
      err = dir.error();
    }
    // The failing entry is not in the list, since it obtained no reference. With a third ID that
    // is empty, only the first two are given back.
    rollbackReservedChainRefs(reserved);
    return err;
  }
  return dirs;
}

}  // namespace corvalod::oci
