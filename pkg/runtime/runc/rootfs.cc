/*
 * Prepares and takes down what a runc sandbox needs on the host's file system. Both prepare
 * functions first clear what an earlier run left in the bundle, then mount, and hand back a
 * clean-up closure; a failure halfway undoes the mounts already made. Request mounts end in a
 * rewritten config, the root filesystem in a mounted overlay and a new config.json. The separate
 * clean-up functions work from fixed paths under the bundle and the storage root, and the overlay
 * has to be unmounted before its writable layer is removed.
 */
#include "pkg/runtime/runc/rootfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "internal/util/fileutil.h"
#include "internal/util/json.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/internal/common/mount_tree.h"
#include "pkg/runtime/rootfs_mount_targets.h"

namespace corvalod::runtime::runc {

namespace {

using errord::Error;

// %w wraps the errno next to the operation and path, giving texts such as "stat /x: no such file
// or directory".
Error Errno(std::string_view op, const std::string& path, int e) {
  return errord::Errorf("%s %s: %w", std::string(op), path, Error::FromErrno(e));
}

Error Mkdirs(const std::string& path) { return util::Os().MkdirAll(path, 0755); }

}  // namespace

// Each success loops again, because mounts can be stacked on one path and only the next attempt
// shows whether more are left. With two mounts, attempts one and two remove them and the third
// gets EINVAL, which is success. With five, four attempts leave one and the call fails; a second
// call goes on from there.
Error systemUnmountRuncPath(const std::string& target) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (umount2(target.c_str(), 0) == 0) continue;
    const int e = errno;
    if (e == EINVAL || e == ENOENT) return {};
    if (e == EBUSY) {
      if (umount2(target.c_str(), MNT_DETACH) != 0) {
        return errord::Join(Errno("unmount", target, e), Errno("detach", target, errno));
      }
      continue;
    }
    return Errno("unmount", target, e);
  }
  // The last attempt may have removed the last mount; only a target still mounted is a failure.
  if (!common::IsMountPoint(target)) return {};
  return errord::Errorf("unmount %s exceeded retry limit", target);
}

Error systemMountRuncOverlay(const std::string& target, const std::string& data) {
  if (mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
    return Error::FromErrno(errno);
  }
  return {};
}

StartConfig cloneRuncStartConfig(const StartConfig& config) {
  // The record's members are values (protobuf messages copy deeply), so a plain copy already
  // shares nothing with the caller.
  StartConfig copy = config;
  return copy;
}

std::vector<std::string> runcReadOnlyBindOptions(const std::vector<std::string>& options) {
  return common::ReadOnlyBindOptions(options);
}

Error mountRuncEROFS(const std::string& image, const std::string& target,
                     const common::EROFSImageMounter& mounter) {
  if (auto err = Mkdirs(target)) return err;
  if (auto err = mounter(image, target)) {
    return errord::Errorf("mount runc EROFS image %s at %s: %w", image, target, err);
  }
  return {};
}

std::string escapeOverlayPath(const std::string& path) { return common::EscapeOverlayPath(path); }

// A spec that cannot be marshalled returns before the write, so an existing config.json stays as
// it was.
Error writeRuncSpec(const std::string& bundle, const Spec& spec) {
  auto data = util::UnescapedMarshal(SpecToJson(spec));
  if (!data) return data.error();
  // Not synced here: the handler syncs it while runc starts the container (see Handler::Start).
  return util::AtomicReplaceFile(bundle + "/" + kSpecFileName, *data, 0644);
}

// Rewrites the entries of config one by one. A failure undoes the mounts but not the entries
// already rewritten, so a caller that still needs the original passes in a copy from
// cloneRuncStartConfig.
errord::Result<CleanupFunc> prepareRuncMounts(const std::string& bundle, StartConfig& config,
                                              const common::EROFSImageMounter& mounter,
                                              const runcMountOps& ops) {
  if (auto err = cleanupRuncMounts(bundle, ops)) {
    return errord::Unexpected(errord::Errorf("clean stale runc EROFS mounts: %w", err));
  }
  // Shared, because the clean-up closure is built before the first mount and must see targets
  // added later, even after this function has returned.
  auto mounted = std::make_shared<std::vector<std::string>>();
  std::map<std::string, std::string> byImage;
  // Holds copies of bundle and ops for use after the return. Unmounts run in reverse order and go
  // on past a failure, but a single failure keeps the whole directory tree.
  CleanupFunc cleanup = [bundle, mounted, ops]() -> Error {
    std::vector<Error> errs;
    for (auto it = mounted->rbegin(); it != mounted->rend(); ++it) {
      if (auto err = ops.unmount(*it)) errs.push_back(err);
    }
    if (!errs.empty()) return errord::Join(errs);
    return common::DiscardTreeNoMounts(ops.garbage.get(), bundle + "/" + kErofsMountsDir);
  };
  auto fail = [&](Error err) { return errord::Unexpected(errord::Join(err, cleanup())); };

  for (size_t index = 0; index < config.Mounts.size(); ++index) {
    v1::Mount& m = config.Mounts[index];
    if (m.type() != "erofs") continue;
    // Refused rather than dropped: runcReadOnlyBindOptions strips rw, so the request would
    // otherwise turn read-only without an error.
    for (const auto& o : m.options()) {
      if (o == "rw") {
        return fail(errord::Errorf("runc EROFS mount %s cannot be writable", m.target()));
      }
    }
    const std::string source = m.source_case() == v1::Mount::kHostPath ? m.host_path() : "";
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) return fail(Errno("stat", source, errno));
    m.set_type("bind");
    const auto opts =
        runcReadOnlyBindOptions(std::vector<std::string>(m.options().begin(), m.options().end()));
    m.clear_options();
    for (const auto& o : opts) m.add_options(o);
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      return fail(
          errord::Errorf("runc EROFS mount %s must be a directory or regular file", source));
    }
    // The resolved path is the key in byImage, so an image named once directly and once through a
    // link is mounted only once. The buffer comes from realpath and has to be freed.
    char* resolved = realpath(source.c_str(), nullptr);
    if (resolved == nullptr) return fail(Errno("resolve", source, errno));
    const std::string image = resolved;
    free(resolved);
    std::string target;
    if (auto it = byImage.find(image); it != byImage.end()) {
      target = it->second;
    } else {
      // The index is the position in config.Mounts, so the numbers can have gaps: a plain bind at
      // 0 and an image at 1 give runc-erofs-mounts/1/lower. cleanupRuncMounts relies on the
      // "/lower" ending to find the mount.
      target = bundle + "/" + kErofsMountsDir + "/" + std::to_string(index) + "/lower";
      if (auto err = mountRuncEROFS(image, target, mounter)) return fail(err);
      mounted->push_back(target);
      byImage[image] = target;
    }
    m.set_host_path(target);
  }
  return cleanup;
}

errord::Result<CleanupFunc> prepareRuncRootfs(const std::string& id, const std::string& bundle,
                                              const std::string& storageRoot, Spec& spec,
                                              const common::EROFSImageMounter& mounter,
                                              const runcMountOps& ops) {
  if (!spec.root || spec.root->path.empty()) {
    return errord::Unexpected(Error::New("runc rootfs path is empty"));
  }
  // Also takes down an overlay still mounted over the old writable layer, which has to happen
  // before that layer is discarded below.
  if (auto err = cleanupRuncRootfs(bundle, ops)) {
    return errord::Unexpected(errord::Errorf("clean stale runc rootfs: %w", err));
  }
  std::string lower = spec.root->path;
  struct stat st {};
  if (stat(lower.c_str(), &st) != 0) {
    return errord::Unexpected(
        errord::Errorf("stat runc rootfs %s: %w", lower, Error::FromErrno(errno)));
  }
  std::string imageMount;
  util::Undo undo;
  auto fail = [&](Error err) { return errord::Unexpected(undo.Run(std::move(err))); };
  if (S_ISREG(st.st_mode)) {
    imageMount = bundle + "/" + kRootfsLowerDir;
    if (auto err = mountRuncEROFS(lower, imageMount, mounter)) return errord::Unexpected(err);
    undo.Add([&] { return ops.unmount(imageMount); });
    lower = imageMount;
  } else if (!S_ISDIR(st.st_mode)) {
    return errord::Unexpected(
        errord::Errorf("runc rootfs %s must be a directory or regular EROFS image", lower));
  }

  // An ID such as "../x", which would lead out of the storage root, is refused here.
  auto storage = util::JoinWithinRoot(storageRoot, id);
  if (!storage) return fail(storage.error());
  // A Start that reuses the ID finds the writable layer an earlier sandbox filled.
  if (auto err = common::DiscardTreeNoMounts(ops.garbage.get(), *storage)) return fail(err);

  const std::string upper = *storage + "/upper";
  const std::string work = *storage + "/work";
  const std::string target = bundle + "/" + kRootfsDir;
  undo.Add([&] { return cleanupRuncStorage(storageRoot, id, ops); });
  // The sandbox's own folder closes the path to its writable layer; the upper directory keeps
  // 0755, as its mode is that of the sandbox's "/".
  if (auto err = util::MkdirPrivate(*storage)) return fail(err);
  // upper and work sit side by side because overlayfs needs both on the same file system.
  for (const auto& dir : {upper, work, target}) {
    if (auto err = Mkdirs(dir)) return fail(err);
  }
  // Done before the overlay is mounted, since changing the upper directory beneath a live overlay
  // has undefined results.
  if (auto err = CreateRootfsMountTargets(upper, spec.mounts)) return fail(err);
  // Commas separate overlay options and colons separate lower layers, so a path like /lo,w:er has
  // to go in as /lo\,w\:er.
  const std::string data =
      errord::Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", escapeOverlayPath(lower),
                      escapeOverlayPath(upper), escapeOverlayPath(work));
  if (auto err = ops.mountOverlay(target, data)) {
    return fail(errord::Errorf("mount runc overlay at %s: %w", target, err));
  }
  // With the overlay mounted, the root filesystem's clean-up takes the lower mount with it, before
  // the storage goes.
  undo.Dismiss();
  undo.Add([&] { return cleanupRuncStorage(storageRoot, id, ops); });
  undo.Add([&] { return cleanupRuncRootfs(bundle, ops); });

  // runc resolves a relative root path against the bundle directory.
  spec.root->path = kRootfsDir;
  if (auto err = writeRuncSpec(bundle, spec)) return fail(err);
  undo.Dismiss();
  // A failure on the root filesystem returns early and leaves the storage, as the overlay may
  // still be using it.
  return CleanupFunc([bundle, storageRoot, id, ops]() -> Error {
    if (auto err = cleanupRuncRootfs(bundle, ops)) return err;
    return cleanupRuncStorage(storageRoot, id, ops);
  });
}

// Both unmounts are tried, the overlay before its lower layer, and if either fails both
// directories stay.
Error cleanupRuncRootfs(const std::string& bundle, const runcMountOps& ops) {
  const std::string rootfs = bundle + "/" + kRootfsDir;
  const std::string lower = bundle + "/" + kRootfsLowerDir;
  Error u1 = ops.unmount(rootfs);
  Error u2 = ops.unmount(lower);
  if (u1 || u2) return errord::Join(u1, u2);
  return errord::Join(common::DiscardTreeNoMounts(ops.garbage.get(), rootfs),
                      common::DiscardTreeNoMounts(ops.garbage.get(), lower));
}

// Finds the mounts by listing the directory instead of asking prepareRuncMounts, so it also works
// on a bundle left by an earlier process.
Error cleanupRuncMounts(const std::string& bundle, const runcMountOps& ops) {
  const std::string dir = bundle + "/" + kErofsMountsDir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return Errno("open", dir, errno);
  }
  std::vector<std::string> subdirs;
  while (struct dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A symbolic link is skipped, not followed to a directory elsewhere.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      subdirs.push_back(dir + "/" + name);
    }
  }
  closedir(d);
  std::vector<Error> errs;
  for (const auto& sub : subdirs) {
    if (auto err = ops.unmount(sub + "/lower")) errs.push_back(err);
  }
  if (!errs.empty()) return errord::Join(errs);
  return common::DiscardTreeNoMounts(ops.garbage.get(), dir);
}

// Expects the overlay that writes to this layer to be unmounted already; it does not check for one
// itself.
Error cleanupRuncStorage(const std::string& storageRoot, const std::string& id,
                         const runcMountOps& ops) {
  if (storageRoot.empty()) return {};
  auto storage = util::JoinWithinRoot(storageRoot, id);
  if (!storage) return storage.error();
  if (auto err = common::DiscardTreeNoMounts(ops.garbage.get(), *storage)) {
    return errord::Errorf("remove runc storage %s: %w", *storage, err);
  }
  return {};
}

Error cleanupRuncHostState(const std::string& bundle, const std::string& storageRoot,
                           const std::string& id, const runcMountOps& ops) {
  Error rootfs = cleanupRuncRootfs(bundle, ops);
  Error mounts = cleanupRuncMounts(bundle, ops);
  // A request mount that cannot be unmounted does not hold back the storage; only a failed root
  // filesystem clean-up does.
  if (rootfs) return errord::Join(rootfs, mounts);
  return errord::Join(mounts, cleanupRuncStorage(storageRoot, id, ops));
}

}  // namespace corvalod::runtime::runc
