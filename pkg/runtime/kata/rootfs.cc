/*
 * Gives a Kata sandbox its root filesystem and its EROFS inputs, and takes both away again. The
 * root goes by kind through the directory or the EROFS function; each first clears what an earlier
 * run left, and both meet in prepareKataOverlayRootfs, which mounts the overlay, edits config.json
 * and returns a bind record with its clean-up. Request mounts take a separate path through
 * prepareKataMountsWithMounter, which edits the caller's config. The working directories have
 * fixed names under the bundle, so a later process can find leftovers without saved state.
 * Throughout, unmounting comes before removal, and a failed unmount stops the removal.
 */
#include "pkg/runtime/kata/rootfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "internal/util/fileutil.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/runtime/internal/common/mount_tree.h"
#include "pkg/runtime/rootfs_mount_targets.h"

namespace corvalod::runtime::kata {

namespace {

using errord::Error;

// Reads errno when called, so it has to follow the failed system call before another library call
// can change the value.
Error errnoError() { return Error::FromErrno(errno); }

// Stops when the old tree cannot be taken away, so the caller does not go on with a directory that
// still holds earlier content. Without a bin the tree is removed in place.
Error recreateDir(const std::string& path, util::GarbageBin* garbage = nullptr) {
  if (auto err = common::DiscardTreeNoMounts(garbage, path)) return err;
  return util::Os().MkdirAll(path, 0755);
}

// The value type cannot be deduced from an Error, so callers have to name it.
template <typename T>
errord::Result<T> fail(Error err) {
  return errord::Unexpected(std::move(err));
}

}  // namespace

Error unmountKataPath(const std::string& target) {
  // Without flags a mount still in use fails with EBUSY, which the unmount functions below take as
  // the signal to detach.
  if (umount2(target.c_str(), 0) != 0) return errnoError();
  return {};
}

Error detachKataPath(const std::string& target) {
  // A lazy unmount takes the mount out of the tree at once, and the kernel finishes the job when
  // the last user is gone.
  if (umount2(target.c_str(), MNT_DETACH) != 0) return errnoError();
  return {};
}

// The three layer paths must arrive escaped, because a comma separates options and a colon
// separates lower layers in the option string. The target is a separate argument of mount(2) and
// stays as it is.
Error mountKataOverlay(const std::string& lower, const std::string& upper, const std::string& work,
                       const std::string& target) {
  const std::string data =
      errord::Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", lower, upper, work);
  if (mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) return errnoError();
  return {};
}

StartConfig cloneKataStartConfig(const StartConfig& config) {
  // The record's members are values (protobuf messages copy deeply), so a plain copy shares
  // nothing with the caller.
  return config;
}

// Goes by file type alone and follows symbolic links, so a link to a directory counts as a
// directory. A regular file is taken for an image without being opened; its format is left to the
// mounter.
errord::Result<kataRootfsKind> classifyKataRootfs(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return fail<kataRootfsKind>(errord::Errorf("stat Kata rootfs %s: %w", path, errnoError()));
  }
  if (S_ISDIR(st.st_mode)) return kataRootfsDirectory;
  if (S_ISREG(st.st_mode)) return kataRootfsEROFS;
  return fail<kataRootfsKind>(
      errord::Errorf("Kata rootfs %s must be a directory or regular EROFS image", path));
}

errord::Result<kataRootfsPlan> prepareKataRootfsWithMounter(
    const std::string& bundle, const std::string& source, int kind,
    const std::vector<Mount>& specMounts, bool readOnly, const common::EROFSImageMounter& mounter,
    const kataMountOps& ops) {
  // The kind is a plain int, so a value outside the enum can get here and is answered with an
  // error.
  switch (kind) {
    case kataRootfsDirectory:
      return prepareKataDirectoryRootfs(bundle, source, specMounts, readOnly, ops);
    case kataRootfsEROFS:
      return prepareKataEROFSRootfsWithMounter(bundle, source, specMounts, readOnly, mounter, ops);
    default:
      return fail<kataRootfsPlan>(errord::Errorf("unsupported Kata rootfs kind %d", kind));
  }
}

errord::Result<kataRootfsPlan> prepareKataDirectoryRootfs(const std::string& bundle,
                                                          const std::string& lower,
                                                          const std::vector<Mount>& specMounts,
                                                          bool readOnly, const kataMountOps& ops) {
  // Also takes off rootfs-lower, which matters when the bundle's earlier root was an EROFS image
  // and this one is a directory.
  if (auto err = cleanupKataRootfs(bundle, ops)) {
    return fail<kataRootfsPlan>(errord::Errorf("clean previous Kata rootfs: %w", err));
  }
  return prepareKataOverlayRootfs(bundle, lower, specMounts, readOnly, ops);
}

errord::Result<kataRootfsPlan> prepareKataEROFSRootfsWithMounter(
    const std::string& bundle, const std::string& image, const std::vector<Mount>& specMounts,
    bool readOnly, const common::EROFSImageMounter& mounter, const kataMountOps& ops) {
  if (auto err = cleanupKataRootfs(bundle, ops)) {
    return fail<kataRootfsPlan>(errord::Errorf("clean previous Kata rootfs: %w", err));
  }
  const std::string lower = bundle + "/" + kKataRootfsLowerDir;
  // Needs no clean-up on failure, since the callee removes the target it created.
  if (auto err = mountKataEROFSAtWithMounter(image, lower, mounter)) {
    return fail<kataRootfsPlan>(err);
  }
  auto plan = prepareKataOverlayRootfs(bundle, lower, specMounts, readOnly, ops);
  if (!plan) {
    // The image is already mounted here, so it has to come off when the overlay step fails. Some
    // failure paths in that step have cleaned up before; a second pass does no harm, because a
    // path that is no longer mounted answers EINVAL or ENOENT, which count as done.
    return fail<kataRootfsPlan>(errord::Join(plan.error(), cleanupKataRootfs(bundle, ops)));
  }
  return plan;
}

errord::Result<kataRootfsPlan> prepareKataOverlayRootfs(const std::string& bundle,
                                                        const std::string& lower,
                                                        const std::vector<Mount>& specMounts,
                                                        bool readOnly, const kataMountOps& ops) {
  const std::string rootfs = bundle + "/" + kKataRootfsDir;
  const std::string upper = bundle + "/" + kKataRootfsUpperDir;
  const std::string work = bundle + "/" + kKataRootfsWorkDir;
  // A fresh upper directory keeps an earlier sandbox's writes out of the new root, and overlayfs
  // wants its work directory empty and on the same filesystem as the upper one, which siblings in
  // the bundle normally are.
  for (const auto& dir : {rootfs, upper, work}) {
    if (auto err = recreateDir(dir, ops.garbage.get())) return fail<kataRootfsPlan>(err);
  }
  // The mount points go into the upper layer, so the lower one, perhaps a read-only image, is not
  // touched. This must come before the mount: changing an upper directory underneath a live
  // overlay is undefined.
  if (auto err = CreateRootfsMountTargets(upper, specMounts)) {
    return fail<kataRootfsPlan>(
        errord::Join(errord::Errorf("create Kata rootfs mount targets: %w", err),
                     cleanupKataRootfs(bundle, ops)));
  }
  if (auto err = ops.mountOverlay(common::EscapeOverlayPath(lower),
                                  common::EscapeOverlayPath(upper),
                                  common::EscapeOverlayPath(work), rootfs)) {
    return fail<kataRootfsPlan>(
        errord::Errorf("mount Kata directory rootfs at %s: %w", rootfs, err));
  }
  // Comes after the mount, so config.json is not edited for a root that failed to mount; a failure
  // here takes the overlay down again.
  if (auto err = rewriteKataRootPath(bundle, readOnly)) {
    return fail<kataRootfsPlan>(errord::Join(err, cleanupKataRootfs(bundle, ops)));
  }
  kataRootfsPlan plan;
  // The overlay itself is mounted writable; read-only is applied by this bind's option and by the
  // flag written to config.json.
  plan.mounts.push_back(TaskMount{.type = "bind",
                                  .source = rootfs,
                                  .target = "/",
                                  .options = {"rbind", readOnly ? "ro" : "rw"}});
  // Captures by value, so the function can outlive this call, and its copy of ops keeps the shared
  // garbage bin alive.
  plan.cleanup = [bundle, ops]() { return cleanupKataRootfs(bundle, ops); };
  return plan;
}

Error rewriteKataRootPath(const std::string& bundle, bool readOnly) {
  const std::string path = bundle + "/" + kSpecFileName;
  auto spec = LoadSpec(path);
  if (!spec) return spec.error();
  if (!spec->root) spec->root.emplace();
  // A relative path, which the OCI spec resolves against the bundle directory.
  spec->root->path = kKataRootfsDir;
  spec->root->readonly = readOnly;
  return writeKataSpec(path, *spec);
}

Error writeKataSpec(const std::string& path, const Spec& spec) {
  std::string data;
  try {
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // handler would throw.
    data = SpecToJson(spec).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Errorf("json: %s", e.what());
  }
  // The temporary file sits in the same directory so that the rename stays on one filesystem and
  // is atomic: a reader finds the old spec or the new one, not a half-written file.
  const std::string tmp = path + ".tmp";
  if (auto err = util::Os().WriteFile(tmp, data, 0644)) return err;
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    return errord::Errorf("rename %s %s: %w", tmp, path, errnoError());
  }
  return {};
}

Error unmountKataRootfs(const std::string& bundle, const kataMountOps& ops) {
  const std::string rootfs = bundle + "/" + kKataRootfsDir;
  // Mounts can be stacked on one path, so a success leads to another try until the kernel says
  // that nothing is mounted. With two layers, tries one and two succeed and the third gets EINVAL,
  // which ends the loop well.
  for (int attempt = 0; attempt < kKataRootfsUnmountAttempts; ++attempt) {
    Error err = ops.unmount(rootfs);
    if (!err) continue;
    if (err.Errno() == EINVAL || err.Errno() == ENOENT) return {};
    if (err.Errno() == EBUSY) {
      // Detaching removes the busy top layer, and the loop then goes on to whatever lies below it.
      if (Error derr = ops.detach(rootfs)) {
        return errord::Join(errord::Errorf("unmount Kata rootfs %s: %w", rootfs, err),
                            errord::Errorf("detach Kata rootfs %s: %w", rootfs, derr));
      }
      continue;
    }
    return errord::Errorf("unmount Kata rootfs %s: %w", rootfs, err);
  }
  // Reached when no try ended the loop. Exactly 16 layers are all off by now and count as success;
  // with 17 one remains and the error is returned.
  if (!common::IsMountPoint(rootfs)) return {};
  return errord::Errorf("unmount Kata rootfs %s exceeded %d attempts", rootfs,
                        kKataRootfsUnmountAttempts);
}

Error cleanupKataRootfs(const std::string& bundle, const kataMountOps& ops) {
  // The overlay goes before its lower mount, which it keeps in use. Either failure returns before
  // the loop below, so no directory is removed while a mount may remain.
  if (auto err = unmountKataRootfs(bundle, ops)) return err;
  if (auto err = unmountKataMount(bundle + "/" + kKataRootfsLowerDir, ops)) return err;
  std::vector<Error> errs;
  for (const char* name : {kKataRootfsDir, kKataRootfsLowerDir, kKataRootfsUpperDir,
                           kKataRootfsWorkDir}) {
    const std::string path = bundle + "/" + name;
    // A failure is noted and the loop goes on, so one stubborn directory does not keep the others
    // in place.
    if (auto err = common::DiscardTreeNoMounts(ops.garbage.get(), path)) {
      errs.push_back(errord::Errorf("remove Kata rootfs path %s: %w", path, err));
    }
  }
  return errord::Join(errs);
}

std::vector<std::string> kataReadOnlyBindOptions(const std::vector<std::string>& options) {
  return common::ReadOnlyBindOptions(options);
}

Error mountKataEROFSAtWithMounter(const std::string& image, const std::string& target,
                                  const common::EROFSImageMounter& mounter) {
  if (auto err = recreateDir(target)) return err;
  if (auto err = mounter(image, target)) {
    return errord::Join(err, common::RemoveTreeNoMounts(target));
  }
  return {};
}

// Rewrites entries as it goes and does not turn them back on failure, so after an error the config
// may be partly changed. A caller that still needs the first form should pass a copy.
errord::Result<CleanupFunc> prepareKataMountsWithMounter(const std::string& bundle,
                                                         StartConfig& config,
                                                         const common::EROFSImageMounter& mounter,
                                                         const kataMountOps& ops) {
  if (auto err = cleanupKataMounts(bundle, ops)) {
    return fail<CleanupFunc>(errord::Errorf("clean previous Kata EROFS mounts: %w", err));
  }
  // Shared because the clean-up function is built before anything is mounted: its copy of the
  // pointer sees the targets added later.
  auto mounted = std::make_shared<std::vector<std::string>>();
  std::map<std::string, std::string> byImage;
  CleanupFunc cleanup = [bundle, mounted, ops]() -> Error {
    std::vector<Error> errs;
    for (auto it = mounted->rbegin(); it != mounted->rend(); ++it) {
      if (auto err = unmountKataMount(*it, ops)) errs.push_back(err);
    }
    // Keeps the directory when an unmount failed, so that a later cleanupKataMounts can still find
    // the target by listing it.
    if (!errs.empty()) return errord::Join(errs);
    const std::string dir = bundle + "/" + kKataErofsMountsDir;
    if (auto err = common::DiscardTreeNoMounts(ops.garbage.get(), dir)) {
      return errord::Errorf("remove Kata EROFS mount directory %s: %w", dir, err);
    }
    return {};
  };
  auto failed = [&](Error err) { return fail<CleanupFunc>(errord::Join(err, cleanup())); };

  for (size_t index = 0; index < config.Mounts.size(); ++index) {
    v1::Mount& m = config.Mounts[index];
    if (m.type() != "erofs") continue;
    // A mount whose source is of another kind is treated like one with an empty host path and
    // refused.
    const std::string source = m.source_case() == v1::Mount::kHostPath ? m.host_path() : "";
    if (source.empty()) {
      return failed(errord::Errorf("Kata EROFS mount %s has no host path", m.target()));
    }
    struct stat st {};
    if (stat(source.c_str(), &st) != 0) {
      return failed(errord::Errorf("stat Kata EROFS mount %s: %w", source, errnoError()));
    }
    m.set_type("bind");
    const auto opts =
        kataReadOnlyBindOptions(std::vector<std::string>(m.options().begin(), m.options().end()));
    // The old options are cleared only after the read-only set was computed from them.
    m.clear_options();
    for (const auto& o : opts) m.add_options(o);
    // A directory needs no image mount: the entry is now a read-only bind of its own host path.
    if (S_ISDIR(st.st_mode)) continue;
    if (!S_ISREG(st.st_mode)) {
      return failed(
          errord::Errorf("Kata EROFS mount %s must be a directory or regular file", source));
    }
    // Resolving links gives two names of one image the same key in byImage. With a null buffer
    // realpath allocates the result, hence the free below.
    char* resolved = realpath(source.c_str(), nullptr);
    if (resolved == nullptr) {
      return failed(errord::Errorf("resolve Kata EROFS mount %s: %w", source, errnoError()));
    }
    const std::string image = resolved;  // realpath's answer is already absolute
    free(resolved);
    std::string target;
    if (auto it = byImage.find(image); it != byImage.end()) {
      target = it->second;
    } else {
      // The index is the entry's place in the config, so directory numbers may have gaps. If
      // entries 1 and 3 name the same image, it is mounted at erofs-mounts/1/lower and both
      // entries point there.
      target = bundle + "/" + kKataErofsMountsDir + "/" + std::to_string(index) + "/lower";
      if (auto err = mountKataEROFSAtWithMounter(image, target, mounter)) return failed(err);
      // Recorded only after success, since a failed mount has already removed its own target.
      mounted->push_back(target);
      byImage[image] = target;
    }
    m.set_host_path(target);
  }
  return cleanup;
}

// Works from the directory listing and not from a record of mounts, so it can clear what an
// earlier process left behind.
Error cleanupKataMounts(const std::string& bundle, const kataMountOps& ops) {
  const std::string dir = bundle + "/" + kKataErofsMountsDir;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {};
    return errord::Errorf("read Kata EROFS mount directory %s: %w", dir, errnoError());
  }
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  // Descending by text, not by number: "0", "2" and "10" come out as "2", "10", "0". The targets
  // are siblings, so none depends on another being unmounted first.
  std::sort(names.rbegin(), names.rend());
  std::vector<Error> errs;
  for (const auto& name : names) {
    if (auto err = unmountKataMount(dir + "/" + name + "/lower", ops)) errs.push_back(err);
  }
  if (!errs.empty()) return errord::Join(errs);
  if (auto err = common::DiscardTreeNoMounts(ops.garbage.get(), dir)) {
    return errord::Errorf("remove Kata EROFS mount directory %s: %w", dir, err);
  }
  return {};
}

// Takes off one layer, with no loop as for the overlay root. A target that is missing or not
// mounted counts as success, which lets clean-ups run again, and a busy one is detached lazily and
// then also counts as done.
Error unmountKataMount(const std::string& target, const kataMountOps& ops) {
  Error err = ops.unmount(target);
  if (!err || err.Errno() == EINVAL || err.Errno() == ENOENT) return {};
  if (err.Errno() == EBUSY) {
    if (Error derr = ops.detach(target)) {
      return errord::Join(errord::Errorf("unmount Kata EROFS input %s: %w", target, err),
                          errord::Errorf("detach Kata EROFS input %s: %w", target, derr));
    }
    return {};
  }
  return errord::Errorf("unmount Kata EROFS input %s: %w", target, err);
}

}  // namespace corvalod::runtime::kata
