/*
 * Runs sandboxes through the runsc client, from bundle to clean-up. Start and Restore both go
 * through prepare, which generates the bundle and, where needed, mounts a private overlay root
 * inside it, and then createAndLaunch, which undoes the work if a step fails. Delete takes the
 * sandbox down first, then its stdio relay, then the private root, because each may still be in
 * use by the one before it. What must outlive a call is kept on disk in the bundle, so Delete and
 * the sweep made at start-up can find it from the sandbox id alone.
 */
#include "pkg/runtime/runsc/handler.h"

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "internal/logging/logging.h"
#include "internal/trace/ids.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/runtime/internal/common/mount_tree.h"
#include "pkg/runtime/internal/common/executable.h"
#include "pkg/runtime/rootfs_mount_targets.h"
#include "pkg/runtime/runsc/stdio_relay.h"

namespace corvalod::runtime::runsc {

namespace {

using errord::Error;
using Clock = std::chrono::steady_clock;

// All four are directories directly under the bundle: the overlay is mounted on the first, an
// EROFS image on the second if the root is one, and the last two are the overlay's upper and work
// directories. Clean-up finds them by these names alone, so bundles prepared under other names
// would be left behind.
constexpr char kPrivateRootfs[] = "nvproxy-rootfs";
constexpr char kPrivateLower[] = "nvproxy-lower";
constexpr char kPrivateUpper[] = "nvproxy-upper";
constexpr char kPrivateWork[] = "nvproxy-work";
// The type and source keys below fall under this prefix, so erasing by prefix removes both
// together with any sibling.
constexpr char kRootfsAnnotationPrefix[] = "dev.gvisor.spec.rootfs.";
constexpr char kRootfsTypeAnnotation[] = "dev.gvisor.spec.rootfs.type";
constexpr char kRootfsSourceAnnotation[] = "dev.gvisor.spec.rootfs.source";

// An address's bytes: 4 for IPv4, 16 for IPv6, none for what does not parse.
Bytes addressBytes(const std::string& text) {
  Bytes out(16);
  if (::inet_pton(AF_INET, text.c_str(), out.data()) == 1) {
    out.resize(4);
    return out;
  }
  if (::inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return {};
}

std::string macText(const Bytes& mac) {
  std::vector<std::string> octets;
  for (uint8_t b : mac) {
    // Two hex digits and the terminating zero.
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", b);
    octets.emplace_back(buf);
  }
  return util::JoinStrings(octets, ":");
}

// The client's arguments with their field names, for the log.
std::string startArgsText(const StartArgs& a) {
  const auto& n = a.Network;
  return errord::Sprintf(
      "{ID:%s BundleDir:%s UserStdout:%s UserStderr:%s RootOverlay:%s Network:{Interface:%s "
      "LinkAddress:%s IP:%s Mask:%s Gateway:%s}}",
      a.ID, a.BundleDir, a.UserStdout, a.UserStderr, a.RootOverlay,
      n.Interface ? n.Interface->Name : std::string("<nil>"), macText(n.LinkAddress),
      addressText(n.IP), macText(n.Mask), addressText(n.Gateway));
}

// Unmounts one private-root mount: a target that is no mount or is missing counts as done; a
// busy one is detached lazily.
Error unmountRunscNVProxyMount(const PrivateRootfsOps& ops, const std::string& target) {
  Error err = ops.unmount(target, 0);
  if (!err || errord::IsErrno(err, EINVAL) || errord::IsErrno(err, ENOENT)) return Error();
  if (!errord::IsErrno(err, EBUSY)) return errord::Errorf("unmount nvproxy rootfs %s: %w", target, err);
  Error detach = ops.unmount(target, MNT_DETACH);
  if (!detach) return Error();
  // Both failures are reported, since the busy error explains why the lazy detach was tried at
  // all.
  return errord::Join(errord::Errorf("unmount nvproxy rootfs %s: %w", target, err),
                      errord::Errorf("detach nvproxy rootfs %s: %w", target, detach));
}

// Replaces config.json by writing a temporary file next to it and renaming that over it. Both
// names are in the same directory, so the rename is atomic and a reader sees either the old spec
// or the new one in full.
Error writeRunscNVProxySpec(const std::string& bundleDir, const Spec& spec) {
  const std::string path = util::Join(bundleDir, "config.json");
  const std::string tmp = path + ".nvproxy.tmp";
  // Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
  // throw, and this function reports failures only through its return value.
  const std::string text =
      SpecToJson(spec).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (auto err = util::AtomicWriteFile(tmp, text, 0644)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return errord::Errorf("rename %s %s: %w", tmp, path, Error::FromErrno(e));
  }
  return Error();
}

Error mkdirs(const std::string& path) { return util::Os().MkdirAll(path, 0755); }

}  // namespace

// Goes up two levels from the root directory: "/data/corvalod/root" gives "/data/logs/runsc".
std::string LogFolder(const std::string& rootDir) {
  return util::Join(util::Dir(util::Dir(rootDir)), "logs/runsc");
}

const PrivateRootfsOps& HostPrivateRootfsOps() {
  static const PrivateRootfsOps ops{
      .mountOverlay = [](const std::string& lower, const std::string& upper,
                         const std::string& work, const std::string& target) -> Error {
        // The three directories travel inside one option string, so they must arrive already
        // escaped. The target is a separate argument of mount and must not be escaped.
        const std::string data =
            errord::Sprintf("lowerdir=%s,upperdir=%s,workdir=%s", lower, upper, work);
        if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
          return Error::FromErrno(errno);
        }
        return Error();
      },
      .unmount = [](const std::string& target, int flags) -> Error {
        if (::umount2(target.c_str(), flags) != 0) return Error::FromErrno(errno);
        return Error();
      }};
  return ops;
}

// Works in two phases. A mount that cannot be taken down ends the call at once, before anything is
// deleted; after that each directory is tried in turn and the errors are collected, so one
// stubborn path does not keep the others.
Error cleanupRunscNVProxyRootfs(const std::string& bundleDir, const PrivateRootfsOps& ops) {
  // The overlay goes before the lower mount, because it keeps that mount in use.
  for (const char* name : {kPrivateRootfs, kPrivateLower}) {
    if (auto err = unmountRunscNVProxyMount(ops, util::Join(bundleDir, name))) return err;
  }
  std::vector<Error> errs;
  for (const char* name : {kPrivateRootfs, kPrivateLower, kPrivateUpper, kPrivateWork}) {
    const std::string path = util::Join(bundleDir, name);
    // Never into a mount left below the private root: its files are not the bundle's to delete.
    // The bin removes a folder that holds one in place, with the same defaults, so the rest of
    // it still goes and the mount is still named.
    if (auto err = util::DiscardTree(ops.garbage.get(), path)) {
      errs.push_back(errord::Errorf("remove nvproxy rootfs path %s: %w", path, err));
    }
  }
  return errord::Join(errs);
}

// Puts an overlay over the bundle's root, so that files can be added without touching the
// original, and points spec at it. On success the caller owns the returned function and must run
// it once the sandbox is gone. On failure everything made here is undone, but spec may already
// have lost its image annotations and must not be used further.
errord::Result<std::function<Error()>> prepareRunscPrivateRootfsWithMounter(
    const std::string& bundleDir, Spec& spec, bool hostWritable,
    const common::EROFSImageMounter& mounter, const PrivateRootfsOps& ops) {
  if (!spec.root || spec.root->path.empty()) {
    return Error::New("private runsc rootfs requires a root filesystem");
  }
  // An earlier attempt may have left mounts or upper files in this bundle; without this the new
  // overlay would be stacked on the old one or show its files.
  if (auto err = cleanupRunscNVProxyRootfs(bundleDir, ops)) {
    return errord::Errorf("clean previous private runsc rootfs: %w", err);
  }
  // From here on there may be something to undo, so every later error return has to go through
  // this.
  auto failed = [&](const Error& err) -> Error {
    return errord::Join(err, cleanupRunscNVProxyRootfs(bundleDir, ops));
  };
  std::string lower = spec.root->path;
  // A relative root is taken from the bundle directory: "rootfs" becomes bundleDir plus "/rootfs".
  if (!lower.starts_with("/")) lower = util::Join(bundleDir, lower);

  auto type = spec.annotations.find(kRootfsTypeAnnotation);
  auto source = spec.annotations.find(kRootfsSourceAnnotation);
  // The image is used only if the type is erofs and a source is given; otherwise root->path itself
  // becomes the lower layer.
  if (type != spec.annotations.end() && type->second == "erofs" &&
      source != spec.annotations.end() && !source->second.empty()) {
    const std::string image = source->second;
    const std::string lowerDir = util::Join(bundleDir, kPrivateLower);
    if (auto err = mkdirs(lowerDir)) return failed(err);
    if (auto err = mounter(image, lowerDir)) {
      return failed(errord::Errorf("mount nvproxy EROFS rootfs %s: %w", image, err));
    }
    lower = lowerDir;
    // The image is mounted on the host now, so the spec must stop naming it as the root. erase
    // invalidates the current iterator, hence the use of the one it returns; type and source may
    // point at erased entries afterwards and must not be read again.
    for (auto it = spec.annotations.begin(); it != spec.annotations.end();) {
      it = it->first.starts_with(kRootfsAnnotationPrefix) ? spec.annotations.erase(it) : std::next(it);
    }
  }

  struct stat st;
  // stat follows links, so a symbolic link to a directory is accepted as the lower layer.
  if (::stat(lower.c_str(), &st) != 0) {
    return failed(errord::Errorf("stat nvproxy rootfs %s: %w", lower, Error::FromErrno(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return failed(errord::Errorf("nvproxy rootfs %s must be a directory", lower));

  const std::string rootfs = util::Join(bundleDir, kPrivateRootfs);
  const std::string upper = util::Join(bundleDir, kPrivateUpper);
  const std::string work = util::Join(bundleDir, kPrivateWork);
  for (const auto& dir : {rootfs, upper, work}) {
    if (auto err = mkdirs(dir)) return failed(err);
  }
  // The targets are made in the upper directory before the overlay is mounted: the lower layer may
  // be read-only or shared, and changing an upper directory behind a mounted overlay has undefined
  // results.
  if (auto err = CreateRootfsMountTargets(upper, spec.mounts)) {
    return failed(errord::Errorf("create private runsc rootfs mount targets: %w", err));
  }
  const std::string procDir = util::Join(upper, "proc/driver/nvidia");
  if (auto err = mkdirs(procDir)) {
    return failed(errord::Errorf("create nvproxy upper procfs mount point: %w", err));
  }
  // A separate step, because mkdirs creates its directories with 0755.
  if (::chmod(procDir.c_str(), 0555) != 0) {
    return failed(errord::Errorf("set nvproxy upper procfs mount point permissions: %w",
                                 Error::FromErrno(errno)));
  }
  // A local root's path is the client's: a comma or a colon in it must not add mount options or
  // lower layers of its own.
  if (auto err = ops.mountOverlay(common::EscapeOverlayPath(lower), common::EscapeOverlayPath(upper),
                                  common::EscapeOverlayPath(work), rootfs)) {
    return failed(errord::Errorf("mount nvproxy rootfs at %s: %w", rootfs, err));
  }
  const bool wasReadonly = spec.root->readonly;
  spec.root->path = kPrivateRootfs;
  // Read-only survives only if nobody needs to write from the host: true with hostWritable gives
  // false, and a root that was writable stays writable. The path set above is relative and so
  // resolves against the bundle.
  spec.root->readonly = wasReadonly && !hostWritable;
  // Written last, so config.json names the private root only once it is mounted.
  if (auto err = writeRunscNVProxySpec(bundleDir, spec)) return failed(err);
  // bundleDir and ops are references into the caller; they are captured by value because the
  // function may run long after this call has returned.
  return std::function<Error()>([bundleDir, ops] { return cleanupRunscNVProxyRootfs(bundleDir, ops); });
}

errord::Result<Handler::rootOverlay> Handler::resolveRootOverlay(uint64_t limit) const {
  if (f_.filestoreDir.empty()) {
    return Error::New("writable layers require a configured filestore directory");
  }
  rootOverlay o;
  // A limit of 0 means none was given and selects the configured size. Any other limit is passed
  // as plain digits, so 1073741824 becomes "1073741824".
  o.Size = limit != 0 ? std::to_string(limit) : f_.rootfsOverlayTmpfsSize;
  o.Value = RootFileOverlay(f_.filestoreDir, o.Size);
  return o;
}

// Gathers what a launch needs. The checks that need no disk come first, so a missing network or
// filestore fails before a bundle is generated. No sandbox exists yet when this returns.
errord::Result<Handler::prepared> Handler::prepare(const StartConfig& config) const {
  if (!config.Network) return Error::New("network is required");
  auto overlay = resolveRootOverlay(config.WritableLayerLimitBytes);
  if (!overlay) return overlay.error();
  OciLoadOptions opts;
  opts.SandboxID = config.ID;
  opts.Config = config;
  opts.CgroupPath = config.CgroupPath;
  opts.UseGVisorRootfsImageAnnotations = true;
  // The loader gets the same directory and size that RootOverlay is built from, so bundle and
  // command line describe one overlay.
  opts.RootfsOverlayDir = f_.filestoreDir;
  opts.RootfsOverlaySize = overlay->Size;
  auto bundle = f_.ociLoader->GenerateOci(opts);
  if (!bundle) return errord::Errorf("generate OCI bundle: %w", bundle.error());
  auto ready = RootfsMountTargetsReady(bundle->BundleDir, bundle->Spec);
  if (!ready) return errord::Errorf("inspect rootfs mount targets: %w", ready.error());

  prepared p;
  const bool hostWritable = config.SpecUpdates && config.SpecUpdates->RequiresHostWritableRootfs;
  // The private root is made only if the host must write into the root or some mount target is
  // missing from it. Otherwise RootfsCleanup stays empty, and its users have to test it before the
  // call.
  if (hostWritable || !*ready) {
    auto cleanup =
        prepareRunscPrivateRootfsWithMounter(bundle->BundleDir, bundle->Spec, hostWritable, f_.mountEROFS,
                                             f_.rootfsOps);
    if (!cleanup) return errord::Errorf("prepare private runsc rootfs: %w", cleanup.error());
    p.RootfsCleanup = std::move(*cleanup);
  }
  const auto& net = *config.Network;
  p.Args = StartArgs{.ID = config.ID,
                     .BundleDir = bundle->BundleDir,
                     .UserStdout = config.Stdout,
                     .UserStderr = config.Stderr,
                     .RootOverlay = overlay->Value,
                     .Network = NetworkConfig{.Interface = net.Interface,
                                              .LinkAddress = net.GuestHardwareAddr(),
                                              .IP = addressBytes(net.Ip),
                                              .Mask = net.Mask,
                                              .Gateway = addressBytes(net.Gateway)}};
  return p;
}

// Takes down what a failed create or launch left, for Start and Restore alike. A clean-up error is
// returned for the caller to join to the original one, never in its place.
Error Handler::cleanupAfterFailure(const util::Context& ctx, const std::string& id,
                                   const std::string& bundleDir,
                                   const std::function<Error()>& rootfsCleanup) const {
  // The request may have ended (that may be why it failed): the clean-up must still run.
  auto [cleanupCtx, cancel] = util::WithTimeout(util::WithoutCancel(ctx), runscRestoreCleanupTimeout);
  Error deleted = f_.runsc->Delete(cleanupCtx, id, true);
  // Only after a successful delete: a sandbox that is still there may still be writing to the
  // relay.
  if (!deleted) deleted = finishStdioRelay(cleanupCtx, id, bundleDir);
  cancel();
  if (deleted) logging::Warnf("cleanup runsc sandbox %s after failure: %v", id, deleted);
  // Tried even if the delete failed, so that one failure does not also leave the mounts behind.
  Error removed = rootfsCleanup ? rootfsCleanup() : Error();
  return errord::Join(deleted, removed);
}

// The common frame of Start and Restore, which differ only in launch. It takes over p's clean-up:
// whichever step fails, the private root is removed here, and the caller has nothing left to undo.
Error Handler::createAndLaunch(const util::Context& ctx, const StartConfig& config,
                               const prepared& p, const std::function<Error()>& launch) const {
  // The directories made for the output files go again with a start that fails, and the files
  // made in them.
  std::vector<std::string> madeDirs;
  // Holds madeDirs by reference, so it covers the directories recorded up to the moment it is
  // called.
  auto undoDirs = [&] { util::RemoveMadeDirs({p.Args.UserStdout, p.Args.UserStderr}, madeDirs); };
  for (const std::string* path : {&p.Args.UserStdout, &p.Args.UserStderr}) {
    if (path->empty()) continue;
    auto made = util::MkdirParents(*path, 0755);
    if (!made) {
      // Nothing has been created in runsc yet, so only the directories made for an earlier path
      // and the private root have to go.
      undoDirs();
      return errord::Join(made.error(), p.RootfsCleanup ? p.RootfsCleanup() : Error());
    }
    madeDirs.insert(madeDirs.end(), made->begin(), made->end());
  }
  Error err = f_.runsc->Create(ctx, p.Args);
  if (!err) err = launch();
  if (!err) return Error();
  err = errord::Join(err, cleanupAfterFailure(ctx, config.ID, p.Args.BundleDir, p.RootfsCleanup));
  // Comes after the clean-up above because the relay may write to the output files until it has
  // ended.
  undoDirs();
  return err;
}

Error Handler::Start(const util::Context& ctx, const StartConfig& config) {
  const std::string traceID = trace::GetTraceIdFromContext(ctx).String();
  auto p = prepare(config);
  if (!p) return p.error();
  // Read after prepare, so the logged cost covers create and launch but not generating the bundle.
  const auto started = Clock::now();
  if (auto err = createAndLaunch(ctx, config, *p, [&]() -> Error {
        // Inside the lambda, started is the error of the call and hides the clock reading of the
        // same name outside.
        Error started = f_.runsc->Start(ctx, p->Args);
        if (started) {
          logging::WithField(std::string(trace::kTraceIDKey), traceID).Debugf("runsc start failed");
        }
        return started;
      })) {
    return err;
  }
  logging::WithField(std::string(trace::kTraceIDKey), traceID)
      .Debugf("call runsc create/start, args: %s, cost: %v", startArgsText(p->Args),
              Clock::now() - started);
  return Error();
}

Error Handler::Restore(const util::Context& ctx, const StartConfig& config) {
  const std::string traceID = trace::GetTraceIdFromContext(ctx).String();
  auto p = prepare(config);
  if (!p) return p.error();
  const auto started = Clock::now();
  // Only the image is named here; the client looks for pages_meta.img and pages.img beside it.
  const std::string image = util::Join(config.CheckpointDir, "checkpoint.img");
  if (auto err = createAndLaunch(ctx, config, *p,
                                 [&] { return f_.runsc->Restore(ctx, p->Args, image); })) {
    return err;
  }
  logging::WithField(std::string(trace::kTraceIDKey), traceID)
      .Debugf("call runsc create/restore, args: %s, cost: %v", startArgsText(p->Args),
              Clock::now() - started);
  return Error();
}

Error Handler::Checkpoint(const util::Context& ctx, const CheckpointConfig& config) {
  return f_.runsc->Checkpoint(ctx, config.ID, config.Directory, config.Compress,
                              config.LeaveRunning);
}

// An error ends the call where it occurs, so later steps never run on a sandbox that may still be
// alive or a relay that may still be writing.
Error Handler::Delete(const util::Context& ctx, const std::string& id) {
  const auto started = Clock::now();
  if (auto err = f_.runsc->Delete(ctx, id, true)) return err;
  // There is no start configuration to ask at this point, so the path comes from the id alone. The
  // loader therefore has to place the bundle of sandbox id directly under sandboxRoot.
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  if (!bundle) return errord::Errorf("resolve runsc sandbox bundle: %w", bundle.error());
  if (auto err = finishStdioRelay(ctx, id, *bundle)) return err;
  if (auto err = cleanupRunscNVProxyRootfs(*bundle, f_.rootfsOps)) return err;
  logging::WithField(std::string(trace::kTraceIDKey), trace::GetTraceIdFromContext(ctx).String())
      .Debugf("call runsc delete, cost: %v", Clock::now() - started);
  return Error();
}

// Waits for the relay to end by itself and, failing that, ends the one whose pid the bundle
// records. With no recorded pid there is nothing to aim at, so a relay that still runs is only
// logged; an error is returned only if ending a known relay fails.
Error Handler::finishStdioRelay(const util::Context& ctx, const std::string& id,
                               const std::string& bundleDir) const {
  // The sandbox is gone and with it the relay's writers: its output is complete once the relay
  // has ended. A process outside the sandbox (one a cut-off create left, say) may still hold a
  // pipe; the relay would then go on for good, holding the output file and writing into it, and
  // nothing could find it once the bundle is gone.
  if (waitStdioRelay(ctx, bundleDir, kDeleteRelayWait)) return Error();
  auto pid = recordedStdioRelay(bundleDir);
  auto ended = pid ? endStdioRelay(f_.stdioRelay, bundleDir, *pid) : errord::Result<bool>(false);
  if (!ended) return ended.error();
  if (*ended) {
    logging::Warnf("runsc: ended the stdio relay (pid %d) of sandbox %s, still running after its delete",
                   *pid, id);
  } else if (!waitStdioRelay(ctx, bundleDir, std::chrono::milliseconds(0))) {
    logging::Warnf("runsc: stdio relay of sandbox %s still runs after its delete, and %s names "
                   "no relay of it",
                   id, kStdioRelayPidFile);
  }
  return Error();
}

void Handler::sweepStdioRelays(const util::Context& ctx) {
  const auto relays = findStdioRelays(f_.stdioRelay, f_.sandboxRoot);
  // Without relays there is nothing to decide, and the call to runsc is saved.
  if (relays.empty()) return;
  // Unset and empty differ: an empty set means runsc lists no sandbox, so each relay counts as
  // orphaned, while unset means the listing failed and the last test below is skipped.
  std::optional<std::set<std::string>> listed;
  {
    auto [listCtx, cancel] = util::WithTimeout(ctx, kStdioRelaySweepListTimeout);
    auto states = List(listCtx);
    cancel();
    if (states) {
      listed.emplace();
      for (const auto& st : *states) listed->insert(st.ID);
    } else {
      // Only what the bundles say decides then.
      logging::Warnf("runsc: list sandboxes to sweep their stdio relays failed: %v", states.error());
    }
  }
  // Each relay whose sandbox is gone, with the reason.
  std::vector<std::pair<const stdioRelayProcess*, const char*>> gone;
  // Grows in step with gone, so an index means the same relay in both. gone holds pointers into
  // relays, which must not change while they are in use.
  std::vector<stdioRelayTarget> targets;
  for (const auto& relay : relays) {
    const char* why = nullptr;
    struct stat st;
    // lstat does not follow links, so a link standing where the bundle was counts as gone too.
    if (::lstat(relay.Bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "its bundle is gone";
    } else if (recordedStdioRelay(relay.Bundle) != relay.Pid) {
      // A bundle that records no pid ends up here as well. The first matching reason wins: if
      // relay 412 belongs to a bundle that records 500, it is ended even though runsc still lists
      // the sandbox.
      why = "its bundle records another relay";
    } else if (listed && !listed->contains(relay.ID)) {
      why = "runsc no longer lists the sandbox";
    }
    if (why == nullptr) continue;
    gone.emplace_back(&relay, why);
    targets.push_back({.Pid = relay.Pid, .Bundle = relay.Bundle});
  }
  // All at once: however many there are, the start-up waits no longer than for one.
  const auto ended = endStdioRelays(f_.stdioRelay, targets);
  // Results are read by the index of their target. A failure is only logged, so one relay that
  // cannot be ended does not stop the start-up; a false result means there was nothing to end and
  // is passed over silently.
  for (size_t i = 0; i < gone.size(); ++i) {
    const auto& [relay, why] = gone[i];
    if (!ended[i]) {
      logging::Warnf("runsc: end stdio relay pid %d of sandbox %s: %v", relay->Pid, relay->ID,
                     ended[i].error());
    } else if (*ended[i]) {
      logging::Warnf("runsc: ended stdio relay pid %d of sandbox %s: %s", relay->Pid, relay->ID, why);
    }
  }
}

// One entry that cannot be decoded fails the whole list. A shortened list would be worse than an
// error, since the relay sweep treats a sandbox missing from it as gone.
errord::Result<std::vector<runtime::State>> Handler::List(const util::Context& ctx) {
  auto out = f_.runsc->ListJSON(ctx);
  if (!out) return out.error();
  std::vector<runtime::State> states;
  try {
    const auto doc = nlohmann::json::parse(*out);
    // An empty list may be printed as null instead of [], and both mean no sandboxes.
    if (doc.is_null()) return states;
    if (!doc.is_array()) return Error::New("decode runsc list: not a JSON array");
    for (const auto& entry : doc) {
      auto s = StateFromJson(entry);
      if (!s) return errord::Errorf("decode runsc list: %w", s.error());
      states.push_back(std::move(*s));
    }
  } catch (const std::exception& e) {
    return errord::Errorf("decode runsc list: %w", Error::New(e.what()));
  }
  return states;
}

errord::Result<Exit> Handler::Wait(const util::Context& ctx, const std::string& id) {
  auto code = f_.runsc->Wait(ctx, id);
  // Taken before the relay is waited for, so a slow relay does not make the sandbox seem to have
  // ended later.
  const auto exitedAt = std::chrono::system_clock::now();
  if (!code) return code.error();
  // Everything the sandbox wrote is in the files when its end is reported.
  if (auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
      bundle && !syncStdioRelay(ctx, *bundle, kStdioRelaySyncWait) && !ctx.Err()) {
    // A relay that does not answer costs only this warning: the exit code is known and is still
    // returned. Nothing is logged if ctx has ended, as the wait was then cut short by the caller.
    logging::Warnf("runsc: stdio relay of sandbox %s did not answer within %v", id,
                   kStdioRelaySyncWait);
  }
  return Exit{.ExitedAt = exitedAt, .ExitCode = *code};
}

::corvalod::runtime::SandboxDefaults Handler::SandboxDefaults() const {
  return LoaderSandboxDefaults(f_.ociLoader.get());
}

::corvalod::runtime::CheckpointRestoreCapabilities Handler::CheckpointRestoreCapabilities() const {
  return {.CheckpointHandoffPath = "/proc/gvisor/checkpoint",
          .RestoreEnvPath = "/proc/gvisor/spec_environ"};
}

// The settings are checked before any directory is made, so a bad configuration leaves nothing on
// disk. The handler is returned only after leftover relays have been swept, which keeps the sweep
// from meeting a sandbox that is just starting.
errord::Result<std::shared_ptr<Handler>> NewHandler(const std::string& binary,
                                                    std::shared_ptr<const OciLoader> loader,
                                                    const config::Config& cfg,
                                                    std::shared_ptr<util::GarbageBin> garbage) {
  const auto& rt = cfg.PluginConfig.RuntimeConfig;
  if (rt.FilestoreDir.empty()) return Error::New("runsc requires plugin.runtime.filestore_dir");
  auto platform = config::NormalizeRunscPlatform(rt.Runsc.Platform);
  if (!platform) return errord::Errorf("configure runsc: %w", platform.error());
  const std::string relay =
      rt.Runsc.StdioRelayBinary.empty() ? kDefaultStdioRelayBinary : rt.Runsc.StdioRelayBinary;
  // Checked here so that a missing relay stops the daemon's start instead of the first sandbox.
  if (auto err = common::validateExecutable(relay, "runsc stdio relay")) return err;
  const std::string root = util::Join(cfg.RootDir, "runsc");
  // 0711 lets other users pass through to a known path below but not list the directory.
  if (auto err = util::Os().MkdirAll(root, 0711)) return err;
  const std::string logDir = LogFolder(cfg.RootDir);
  if (auto err = util::Os().MkdirAll(logDir, 0755)) return err;
  auto mounter = common::NewEROFSImageMounter(rt.LoopDeviceDir);
  if (!mounter) return errord::Errorf("initialize EROFS loop manager: %w", mounter.error());
  Handler::Fields f;
  // Two trees are in use: runsc keeps its own state under "runsc" in RootDir, while the bundles
  // live under "containers", set as sandboxRoot below.
  f.runsc = NewClientWithOptions(binary, root,
                                 Options{.Platform = *platform,
                                         .FilestoreDir = rt.FilestoreDir,
                                         .OverlayTmpfsSize = rt.OverlayTmpfsSize,
                                         .DebugLogPath = util::Join(logDir, "runsc.log"),
                                         .IgnoreCgroups = cfg.PluginConfig.ResourceConfig.DisableCgroup,
                                         .StdioRelay = relay});
  f.ociLoader = std::move(loader);
  // The client has these two values as its defaults; the handler keeps them too, because it works
  // out an overlay for each start that may carry its own size limit.
  f.rootfsOverlayTmpfsSize = rt.OverlayTmpfsSize;
  f.filestoreDir = rt.FilestoreDir;
  f.sandboxRoot = util::Join(cfg.RootDir, "containers");
  f.stdioRelay = relay;
  f.mountEROFS = std::move(*mounter);
  f.rootfsOps.garbage = std::move(garbage);
  auto handler = std::make_shared<Handler>(std::move(f));
  // The daemon's start: no sandbox is being started yet, and a relay left from before whose
  // sandbox is gone would run for good.
  handler->sweepStdioRelays(util::Background());
  return handler;
}

// Gives callers the runtime interface without the runsc type. Note that the configuration and the
// binary trade places in the call to NewHandler.
errord::Result<std::shared_ptr<runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage) {
  auto h = NewHandler(binary, std::move(loader), cfg, std::move(garbage));
  if (!h) return h.error();
  return std::shared_ptr<runtime::Handler>(std::move(*h));
}

}  // namespace corvalod::runtime::runsc
