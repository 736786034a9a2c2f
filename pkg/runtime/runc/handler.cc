#include "pkg/runtime/runc/handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "internal/logging/logging.h"
#include "pkg/runtime/runc/exit_record.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/process_watch.h"
#include "internal/util/strings.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/networkmanager/interface_pool.h"
#include "pkg/runtime/internal/common/runtime_marker.h"
#include "pkg/runtime/runc/rootfs.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvalod::runtime::runc {

namespace {

using errord::Error;
using namespace std::chrono_literals;

constexpr char kMetaFile[] = "meta.pb";

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The names of the directory entries of `dir` that are directories (symbolic links followed).
errord::Result<std::vector<std::string>> SubdirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    return errord::Unexpected(errord::Errorf("open %s: %w", dir, Error::FromErrno(errno)));
  }
  std::vector<std::string> names;
  while (struct dirent* ent = readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (fstatat(dirfd(d), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
  }
  closedir(d);
  return names;
}

std::string CleanDestination(const std::string& destination) {
  return util::CleanPath(destination);
}

}  // namespace

Handler::Handler(HandlerFields fields)
    : f_(std::move(fields)),
      reaper_(std::make_shared<shimReaper>()),
      watcher_(std::make_shared<bundleWatcher>()) {}

namespace {

// What a watch tells a blocked wait: something in the bundle (or the shim) changed.
struct changeFlag {
  std::mutex mu;
  std::condition_variable_any cv;
  bool changed = false;

  void Set() {
    {
      std::lock_guard lock(mu);
      changed = true;
    }
    cv.notify_all();
  }
  // Waits until a change, the context's end or `until`; clears the flag.
  void WaitUntil(const util::Context& ctx, util::Clock::time_point until) {
    std::unique_lock lock(mu);
    (void)ctx.WaitUntil(cv, lock, until, [this] { return changed; });
    changed = false;
  }
};

// A watch of the bundle that sets `flag`, removed when this goes. Without an inotify watch
// (limits, a missing directory) the waits fall back to their polling interval.
class flagWatch {
 public:
  flagWatch(bundleWatcher& w, const std::string& dir, int pidfd, std::shared_ptr<changeFlag> flag)
      : w_(w) {
    auto token = w.Add(dir, pidfd, [flag] { flag->Set(); });
    if (token) token_ = *token;
  }
  ~flagWatch() {
    if (token_ != 0) w_.Remove(token_);
  }
  flagWatch(const flagWatch&) = delete;
  flagWatch& operator=(const flagWatch&) = delete;
  bool active() const { return token_ != 0; }

 private:
  bundleWatcher& w_;
  uint64_t token_ = 0;
};

}  // namespace

::corvalod::runtime::SandboxDefaults Handler::SandboxDefaults() const {
  return LoaderSandboxDefaults(f_.ociLoader.get());
}

// ---- construction ----

Error requireHostFilesystem(const std::string& name, const std::string& filesystemsFile) {
  std::ifstream in(filesystemsFile);
  if (!in) {
    return errord::Errorf(
        "runc host prerequisite: %w",
        errord::Errorf("inspect host filesystems: %w",
                       errord::Errorf("open %s: %w", filesystemsFile, Error::FromErrno(errno))));
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string field, last;
    while (fields >> field) last = field;
    if (last == name) return {};
  }
  if (in.bad()) {
    return errord::Errorf("runc host prerequisite: %w",
                          errord::Errorf("read %s: %w", filesystemsFile, Error::FromErrno(EIO)));
  }
  return errord::Errorf("runc host prerequisite: %w",
                        errord::Errorf("host kernel filesystem %q is not registered", name));
}

errord::Result<std::shared_ptr<Handler>> NewHandler(const std::string& runcBinary,
                                                    std::shared_ptr<const OciLoader> loader,
                                                    const config::Config& cfg,
                                                    std::shared_ptr<util::GarbageBin> garbage) {
  const auto& rt = cfg.PluginConfig.RuntimeConfig;
  HandlerFields f;
  f.garbage = std::move(garbage);
  f.binary = runcBinary;
  f.stateRoot = rt.Runc.StateRoot.empty() ? kDefaultStateRoot : rt.Runc.StateRoot;
  f.shimBinary = rt.Runc.ShimBinary.empty() ? kDefaultShimBinary : rt.Runc.ShimBinary;
  f.kvmDevice = rt.Runc.KVMDevice.empty() ? kDefaultKVMDevice : rt.Runc.KVMDevice;
  f.shmSizeBytes = rt.Runc.ShmSizeBytes;

  if (auto err = validateExecutable(f.binary, "runc binary")) return errord::Unexpected(err);
  if (auto err = validateExecutable(f.shimBinary, "runc shim")) return errord::Unexpected(err);
  if (util::TrimASCIISpace(rt.FilestoreDir).empty()) {
    return errord::Unexpected(Error::New("runc requires plugin.runtime.filestore_dir"));
  }
  for (const char* fsName : {"overlay", "erofs"}) {
    if (auto err = requireHostFilesystem(fsName)) return errord::Unexpected(err);
  }
  const std::string loopDir = rt.LoopDeviceDir.empty() ? "/dev" : rt.LoopDeviceDir;
  const std::string loopControl = loopDir + "/loop-control";
  if (struct stat st {}; stat(loopControl.c_str(), &st) != 0) {
    return errord::Unexpected(errord::Errorf(
        "runc loop control %s: %w", loopControl,
        errord::Errorf("stat %s: %w", loopControl, Error::FromErrno(errno))));
  }
  f.sandboxRoot = util::CleanPath(cfg.RootDir + "/containers");
  f.storageRoot = util::CleanPath(rt.FilestoreDir + "/.runc");
  if (auto err = util::Os().MkdirAll(f.stateRoot, 0700)) {
    return errord::Unexpected(errord::Errorf("create runc directory %s: %w", f.stateRoot, err));
  }
  // The bundles and the writable layers hold what the sandboxes wrote, set-user-ID programs
  // included: no other host user may enter them. Those an earlier build made 0755 are narrowed
  // before any of them is reconciled; a writable layer that cannot be narrowed is only reported,
  // as the storage root above it closes the path already.
  for (const auto& dir : {f.sandboxRoot, f.storageRoot}) {
    if (auto err = util::MkdirPrivate(dir)) {
      return errord::Unexpected(errord::Errorf("create runc directory %s: %w", dir, err));
    }
  }
  if (auto err = util::RestrictSubdirs(f.storageRoot)) {
    logging::Warnf("runc: narrow the modes of writable layers: %v", err);
  }
  auto mounter = common::NewEROFSImageMounter(rt.LoopDeviceDir);
  if (!mounter) {
    return errord::Unexpected(
        errord::Errorf("initialize runc EROFS mounter: %w", mounter.error()));
  }
  f.mountEROFS = std::move(*mounter);
  f.client = std::make_shared<Client>(f.binary, f.stateRoot);
  f.ociLoader = std::move(loader);
  auto handler = std::make_shared<Handler>(std::move(f));
  if (auto err = handler->reconcileOrphans()) return errord::Unexpected(err);
  return handler;
}

errord::Result<std::shared_ptr<runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> garbage) {
  auto h = NewHandler(binary, std::move(loader), cfg, std::move(garbage));
  if (!h) return errord::Unexpected(h.error());
  return std::shared_ptr<runtime::Handler>(std::move(*h));
}

bool isRuncRuntimeBundle(const std::string& bundle) {
  if (bundle.empty()) return false;
  std::ifstream in(bundle + "/" + common::kRuntimeMarkerFile);
  if (!in) return false;
  try {
    const auto doc = nlohmann::json::parse(in);
    return doc.is_object() && doc.contains("runtime") && doc["runtime"].is_string() &&
           doc["runtime"].get<std::string>() == kRuntimeName;
  } catch (const std::exception&) {
    return false;
  }
}

Error Handler::reconcileOrphans() {
  // Directory names are read back from disk: only those the sandbox-ID rule accepts are
  // candidates.
  std::set<config::SandboxID> candidates;
  auto stored = SubdirNames(f_.storageRoot);
  if (!stored) return stored.error();
  for (const auto& name : *stored) {
    if (auto id = config::SandboxID::Parse(name)) candidates.insert(std::move(*id));
  }
  auto bundles = SubdirNames(f_.sandboxRoot);
  if (!bundles) return bundles.error();
  for (const auto& name : *bundles) {
    auto id = config::SandboxID::Parse(name);
    if (!id) continue;
    auto bundle = util::JoinWithinRoot(f_.sandboxRoot, name);
    if (!bundle) return bundle.error();
    // A Start killed before it wrote "runtime.json", even before it made the storage
    // directory, may still have left the request's EROFS mounts and the root image mount.
    if (isRuncRuntimeBundle(*bundle) || Exists(*bundle + "/" + kErofsMountsDir) ||
        Exists(*bundle + "/" + kRootfsLowerDir)) {
      candidates.insert(std::move(*id));
    }
  }
  // A container runc keeps for a sandbox whose bundle is gone, or holds no other trace (a
  // `runc create` that outlived its Start), is found only in runc's own list. Only containers
  // made from the bundle their ID names are ours; without a list the others are still handled.
  {
    auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
    auto listed = f_.client->List(ctx);
    cancel();
    if (!listed) {
      logging::Warnf("runc: list containers for reconciliation: %v", listed.error());
    } else {
      char* resolved = realpath(f_.sandboxRoot.c_str(), nullptr);
      const std::string realRoot = resolved != nullptr ? resolved : "";
      free(resolved);
      for (const auto& e : *listed) {
        auto id = config::SandboxID::Parse(e.id);
        if (!id) continue;
        const std::string bundle = util::CleanPath(e.bundle);
        if (!e.bundle.empty() && bundle != util::CleanPath(f_.sandboxRoot + "/" + e.id) &&
            (realRoot.empty() || bundle != util::CleanPath(realRoot + "/" + e.id))) {
          continue;
        }
        candidates.insert(std::move(*id));
      }
    }
  }
  for (const auto& id : candidates) {
    auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
    if (!bundle) return bundle.error();
    const std::string meta = *bundle + "/" + kMetaFile;
    struct stat st {};
    if (stat(meta.c_str(), &st) == 0) {
      logging::Debugf("runc: retaining persisted sandbox %s during reconciliation", id);
      continue;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      return errord::Errorf("stat %s: %w", meta, Error::FromErrno(errno));
    }
    logging::Warnf("runc: cleaning orphaned sandbox %s without metadata", id);
    // A Start killed while its shim waited in `runc create` left that shim running: its group
    // goes first, so that the create cannot make the container after the forced delete.
    killShimGroup(f_.shimBinary, *bundle, 2s);
    {
      auto [ctx, cancel] = util::WithTimeout(util::Background(), 10s);
      auto err = f_.client->Delete(ctx, id, true);
      cancel();
      if (err && !runc::IsNotFound(err)) {
        return errord::Errorf("delete orphaned runc sandbox %s: %w", id, err);
      }
    }
    // What a sandbox left that cannot be removed (a tree the removal refuses, a mount that stays)
    // must not keep runc from loading: it is logged, and the next start tries again. With a bin
    // the writable layer only moves into it here, so a start after a crash does not wait for
    // the removal of every tree the orphans filled.
    if (auto err = cleanupRuncHostState(*bundle, f_.storageRoot, id, mountOps())) {
      logging::Warnf("runc: clean orphaned sandbox %s: %v", id, err);
    }
  }
  return {};
}

// ---- start ----

errord::Result<std::string> runcNetworkNamespace(const networkmanager::NetResource& network) {
  if (!network.Interface || network.Interface->Name.empty()) {
    return errord::Unexpected(Error::New("runc network interface is missing"));
  }
  if (network.Lifecycle != networkmanager::kLifecycleEphemeral) {
    return errord::Unexpected(Error::New("runc requires an ephemeral network attachment"));
  }
  const std::string path = util::CleanPath(network.NetNSPath);
  if (auto err = networkmanager::ValidateEphemeralNetNSPath(path)) {
    return errord::Unexpected(errord::Errorf("invalid runc network namespace: %w", err));
  }
  return path;
}

Error ensureRuncConsoleMount(Spec& spec) {
  for (const auto& m : spec.mounts) {
    if (CleanDestination(m.destination) != "/dev/pts") continue;
    if (m.type != "devpts") {
      return errord::Errorf("runc console mount %s has incompatible type %q", "/dev/pts", m.type);
    }
    return {};
  }
  spec.mounts.push_back(Mount{
      .destination = "/dev/pts",
      .type = "devpts",
      .source = "devpts",
      .options = {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}});
  return {};
}

void configureRuncShm(Spec& spec, const std::vector<v1::Mount>& requested, uint64_t sizeBytes) {
  constexpr char kShm[] = "/dev/shm";
  const auto atShm = [&](const Mount& m) { return CleanDestination(m.destination) == kShm; };
  const auto fromRequest = std::count_if(requested.begin(), requested.end(), [&](const v1::Mount& m) {
    return CleanDestination(m.target()) == kShm;
  });
  if (fromRequest > 0) {
    // The request's come last: what stands before them at /dev/shm is the base's.
    auto base = std::count_if(spec.mounts.begin(), spec.mounts.end(), atShm) - fromRequest;
    std::vector<Mount> kept;
    kept.reserve(spec.mounts.size());
    for (auto& m : spec.mounts) {
      if (base > 0 && atShm(m)) {
        --base;
        continue;
      }
      kept.push_back(std::move(m));
    }
    spec.mounts = std::move(kept);
    return;
  }
  if (sizeBytes == 0) return;
  for (auto& m : spec.mounts) {
    if (!atShm(m) || m.type != "tmpfs") continue;
    std::erase_if(m.options, [](const std::string& o) { return o.starts_with("size="); });
    m.options.push_back("size=" + std::to_string(sizeBytes));
  }
}

Error configureRuncKVM(Spec& spec, const std::string& kvmDevice) {
  for (const auto& m : spec.mounts) {
    if (CleanDestination(m.destination) == "/dev/kvm") {
      return errord::Errorf("mount target %s is already configured", "/dev/kvm");
    }
  }
  struct stat st {};
  if (stat(kvmDevice.c_str(), &st) != 0) {
    return errord::Errorf("stat KVM device %s: %w", kvmDevice, Error::FromErrno(errno));
  }
  if (!S_ISCHR(st.st_mode)) return errord::Errorf("KVM path %s is not a character device", kvmDevice);
  util::UniqueFd fd(open(kvmDevice.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return errord::Errorf("open KVM device %s read-write: %w", kvmDevice, Error::FromErrno(errno));
  }
  if (auto err = fd.Close()) return err;
  const uint64_t dev = st.st_rdev;
  const int64_t major = static_cast<int64_t>(((dev >> 8) & 0xfff) | ((dev >> 32) & ~0xfffULL));
  const int64_t minor = static_cast<int64_t>((dev & 0xff) | ((dev >> 12) & ~0xffULL));
  if (!spec.linux) spec.linux = Linux{};
  if (!spec.linux->resources) spec.linux->resources = LinuxResources{};
  spec.linux->resources->devices.push_back(
      LinuxDeviceCgroup{.allow = true, .type = "c", .major = major, .minor = minor, .access = "rwm"});
  spec.mounts.push_back(Mount{.destination = "/dev/kvm",
                              .type = "bind",
                              .source = kvmDevice,
                              .options = {"bind", "rw", "nosuid", "noexec"}});
  return {};
}

Error Handler::launchShim(const util::Context& ctx, const std::string& bundle,
                          const StartConfig& config, std::optional<launchedShim>& shim) {
  const std::vector<std::string> argv = {
      f_.shimBinary, "--binary", f_.binary,      "--root",   f_.stateRoot,  "--bundle", bundle,
      "--id",        config.ID,  "--stdout",     config.Stdout, "--stderr", config.Stderr};
  auto started = spawnDetached(argv);
  if (!started) return errord::Errorf("start runc shim: %w", started.error());
  launchedShim& launched = shim.emplace(reaper_, started->first, started->second);
  const std::string pidFile = bundle + "/" + kShimPidFile;
  const std::string pidText = std::to_string(launched.pid());
  Error err = f_.writeShimPid ? f_.writeShimPid(pidFile, pidText)
                              : util::AtomicReplaceFile(pidFile, pidText, 0644);
  if (err) {
    // By now the shim may have a `runc create` under way, and a created container outlives the
    // shim with nothing on disk naming it: end the shim's whole group, let the group die out,
    // then delete the container by its ID.
    launched.killGroup(util::WithoutCancel(ctx), 2s);
    shim.reset();
    auto [cleanupCtx, cancel] = util::WithTimeout(util::WithoutCancel(ctx), 10s);
    Error delErr = f_.client->Delete(cleanupCtx, config.ID, true);
    cancel();
    if (delErr && runc::IsNotFound(delErr)) delErr = {};
    return errord::Join(errord::Errorf("persist runc shim pid: %w", err), delErr);
  }
  return {};
}

Error Handler::waitStarted(const util::Context& ctx, const std::string& bundle) {
  return waitBundleFile(ctx, bundle, kInitPidFile);
}

Error Handler::waitBundleFile(const util::Context& ctx, const std::string& bundle,
                              const char* name) {
  const auto deadline = util::Clock::now() + 10s;
  const std::string initPid = bundle + "/" + name;
  const std::string exitFile = bundle + "/" + kExitFile;
  // The shim's files appear by rename into the bundle: the watch wakes us at once. The short
  // interval only serves when no watch could be set up.
  auto flag = std::make_shared<changeFlag>();
  flagWatch watch(*watcher_, bundle, -1, flag);
  const auto interval = watch.active() ? util::Clock::duration(1s) : util::Clock::duration(50ms);
  for (;;) {
    if (Exists(initPid)) return {};
    if (auto record = ReadExit(exitFile)) {
      return errord::Errorf("runc failed before becoming ready: exit=%d: %s", record->ExitCode,
                            record->RuntimeError);
    }
    if (auto err = ctx.Err()) return err;
    const auto now = util::Clock::now();
    if (now >= deadline) return Error::New("timed out waiting for runc container start");
    flag->WaitUntil(ctx, std::min(deadline, now + interval));
  }
}

void Handler::abandonStart(const util::Context& ctx, const std::string& id, launchedShim& shim) {
  // The shim's group goes first: a `runc create` still under way would otherwise make its
  // container after the forced delete, and a container no bundle names would outlive the Start.
  shim.killGroup(util::WithoutCancel(ctx), 2s);
  // Not bounded: a runc delete killed half-way leaves a frozen container behind.
  (void)f_.client->Delete(util::WithoutCancel(ctx), id, true);
}

Error Handler::Start(const util::Context& ctx, const StartConfig& config) {
  if (!config.Network) return Error::New("runc network is required");
  if (config.CgroupPath.empty() || config.DisableCgroup) {
    return Error::New("runc requires a managed cgroup");
  }
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, config.ID);
  if (!bundle) return bundle.error();
  StartConfig copy = cloneRuncStartConfig(config);

  auto mountsCleanup = prepareRuncMounts(*bundle, copy, f_.mountEROFS, mountOps());
  if (!mountsCleanup) return errord::Errorf("prepare runc mounts: %w", mountsCleanup.error());
  // Every failure from here on undoes what was prepared, the root filesystem first.
  util::Undo undo;
  undo.Add(*mountsCleanup);

  auto netns = runcNetworkNamespace(*copy.Network);
  if (!netns) return undo.Run(netns.error());
  const std::string cgroupPath = util::CleanPath(copy.CgroupPath + "/runc");

  OciLoadOptions opts;
  opts.SandboxID = copy.ID;
  opts.Config = copy;
  opts.CgroupPath = cgroupPath;
  opts.NetworkNameSpace = *netns;
  // Written once, below, with the overlay root in it.
  opts.CallerWritesSpec = true;
  auto generated = f_.ociLoader->GenerateOci(opts);
  if (!generated) return undo.Run(errord::Errorf("generate runc OCI bundle: %w", generated.error()));
  Spec spec = std::move(generated->Spec);
  if (auto err = ensureRuncConsoleMount(spec)) return undo.Run(err);
  configureRuncShm(spec, copy.Mounts, f_.shmSizeBytes);
  if (copy.EnableKVM) {
    if (auto err = configureRuncKVM(spec, f_.kvmDevice)) return undo.Run(err);
  }
  auto prepared =
      prepareRuncRootfs(copy.ID, *bundle, f_.storageRoot, spec, f_.mountEROFS, mountOps());
  if (!prepared) return undo.Run(errord::Errorf("prepare runc rootfs: %w", prepared.error()));
  undo.Add(*prepared);

  // "config.json" must be whole after a crash of the host once the sandbox is registered: the
  // Delete of a sandbox the restart finds reads its resources there. Its content is synced while
  // runc starts the container, and its name with the bundle directory when "meta.pb" is written
  // there; a crash before that finds no "meta.pb" and recycles the bundle.
  const std::string specPath = *bundle + "/" + runtime::kSpecFileName;
  std::future<Error> specSynced =
      std::async(std::launch::async, [specPath] { return util::SyncFileData(specPath); });
  // With a CPU limit to write, the shim holds the container between `runc create` and
  // `runc start` until the limit is in place: runc's own set-up runs in the sandbox's cgroup and
  // is not to be throttled by the sandbox's quota, while the container's process never runs
  // without it.
  const std::string hold = *bundle + "/" + kStartHoldFile;
  const std::string release = *bundle + "/" + kStartReleaseFile;
  // The hold and the release belong to one launch. What an earlier Start in this bundle left of
  // them goes first, limit or not: a stale release would pass for this launch's, and a stale hold
  // would have the shim of a Start without a limit wait for a release that never comes.
  for (const std::string* stale : {&release, &hold}) {
    if (::unlink(stale->c_str()) != 0 && errno != ENOENT) {
      return undo.Run(errord::Errorf("hold runc start: %w", Error::FromErrno(errno)));
    }
  }
  if (copy.ApplyCPULimit) {
    util::UniqueFd fd(::open(hold.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return undo.Run(errord::Errorf("hold runc start: %w", Error::FromErrno(errno)));
  }
  // Handed to the reaper at the end of Start, whatever its outcome.
  std::optional<launchedShim> shim;
  if (auto err = launchShim(ctx, *bundle, copy, shim)) return undo.Run(err);
  if (copy.ApplyCPULimit) {
    Error err = waitBundleFile(ctx, *bundle, kCreatePidFile);
    if (!err) err = copy.ApplyCPULimit();
    // A rename, so that the shim can tell the release from a hold that went another way.
    if (!err && ::rename(hold.c_str(), release.c_str()) != 0) {
      err = errord::Errorf("release runc start: %w", Error::FromErrno(errno));
    }
    if (err) {
      abandonStart(ctx, copy.ID, *shim);
      return undo.Run(err);
    }
  }
  if (auto err = waitStarted(ctx, *bundle)) {
    abandonStart(ctx, copy.ID, *shim);
    return undo.Run(err);
  }
  if (auto err = specSynced.get()) {
    abandonStart(ctx, copy.ID, *shim);
    return undo.Run(errord::Errorf("sync runc specification: %w", err));
  }
  // Not synced: a host crash ends every container, and the restart's reconciliation keeps or
  // cleans a bundle by its "meta.pb" whatever the marker says; until then the page cache keeps
  // the marker for List and for a restart of the daemon.
  if (auto err = common::WriteSandboxRuntimeMarker(*bundle, kRuntimeName, /*durable=*/false)) {
    abandonStart(ctx, copy.ID, *shim);
    return undo.Run(errord::Errorf("persist runc runtime marker: %w", err));
  }
  undo.Dismiss();
  logging::Infof("runc: started sandbox %s", copy.ID);
  return {};
}

// ---- wait, list, delete ----

std::optional<errord::Result<Exit>> Handler::probeExit(const std::string& bundle,
                                                       exitProbe& probe) const {
  auto record = ReadExit(bundle + "/" + kExitFile);
  if (record) {
    if (record->RuntimeError.empty() || record->Started) {
      return Exit{.ExitedAt = record->ExitedAt, .ExitCode = record->ExitCode};
    }
    return errord::Unexpected(Error::New(record->RuntimeError));
  }
  if (!errord::IsErrno(record.error(), ENOENT)) return errord::Unexpected(record.error());
  const auto now = util::Clock::now();
  if (runcShimAlive(f_.shimBinary, bundle)) {
    probe.gone = false;
  } else if (!probe.gone) {
    probe.gone = true;
    probe.goneSince = now;
  } else if (now - probe.goneSince >= 1s) {
    return errord::Unexpected(Error::New("runc shim exited without persisting container status"));
  }
  return std::nullopt;
}

int Handler::openShimPidfd(const std::string& bundle) const {
  auto pid = readShimPid(bundle);
  if (!pid) return -1;
  auto fd = util::OpenPidfd(*pid);
  if (!fd) return -1;
  // The identity read from /proc belongs to the pidfd's process only while that process lives.
  if (!runcShimProcessMatches(*pid, f_.shimBinary, bundle)) return -1;
  return fd->Release();
}

errord::Result<Exit> Handler::Wait(const util::Context& ctx, const std::string& id) {
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  if (!bundle) return errord::Unexpected(bundle.error());
  // Woken by the exit record's rename into the bundle or by the shim's end; the interval only
  // re-checks in case an event was missed.
  auto flag = std::make_shared<changeFlag>();
  flagWatch watch(*watcher_, *bundle, openShimPidfd(*bundle), flag);
  const auto interval = watch.active() ? util::Clock::duration(1s) : util::Clock::duration(100ms);
  exitProbe probe;
  for (;;) {
    if (auto done = probeExit(*bundle, probe)) return *done;
    if (auto err = ctx.Err()) return errord::Unexpected(err);
    auto until = util::Clock::now() + interval;
    if (probe.gone) until = std::min(until, probe.goneSince + 1s);
    flag->WaitUntil(ctx, until);
  }
}

namespace {

// One sandbox's exit watch on the handler's watcher: the state of the checks lives here, and the
// callback delivers once.
struct exitWatchState {
  std::mutex mu;
  uint64_t token = 0;
  bool delivered = false;
  bool hasPidfd = false;
  std::function<void(errord::Result<Exit>)> onExit;
};

class exitWatch final : public ExitWatcher::Watch {
 public:
  exitWatch(std::weak_ptr<bundleWatcher> w, std::shared_ptr<exitWatchState> st)
      : w_(std::move(w)), st_(std::move(st)) {}
  ~exitWatch() override {
    uint64_t token;
    {
      std::lock_guard lock(st_->mu);
      st_->delivered = true;  // whatever comes now is not for anyone
      token = st_->token;
    }
    // Not waiting: the callback may be blocked on whoever destroys the watch; it checks
    // `delivered` before it hands anything over.
    if (auto w = w_.lock(); w && token != 0) w->Remove(token, /*wait=*/false);
  }

 private:
  // Weak: a handle that outlives the handler must not keep its watcher, whose callbacks use the
  // handler, running.
  std::weak_ptr<bundleWatcher> w_;
  std::shared_ptr<exitWatchState> st_;
};

}  // namespace

errord::Result<std::unique_ptr<ExitWatcher::Watch>> Handler::WatchExit(
    const std::string& id, std::function<void(errord::Result<Exit>)> onExit) {
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  if (!bundle) return errord::Unexpected(bundle.error());
  auto st = std::make_shared<exitWatchState>();
  st->onExit = std::move(onExit);
  const int pidfd = openShimPidfd(*bundle);
  st->hasPidfd = pidfd >= 0;
  auto probe = std::make_shared<exitProbe>();
  std::weak_ptr<bundleWatcher> weak = watcher_;
  auto check = [this, st, probe, b = *bundle, weak] {
    auto done = probeExit(b, *probe);
    std::function<void(errord::Result<Exit>)> deliver;
    uint64_t token;
    {
      std::lock_guard lock(st->mu);
      if (st->delivered) return;
      token = st->token;
      if (done) {
        st->delivered = true;
        deliver = st->onExit;
      }
    }
    auto w = weak.lock();
    if (!w) return;
    if (deliver) {
      w->Remove(token, /*wait=*/false);
      deliver(std::move(*done));
      return;
    }
    // Events say when the record appears or the shim ends; a shim already gone gets its grace
    // second, and one we hold no pidfd of is looked at again every second.
    const auto now = util::Clock::now();
    if (probe->gone) {
      w->SetDeadline(token, probe->goneSince + 1s);
    } else if (!st->hasPidfd) {
      w->SetDeadline(token, now + 1s);
    }
  };
  auto token = watcher_->Add(*bundle, pidfd, check);
  if (!token) return errord::Unexpected(token.error());
  {
    std::lock_guard lock(st->mu);
    st->token = *token;
  }
  auto handle = std::make_unique<exitWatch>(watcher_, st);
  // The record may have been written before the watch existed: look once now, on the loop.
  watcher_->SetDeadline(*token, util::Clock::now());
  return std::unique_ptr<ExitWatcher::Watch>(std::move(handle));
}

errord::Result<std::vector<runtime::State>> Handler::List(const util::Context& ctx) {
  auto entries = f_.client->List(ctx);
  if (!entries) return errord::Unexpected(entries.error());
  std::vector<runtime::State> out;
  for (const auto& e : *entries) {
    std::string bundle = e.bundle;
    if (bundle.empty()) {
      auto joined = util::JoinWithinRoot(f_.sandboxRoot, e.id);
      if (joined) bundle = *joined;
    }
    if (!isRuncRuntimeBundle(bundle)) continue;
    runtime::State s;
    s.ID = e.id;
    s.InitProcessPid = e.pid;
    s.Created = e.created;
    if (e.status == kStatusCreated || e.status == kStatusRunning || e.status == kStatusStopped) {
      s.Status = e.status;
    } else {
      s.Status = std::string(kStatusUnknown);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<bool, Error> Handler::waitStopped(const util::Context& ctx, const std::string& id,
                                            const std::string& bundle,
                                            std::chrono::milliseconds limit) {
  const auto deadline = util::Clock::now() + limit;
  // The shim writes the exit record the moment the container's init has ended, which ends the
  // container; runc's own view is asked once a second in case the shim is not there to tell.
  auto flag = std::make_shared<changeFlag>();
  std::optional<flagWatch> watch;
  if (!bundle.empty()) watch.emplace(*watcher_, bundle, openShimPidfd(bundle), flag);
  const std::string exitFile = bundle.empty() ? "" : bundle + "/" + kExitFile;
  auto nextQuery = util::Clock::now();
  for (;;) {
    if (!exitFile.empty() && ReadExit(exitFile)) return {true, {}};
    const auto now = util::Clock::now();
    if (now >= nextQuery) {
      auto state = f_.client->State(ctx, id);
      if (!state) {
        if (runc::IsNotFound(state.error())) return {true, {}};
        return {false, state.error()};
      }
      if (state->status == kStatusStopped) return {true, {}};
      nextQuery = util::Clock::now() + (watch && watch->active() ? 1s : 100ms);
    }
    if (util::Clock::now() >= deadline) return {false, {}};
    if (auto err = ctx.Err()) return {false, err};
    flag->WaitUntil(ctx, std::min(deadline, nextQuery));
  }
}

Error Handler::stopContainer(const util::Context& ctx, const std::string& id,
                             const std::string& bundle) {
  // A container whose exit the shim has recorded has nothing left to signal.
  const bool exited =
      !bundle.empty() && ReadExit(bundle + "/" + kExitFile).has_value();
  if (exited) {
    // Straight to the forced delete.
  } else if (auto err = f_.client->Kill(ctx, id, "TERM", true)) {
    if (!runc::IsNotRunning(err)) logging::Warnf("runc: TERM sandbox %s: %v", id, err);
  } else {
    auto [stopped, werr] = waitStopped(ctx, id, bundle, graceLeft(id));
    if (werr && !errord::IsDeadlineExceeded(werr) && !errord::IsCanceled(werr)) {
      logging::Warnf("runc: wait for TERM %s: %v", id, werr);
    }
    if (!stopped) {
      if (auto kerr = f_.client->Kill(ctx, id, "KILL", true)) {
        if (!runc::IsNotRunning(kerr)) logging::Warnf("runc: KILL sandbox %s: %v", id, kerr);
      }
      (void)waitStopped(ctx, id, bundle, 2s);
    }
  }
  {
    std::lock_guard lock(stopSignalsMu_);
    stopSignals_.erase(id);
  }
  auto err = f_.client->Delete(ctx, id, true);
  if (err && !runc::IsNotFound(err)) return err;
  return {};
}

std::chrono::milliseconds Handler::graceLeft(const std::string& id) {
  constexpr std::chrono::milliseconds kGrace = 10s;
  std::lock_guard lock(stopSignalsMu_);
  auto it = stopSignals_.find(id);
  if (it == stopSignals_.end()) return kGrace;
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(util::Clock::now() - it->second);
  return std::max(kGrace - spent, std::chrono::milliseconds(0));
}

Error Handler::SignalStop(const util::Context& ctx, const std::string& id) {
  {
    std::lock_guard lock(stopSignalsMu_);
    stopSignals_.try_emplace(id, util::Clock::now());
  }
  if (auto err = f_.client->Kill(ctx, id, "TERM", true)) {
    if (runc::IsNotRunning(err) || runc::IsNotFound(err)) return {};
    return err;
  }
  return {};
}

void Handler::AwaitStop(const util::Context& ctx, const std::string& id) {
  const auto begin = util::Clock::now();
  const util::Context dctx = util::WithoutCancel(ctx);
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  const std::string dir = bundle ? *bundle : std::string();
  if (!dir.empty() && ReadExit(dir + "/" + kExitFile)) return;
  // Recorded as the signal's time, so that the Delete's own TERM waits only for what is left.
  {
    std::lock_guard lock(stopSignalsMu_);
    stopSignals_.try_emplace(id, util::Clock::now());
  }
  if (auto err = f_.client->Kill(dctx, id, "TERM", true)) {
    if (!runc::IsNotRunning(err)) logging::Warnf("runc: TERM sandbox %s: %v", id, err);
    return;
  }
  const auto signalled = util::Clock::now();
  auto [stopped, werr] = waitStopped(dctx, id, dir, graceLeft(id));
  if (werr && !errord::IsDeadlineExceeded(werr) && !errord::IsCanceled(werr)) {
    logging::Warnf("runc: wait for TERM %s: %v", id, werr);
  }
  logging::Debugf("runc: sandbox %s %s after TERM (signalled in %v, waited %v)", id,
                  stopped ? "stopped" : "still runs", signalled - begin,
                  util::Clock::now() - signalled);
}

void Handler::awaitExitRecord(const std::string& bundle, std::chrono::milliseconds limit) {
  const std::string exitFile = bundle + "/" + kExitFile;
  // The usual case, a shim that recorded the exit before the delete: no watch to set up.
  if (ReadExit(exitFile) || !runcShimAlive(f_.shimBinary, bundle)) return;
  const auto deadline = util::Clock::now() + limit;
  auto flag = std::make_shared<changeFlag>();
  flagWatch watch(*watcher_, bundle, openShimPidfd(bundle), flag);
  const auto interval = watch.active() ? util::Clock::duration(1s) : util::Clock::duration(50ms);
  for (;;) {
    if (ReadExit(exitFile) || !runcShimAlive(f_.shimBinary, bundle)) return;
    const auto now = util::Clock::now();
    if (now >= deadline) return;
    flag->WaitUntil(util::Background(), std::min(deadline, now + interval));
  }
}

bool Handler::containerRuns(const util::Context& ctx, const std::string& id) {
  auto state = f_.client->State(ctx, id);
  return state && state->status != kStatusStopped;
}

Error Handler::Delete(const util::Context& ctx, const std::string& id) {
  if (auto err = DeleteSandboxOnly(ctx, id)) {
    // A container that is gone despite the error leaves its host state to release now.
    auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
    if (!bundle || containerRuns(util::WithoutCancel(ctx), id)) return err;
    return errord::Join(err, ReleaseHostState(id));
  }
  return ReleaseHostState(id);
}

Error Handler::DeleteSandboxOnly(const util::Context& ctx, const std::string& id) {
  // No time budget of our own: the waits for TERM and KILL have their limits, and the runc calls
  // run to their end, since a runc delete killed half-way leaves a frozen container with no shim.
  // The caller's cancellation does not stop a deletion either.
  const util::Context dctx = util::WithoutCancel(ctx);
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  Error stopErr = stopContainer(dctx, id, bundle ? *bundle : std::string());
  if (!bundle) return errord::Join(stopErr, bundle.error());
  if (stopErr && containerRuns(dctx, id)) {
    // The container still runs: its shim, root filesystem and mounts stay for a later retry.
    return stopErr;
  }
  if (!stopErr) awaitExitRecord(*bundle, 2s);
  stopShim(f_.shimBinary, *bundle);
  return stopErr;
}

Error Handler::ReleaseHostState(const std::string& id) {
  auto bundle = util::JoinWithinRoot(f_.sandboxRoot, id);
  if (!bundle) return bundle.error();
  return cleanupRuncHostState(*bundle, f_.storageRoot, id, mountOps());
}

}  // namespace corvalod::runtime::runc
