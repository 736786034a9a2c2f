/*
 * Builds, runs and ends the sandbox service. NewSandboxService validates the configuration, clears
 * state left by another pod or an older lease form, then creates the modules in dependency order;
 * a failure once the service object exists goes through rollbackInit. Run retries image recovery
 * before starting the registry, and Healthy stays false until that recovery is done and the health
 * watcher has received a true value. Shutdown closes start admission, waits for the Starts already
 * counted, deletes the listed sandboxes and then stops the modules they used. The admission
 * counter, the shutdown flag and their condition variable share startMu_, which ties Start, Run
 * and Shutdown together.
 */
#include "internal/server/service.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/server/fs_manager.h"
#include "internal/metrics/metrics.h"
#include "internal/util/fileutil.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/bundle_loader.h"
#include "pkg/sandbox/fsutil.h"

namespace corvalod::server {
namespace {

// Lives in storeDir and holds the bare hostname with no newline, because resetStateIfPodChanged
// compares the whole content byte for byte.
constexpr char kPodHostFile[] = ".pod_host";
constexpr char kMetadataFile[] = "metadata.db";
// These three bound the retries in loadRuntimeHandlers. The deadline is tested between rounds, so
// it does not cut short an attempt or a sleep already begun.
constexpr auto kRuntimeHandlerDeadline = std::chrono::seconds(30);
constexpr auto kRuntimeHandlerInitialBackoff = std::chrono::milliseconds(100);
constexpr auto kRuntimeHandlerBackoffCeiling = std::chrono::seconds(5);

// Adds a slash only where dir does not end in one: "/data" and "/data/" both give
// "/data/containers". An empty dir gives "/containers", at the top of the host's tree, which is
// one reason checkStateDirectory refuses empty settings.
std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

errord::Error MkdirAll(const std::string& path, mode_t mode) {
  return util::Os().MkdirAll(path, mode);
}

// Go's %v of a map[string]string: "map[a:x b:y]", keys in order.
std::string FormatStringMap(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

errord::Result<std::string> KernelHostname() {
  // The buffer has one byte more than gethostname is told about and starts zeroed, so the text
  // stays terminated even if a name fills the whole length. With Linux's HOST_NAME_MAX of 64 that
  // is 65 bytes, 64 of them offered.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return errord::Unexpected(errord::Error::FromErrno(errno));
  }
  return std::string(buf);
}

// The whole file, or the errno of the failure.
errord::Result<std::string> ReadWholeFile(const std::string& path, int* err_no) {
  *err_no = 0;
  // The errno also goes out through err_no because the caller has to tell ENOENT from other
  // failures, and the returned error has been wrapped in text by then.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err_no = errno;
    return errord::Unexpected(errord::Errorf("open %s: %w", path, errord::Error::FromErrno(errno)));
  }
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal that interrupts the read is no failure of the file; the data gathered so far is
      // kept and the read is tried again.
      if (errno == EINTR) continue;
      *err_no = errno;
      // Built before the close, which may overwrite errno.
      auto err = errord::Errorf("read %s: %w", path, errord::Error::FromErrno(errno));
      ::close(fd);
      return errord::Unexpected(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A directory the service wipes or fills must be an absolute path below "/": an empty or
// relative value would resolve against the working directory and "/" would take the host with it.
errord::Error checkStateDirectory(std::string_view setting, const std::string& value) {
  if (value.empty()) return errord::Errorf("%s must be set to an absolute path", setting);
  if (value[0] != '/') return errord::Errorf("%s must be an absolute path, got %q", setting, value);
  // Compared after cleaning, so spellings such as "//" or "/." are refused along with the plain
  // root.
  if (util::CleanPath(value) == "/") {
    return errord::Errorf("%s must not be the root directory, got %q", setting, value);
  }
  return {};
}

// Why a lease record is not in the current form ({"items": [text, ...]}), or empty when it is.
std::string leaseRecordFormError(const std::string& raw) {
  // With exceptions off, a parse failure comes back as a discarded value, which the next test
  // turns into a reason instead of a throw.
  auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "invalid JSON";
  // A literal null counts as a record without items, and so do an object lacking the key and one
  // whose items value is null.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return errord::Sprintf("cannot unmarshal %s into a record with items", doc.type_name());
  }
  for (const auto& [key, value] : doc.items()) {
    // Keys match without regard to case and unrelated keys are ignored. {"Items": ["a"]} passes,
    // while {"items": [1]} gives "cannot unmarshal number into an item of items".
    std::string lower = key;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "items" || value.is_null()) continue;
    if (!value.is_array()) {
      return errord::Sprintf("cannot unmarshal %s into items of texts", value.type_name());
    }
    for (const auto& item : value) {
      if (!item.is_string()) {
        return errord::Sprintf("cannot unmarshal %s into an item of items", item.type_name());
      }
    }
  }
  return {};
}

}  // namespace

// The one place that names the sandbox root. The pod reset, the service construction and the
// bundle loader all derive it here, so they have to agree on it; of rootDir, the pod reset wipes
// just this subdirectory.
std::string sandboxRootOf(const std::string& rootDir) { return Join(rootDir, "containers"); }

// A value outside 1 to DefaultMaxSandboxNum becomes that default rather than an error, so 0 or a
// negative setting means the full number, not none. The result sizes the cgroup pool, the
// interface pool and the registry alike.
int64_t sandboxLimit(int64_t maxInstanceNum) {
  if (maxInstanceNum < 1 || maxInstanceNum > config::DefaultMaxSandboxNum) {
    return config::DefaultMaxSandboxNum;
  }
  return maxInstanceNum;
}

// Only the presence of a runtime's key in RuntimeBinary counts here, not whether its binary
// exists. A configuration with kata alone may leave the filestore directory out.
errord::Error validateRuntimeFilestore(const config::RuntimeConfig& runtimeConfig) {
  const auto& binaries = runtimeConfig.RuntimeBinary;
  bool needsFilestore = binaries.count("runsc") || binaries.count("runc") ||
                        binaries.count("firecracker");
  // The view is trimmed for this test only, so a directory made of blanks counts as unset while
  // the configured text stays as it was written.
  std::string_view dir = runtimeConfig.FilestoreDir;
  while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.front()))) dir.remove_prefix(1);
  while (!dir.empty() && std::isspace(static_cast<unsigned char>(dir.back()))) dir.remove_suffix(1);
  if (needsFilestore && dir.empty()) {
    return errord::Error::New("runsc, runc, and firecracker require plugin.runtime.filestore_dir");
  }
  if (auto err = config::ValidateFilestoreOvercommitRatio(runtimeConfig.FilestoreOvercommitRatio)) {
    return errord::Errorf("plugin.runtime: %w", err);
  }
  return {};
}

// Wipes the persisted state unless the marker names this host. The marker is written last: if an
// earlier step fails or the process dies, the next start finds either no marker or the old name
// and wipes again. Writing it sooner would let a half-finished wipe pass for a completed one.
errord::Error resetStateIfPodChanged(const std::string& storeDir, const std::string& rootDir,
                                     const std::string& imageManagerRoot,
                                     const std::string& hostname) {
  const std::string marker = Join(storeDir, kPodHostFile);
  int err_no = 0;
  auto content = ReadWholeFile(marker, &err_no);
  if (content && *content == hostname) return {};
  // Only a missing marker means a new pod. A marker that exists but cannot be read says nothing
  // about the pod, and wiping on it would destroy the state of sandboxes that still run.
  if (!content && err_no != ENOENT) {
    return errord::Errorf("read pod identity marker: %w", content.error());
  }
  logging::Infof("pod identity changed (hostname=%q): wiping persisted state in %s, %s, %s",
                 hostname, storeDir, rootDir, imageManagerRoot);
  if (auto err = sandbox::RemoveAllOneFilesystem(storeDir)) {
    return errord::Errorf("remove storeDir %s: %w", storeDir, err);
  }
  const std::string sandboxRoot = sandboxRootOf(rootDir);
  if (auto err = sandbox::RemoveAllOneFilesystem(sandboxRoot)) {
    return errord::Errorf("remove %s: %w", sandboxRoot, err);
  }
  // An empty image root means none is configured, so there is nothing to remove; NewSandboxService
  // likewise skips its path check in that case.
  if (!imageManagerRoot.empty()) {
    if (auto err = sandbox::RemoveAllOneFilesystem(imageManagerRoot)) {
      return errord::Errorf("remove imageManagerRoot %s: %w", imageManagerRoot, err);
    }
  }
  // Only storeDir is made again here, because the marker goes into it. NewSandboxService creates
  // the sandbox root in a later step.
  if (auto err = MkdirAll(storeDir, 0755)) {
    return errord::Errorf("recreate storeDir %s: %w", storeDir, err);
  }
  return util::AtomicWriteFile(marker, hostname, 0644);
}

// Removes the whole metadata file when either lease bucket is in another form, so the records of
// other buckets go with it. It has to run before the service opens its own store on the same path.
errord::Error resetMetadataIfResourceStateIncompatible(const std::string& storePath) {
  struct stat st;
  if (::stat(storePath.c_str(), &st) != 0) {
    // No database yet, as on a first start or right after a pod reset, so there is nothing to
    // check.
    if (errno == ENOENT) return {};
    return errord::Errorf("stat metadata db %s: %w", storePath, errord::Error::FromErrno(errno));
  }
  auto db = store::NewStoreImp(storePath);
  for (const std::string key : {"cgroup", "bridgeIp"}) {
    auto raw = db->LoadRaw(key);
    if (!raw) {
      // A bucket that was never written is compatible. Any other load error stops the start
      // instead of deleting a file whose content is unknown.
      if (errord::Is(raw.error(), errord::ErrNotFound)) continue;
      return errord::Errorf("load raw metadata bucket %s: %w", key, raw.error());
    }
    std::string why = leaseRecordFormError(*raw);
    if (why.empty()) continue;
    logging::Warnf("metadata db %s has incompatible %s bucket (%v); removing stale db", storePath,
                   key, why);
    // ENOENT is accepted since the aim is only that the file be gone.
    if (::unlink(storePath.c_str()) != 0 && errno != ENOENT) {
      return errord::Errorf("remove incompatible metadata db %s: %w", storePath,
                            errord::Error::FromErrno(errno));
    }
    // One bad bucket settles it: the file that also held the other bucket has been removed.
    return {};
  }
  return {};
}

// --- start admission ---

sandboxService::startTicket::~startTicket() {
  // The ticket is the count of one admitted Start, so the count falls on every way out of the
  // scope that holds it. A ticket without a service gives nothing back.
  if (svc_ != nullptr) svc_->endStart();
}

// The flag is tested and the counter raised under one lock. A Start is therefore either refused or
// already counted when Shutdown begins to wait; with two separate steps, a Start could slip in
// after the wait and leave a sandbox that Shutdown does not list.
errord::Result<sandboxService::startTicket> sandboxService::admitStart() {
  std::lock_guard lock(startMu_);
  if (shuttingDown_) {
    return errord::Unexpected(errord::ToGRPCf(errord::Error(errord::ErrUnavailable),
                                              "sandbox service is shutting down"));
  }
  ++startsInFlight_;
  return startTicket(this);
}

void sandboxService::endStart() {
  std::lock_guard lock(startMu_);
  // Shutdown waits for zero, so only the last Start to end has to wake it. Run's retry wait shares
  // this condition variable and goes back to sleep unless the shutdown flag is set.
  if (--startsInFlight_ == 0) startCv_.notify_all();
}

// Gives null both before the handler map exists and for a name that was not loaded, so callers
// have a single case to test. The lookup happens at each call and sees the map as it is then.
std::shared_ptr<runtime::Handler> sandboxService::handlerOf(const std::string& runtimeName) const {
  if (!serviceHandler) return nullptr;
  auto h = serviceHandler->Get(runtimeName);
  return h ? *h : nullptr;
}

// --- construction ---

errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(const std::string& root,
                                                                  const std::string& configPath) {
  // Uses the default factories; everything else in the options keeps its initial value.
  ServiceOptions options;
  options.factories = DefaultFactories();
  return NewSandboxService(root, configPath, std::move(options));
}

errord::Result<std::unique_ptr<SandboxService>> NewSandboxService(const std::string& root,
                                                                  const std::string& configPath,
                                                                  ServiceOptions options) {
  // 1. The configuration directory.
  struct stat st;
  // An empty root is the working directory, which exists.
  if (!root.empty() && ::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(root, 0755)) return errord::Unexpected(err);
  }

  // 2. The configuration. LoadFile starts from the preset overcommit ratio.
  auto loaded = config::LoadFile(configPath);
  if (!loaded) return errord::Unexpected(loaded.error());
  // The checks below write normalised values back into this copy, and the later steps read them
  // from it. Using the loaded text directly would bypass that.
  config::Config cfg = std::move(*loaded);

  // 3.-5. Checks and normalisation in the service's own copy.
  if (auto err = validateRuntimeFilestore(cfg.PluginConfig.RuntimeConfig)) {
    return errord::Unexpected(err);
  }
  auto platform = config::NormalizeRunscPlatform(cfg.PluginConfig.RuntimeConfig.Runsc.Platform);
  if (!platform) return errord::Unexpected(errord::Errorf("runtime configuration: %w", platform.error()));
  cfg.PluginConfig.RuntimeConfig.Runsc.Platform = *platform;
  auto cpuMode = config::NormalizeCPULimitMode(cfg.PluginConfig.ResourceConfig.CPULimitMode);
  if (!cpuMode) return errord::Unexpected(errord::Errorf("resource configuration: %w", cpuMode.error()));
  cfg.PluginConfig.ResourceConfig.CPULimitMode = *cpuMode;

  // 6.-7. The NAT backend.
  const networkmanager::NetworkManagerRegistry& natRegistry =
      options.factories.natBackends ? *options.factories.natBackends
                                    : networkmanager::NetworkManagers();
  auto& netCfg = cfg.PluginConfig.NetworkConfig;
  auto backendName = resolveNATBackend(netCfg.NatBackend, natRegistry);
  if (!backendName) {
    return errord::Unexpected(errord::Errorf("network configuration: %w", backendName.error()));
  }
  // The resolved name is stored because the interface pool, the network glue and the access
  // control each read it from the configuration afterwards.
  netCfg.NatBackend = *backendName;
  if (auto backend = natRegistry.Get(netCfg.NatBackend)) {
    // Only a backend that offers the configuration interface gets the device and the local DNAT
    // setting; others are used as they are.
    if (auto* configurable = runtime::As<networkmanager::ConfigurableNetworkManager>(backend)) {
      networkmanager::BackendConfig bc;
      bc.Device = netCfg.BpfnatDevice;
      bc.EnableLocalDNAT = netCfg.EnableLocalDNAT;
      if (auto err = configurable->Configure(bc)) {
        return errord::Unexpected(
            errord::Errorf("configure NAT backend %s: %w", netCfg.NatBackend, err));
      }
    }
  }

  // The directories the next steps wipe and fill.
  const auto& imageCfg = cfg.PluginConfig.ImageManagerConfig;
  // These checks must stay ahead of the pod identity step, which removes directories recursively.
  // Up to here nothing below these paths has been touched.
  if (auto err = checkStateDirectory("rootDir", cfg.RootDir)) return errord::Unexpected(err);
  if (auto err = checkStateDirectory("storeDir", cfg.StoreDir)) return errord::Unexpected(err);
  if (!imageCfg.ImageManagerRoot.empty()) {
    if (auto err = checkStateDirectory("plugin.image.root", imageCfg.ImageManagerRoot)) {
      return errord::Unexpected(err);
    }
  }

  // 8. Pod identity.
  {
    auto hostname = options.hostname ? options.hostname() : KernelHostname();
    errord::Error err;
    if (!hostname) {
      err = errord::Errorf("get hostname: %w", hostname.error());
    } else {
      // Comes before the lease check and the creation of the sandbox root: the wipe may remove the
      // database and does remove the containers directory, which is then made afresh.
      err = resetStateIfPodChanged(cfg.StoreDir, cfg.RootDir, imageCfg.ImageManagerRoot, *hostname);
    }
    if (err) return errord::Unexpected(errord::Errorf("reset state on pod change: %w", err));
  }
  // 9. Lease records of an older form.
  const std::string storePath = Join(cfg.StoreDir, kMetadataFile);
  if (auto err = resetMetadataIfResourceStateIncompatible(storePath)) {
    return errord::Unexpected(errord::Errorf("reset incompatible metadata: %w", err));
  }
  // 10. The sandbox root.
  const std::string sandboxRoot = sandboxRootOf(cfg.RootDir);
  if (auto err = MkdirAll(sandboxRoot, 0755)) {
    return errord::Unexpected(errord::Errorf("create sandbox root: %w", err));
  }

  // From here on errors leave through fail, so that modules already started are stopped. The
  // returns above have no module to undo.
  std::unique_ptr<sandboxService> svc(new sandboxService());
  svc->options_ = std::move(options);
  svc->sandboxRoot_ = sandboxRoot;
  auto& factories = svc->options_.factories;
  // Stops what has been assigned to the service so far, then returns the first error. A module
  // counts only once it is stored in its member, so the assignments below come after the creation
  // or start has succeeded.
  auto fail = [&svc](errord::Error err) -> errord::Result<std::unique_ptr<SandboxService>> {
    svc->rollbackInit();
    return errord::Unexpected(std::move(err));
  };
  const auto& runtimeCfg = cfg.PluginConfig.RuntimeConfig;
  const auto& resourceCfg = cfg.PluginConfig.ResourceConfig;

  // 11. GPU allocator.
  {
    auto it = runtimeCfg.RuntimeBinary.find("runsc");
    // Without a configured runsc the factory gets an empty path. A factory that is unset or
    // returns null leads to noGPUManager(), so the later steps need no case of their own for a
    // node without GPUs.
    std::string runscBinary = it == runtimeCfg.RuntimeBinary.end() ? "" : it->second;
    svc->xpuMgr = factories.newXPUManager ? factories.newXPUManager(runscBinary, sandboxRoot)
                                          : nullptr;
    if (!svc->xpuMgr) svc->xpuMgr = noGPUManager();
  }

  // 12. Node-resource module.
  const auto& nodeCfg = cfg.PluginConfig.NodeResourceConfig;
  if (!nodeCfg.SockPath.empty()) {
    if (!factories.newResourceModule) {
      return fail(errord::Errorf("node-resource module init: %w",
                                 notSupportedByBuild("node-resource module")));
    }
    auto mod = factories.newResourceModule(nodeCfg.SockPath, nodeCfg.Provider);
    if (!mod) return fail(errord::Errorf("node-resource module init: %w", mod.error()));
    (*mod)->SetXPUProvider(svc->xpuMgr);
    // The module is not yet in resourceMod, so rollbackInit would not see it; a failed Start is
    // therefore stopped right here.
    if (auto err = (*mod)->Start()) {
      (*mod)->Stop();
      return fail(errord::Errorf("node-resource module start: %w", err));
    }
    svc->resourceMod = *mod;
    // The name kubernetes for an empty provider is only for this message; the factory received the
    // value as configured.
    logging::Infof("node-resource module ready, provider=%s sock=%s",
                   nodeCfg.Provider.empty() ? std::string("kubernetes") : nodeCfg.Provider,
                   nodeCfg.SockPath);
  } else {
    logging::Infof("node-resource module disabled (no [plugin.node_resource] config)");
  }

  // 13. Image module.
  {
    imagemanager::Config ic;
    ic.Root = imageCfg.ImageManagerRoot;
    ic.BrisvelFsBin = imageCfg.BrisvelFsBin;
    ic.OSSTemplate = imageCfg.OSSTemplate;
    ic.NydusTemplate = imageCfg.NydusTemplate;
    ic.NydusSuffix = imageCfg.NydusSuffix;
    ic.OSSAuthsPath = imageCfg.OSSAuthsPath;
    ic.RegistryAuthsPath = imageCfg.RegistryAuthsPath;
    ic.CgroupMemoryLimit = imageCfg.CgroupMemoryLimit;
    // The one setting here taken from the resource section, so that the image module follows the
    // same cgroup switch as the rest of the service.
    ic.DisableCgroup = resourceCfg.DisableCgroup;
    if (factories.newImageModule) {
      auto mod = factories.newImageModule(ic);
      if (!mod) return fail(errord::Errorf("imagemanager: %w", mod.error()));
      svc->imageMod = *mod;
    } else {
      svc->imageMod = unconfiguredImageModule();
    }
    svc->imageSvc = svc->imageMod->Service();
  }

  // 14. Store, handler map, filesystem manager, the record.
  svc->store = store::NewStoreImp(storePath);
  // Starts empty and is shared: loadRuntimeHandlers fills it, and the registry receives the same
  // map, not a copy.
  svc->serviceHandler = std::make_shared<sandbox::HandlerMap>();
  svc->fsMgr = newFSManager(svc->imageSvc, {svc->store});
  // Taken after normalisation and before loadRuntimeHandlers, which reads this member instead of
  // the local cfg.
  svc->config = cfg;

  // 15. Volume manager.
  {
    volumemanager::Config vc;
    vc.FilestoreDir = runtimeCfg.FilestoreDir;
    vc.Size = runtimeCfg.FilestoreDirSize;
    vc.XFSEnabled = runtimeCfg.FilestoreXFSEnabled;
    vc.LoopDeviceDir = runtimeCfg.LoopDeviceDir.empty() ? "/dev" : runtimeCfg.LoopDeviceDir;
    vc.OvercommitRatio = runtimeCfg.FilestoreOvercommitRatio;
    auto vm = factories.newVolumeManager ? factories.newVolumeManager(vc) : nullptr;
    // Used when no factory is set or when the factory returns null, so the Start below has a
    // manager to work on in both cases.
    if (!vm) vm = plainDirectoryVolumeManager(vc);
    if (auto err = vm->Start()) return fail(errord::Errorf("volumemanager: %w", err));
    svc->volumeMgr = vm;
  }

  // 16. Runtime handlers.
  svc->loadRuntimeHandlers();

  // 17. Storage capacity for the node report.
  if (svc->resourceMod && !runtimeCfg.FilestoreDir.empty()) {
    // Needs both the module and a filestore directory; without either, no storage provider is
    // registered.
    svc->resourceMod->SetEphemeralStorageProvider(svc->volumeMgr);
  }

  // 18. The sandbox limit.
  const int64_t maxSandboxNum = sandboxLimit(resourceCfg.MaxInstanceNum);

  // 19. Cgroup pool.
  if (resourceCfg.DisableCgroup) {
    logging::Warnf(
        "EXPERIMENTAL: cgroup management is disabled; only runsc is available, and per-sandbox "
        "CPU, memory, and pids limits are not enforced");
  } else if (resourceCfg.CgroupCacheSize > 0) {
    if (!factories.newCgroupManager) return fail(notSupportedByBuild("cgroup pool"));
    auto pool = factories.newCgroupManager(svc->store, resourceCfg, maxSandboxNum);
    if (!pool) return fail(pool.error());
    svc->cgroupMgr = *pool;
    metrics::RecordResourceGauge("cgroup", static_cast<double>(svc->cgroupMgr->CacheSizeLimit()));
    if (svc->resourceMod) {
      // The reader is kept by the node-resource module. A weak reference lets the pool be
      // destroyed while the module still holds the reader, which then answers with an error.
      std::weak_ptr<cgroupmanager::CgroupManager> weak = svc->cgroupMgr;
      svc->resourceMod->SetCgroupStatsReader(
          [weak](const std::string& path) -> errord::Result<cgroupmanager::Stats> {
            auto pool = weak.lock();
            if (!pool) return errord::Unexpected(errord::Error::New("cgroup manager is stopped"));
            return pool->Stats(path);
          });
    }
  }

  // 20. Interface pool.
  if (resourceCfg.InterfaceCacheSize > 0) {
    if (!factories.newInterfaceManager) return fail(notSupportedByBuild("interface pool"));
    InterfaceManagerArgs args;
    args.store = svc->store;
    args.ipRange = netCfg.IPRange;
    // size is the sandbox limit and cacheSize the configured cache, so the two may differ; a cache
    // size of 0 or less skips the pool altogether.
    args.size = maxSandboxNum;
    args.cacheSize = resourceCfg.InterfaceCacheSize;
    args.natBackend = netCfg.NatBackend;
    args.sandboxRoot = sandboxRoot;
    auto pool = factories.newInterfaceManager(args);
    if (!pool) return fail(pool.error());
    svc->interfaceMgr = *pool;
    metrics::RecordResourceGauge("interface",
                                 static_cast<double>(svc->interfaceMgr->CacheSizeLimit()));
  }

  // 21. Network glue.
  {
    networkManager::Options no;
    // May be null when the interface pool is switched off; the glue is created either way.
    no.iface = svc->interfaceMgr;
    no.natBackend = netCfg.NatBackend;
    no.enableLocalDNAT = netCfg.EnableLocalDNAT;
    no.store = svc->store;
    no.registry = &natRegistry;
    auto glue = networkManager::New(std::move(no));
    if (!glue) return fail(glue.error());
    svc->networkMgr = *glue;
    if (netCfg.EnableLocalDNAT) {
      logging::Infof(
          "local DNAT forwarding enabled for callers sharing corvalod's network namespace");
    }
  }

  // 22. Network access control.
  if (netCfg.EnableNetworkACL) {
    // The bridge address below comes from the interface pool, so access control cannot be set up
    // without it. The combination fails the start rather than leaving the requested control off.
    if (!svc->interfaceMgr) return fail(errord::Error::New("network ACL requires interface management"));
    if (!factories.newNetworkACL) {
      return fail(errord::Errorf("initialize network ACL: %w",
                                 notSupportedByBuild("network access control")));
    }
    networkacl::Config ac;
    ac.Backend = netCfg.NatBackend;
    ac.BridgeIP = svc->interfaceMgr->BridgeIp();
    ac.ResolverPath = runtimeCfg.ResolvConfPath;
    ac.Store = svc->store;
    ac.DNSProxyConcurrencyLimit = netCfg.DNSProxyConcurrencyLimit;
    ac.DNSProxyPerSandboxConcurrencyLimit = netCfg.DNSProxyPerSandboxConcurrencyLimit;
    ac.DisableProxy = false;
    ac.DisableAttach = false;
    auto acl = factories.newNetworkACL(ac);
    if (!acl) return fail(errord::Errorf("initialize network ACL: %w", acl.error()));
    svc->aclMgr = *acl;
  }

  // 23.
  logging::Debugf("resource modules init success with config: %v",
                  config::FormatResourceConfig(resourceCfg));

  // 24.
  if (auto err = MkdirAll(cfg.RootDir, 0755)) return fail(err);

  // 25. Health channel and registry.
  svc->healthChan_ = std::make_shared<sandbox::HealthChannel>(0);
  {
    // The registry comes after the handler map has been loaded and the cgroup pool created, as it
    // takes both. The two restore steps below in turn ask it which sandboxes still exist.
    auto registry = sandbox::NewManager(cfg.RootDir, svc->serviceHandler, svc->healthChan_,
                                        sandbox::CgroupPoolOOMChecker(svc->cgroupMgr),
                                        maxSandboxNum, svc->options_.registry);
    if (!registry) return fail(registry.error());
    svc->sandboxManager = std::move(*registry);
  }

  // 26. The node-resource module's view of the registry.
  if (svc->resourceMod) {
    // The registry lives as long as the service, which stops the module before it goes.
    svc->resourceMod->SetSandboxMetricsSource(std::shared_ptr<sandbox::SandboxMetricsSource>(
        std::shared_ptr<void>(), svc->sandboxManager.get()));
    svc->sandboxManager->SetOnSandboxStopped(svc->resourceMod);
  }

  // The collaborators the RPC methods share.
  {
    checkpointCoordinator::Options co;
    co.cgroupMgr = svc->cgroupMgr;
    co.resourceMod = svc->resourceMod;
    svc->checkpoints = std::make_shared<checkpointCoordinator>(std::move(co));
    startResources::Options so;
    so.cgroupMgr = svc->cgroupMgr;
    so.networkMgr = svc->networkMgr;
    so.disableCgroup = resourceCfg.DisableCgroup;
    // The closures keep this raw pointer. It stays valid when the unique_ptr is moved to the
    // caller, since only the pointer moves and not the service, and startRes is itself a member of
    // that service.
    sandboxService* self = svc.get();
    so.handlers = [self](const std::string& name) { return self->handlerOf(name); };
    so.checkpoints = svc->checkpoints;
    so.cleanSandboxRoot = [self](const std::string& id) {
      self->sandboxManager->CleanSandboxRoot(id);
    };
    svc->startRes = std::make_shared<startResources>(std::move(so));
  }

  // 27. Filesystem references of the sandboxes that survived.
  {
    sandbox::Manager* registry = svc->sandboxManager.get();
    // Asks the registry at the time of each call, so the registry must have been built before the
    // filesystem state is restored.
    auto live = [registry](const std::string& id) { return registry->Get(id).has_value(); };
    if (auto err = svc->fsMgr->Restore(live)) {
      return fail(errord::Errorf("restore sandbox filesystem state: %w", err));
    }
  }

  // 28. Access-control bindings of the sandboxes that survived.
  if (svc->aclMgr) {
    // A binding that cannot be worked out fails the start, so the service does not come up with a
    // surviving sandbox left out of the restored access control.
    auto bindings = svc->activeACLBindings();
    if (!bindings) return fail(bindings.error());
    if (auto err = svc->aclMgr->Restore(*bindings)) {
      return fail(errord::Errorf("restore network ACL state: %w", err));
    }
  }

  // 29.
  svc->startHealthWatcher();
  return std::unique_ptr<SandboxService>(std::move(svc));
}

// Goes in the reverse order of construction: access control took its bridge address from the
// interface pool, so it is closed first, and the node-resource module, made first, stops last. The
// null tests matter because construction can fail between any two modules. Failures are only
// logged, so the caller still gets the error that caused the rollback.
void sandboxService::rollbackInit() {
  if (aclMgr) {
    if (auto err = aclMgr->Close()) logging::Warnf("init rollback: network ACL Close failed: %v", err);
  }
  if (interfaceMgr) {
    if (auto err = interfaceMgr->ShutDown()) {
      logging::Warnf("init rollback: interface manager ShutDown failed: %v", err);
    }
  }
  if (cgroupMgr) {
    if (auto err = cgroupMgr->ShutDown()) {
      logging::Warnf("init rollback: cgroup manager ShutDown failed: %v", err);
    }
  }
  if (volumeMgr) {
    if (auto err = volumeMgr->Stop()) logging::Warnf("init rollback: volumemanager Stop failed: %v", err);
  }
  if (imageMod) imageMod->Stop();
  if (resourceMod) resourceMod->Stop();
}

// Copies each value from the health channel into ready, so Healthy reads an atomic and does not
// wait on the channel. The thread uses this, so it has to be joined before the members go; closing
// the channel is what ends its loop.
void sandboxService::startHealthWatcher() {
  healthWatcher_ = std::jthread([this, chan = healthChan_] {
    for (;;) {
      auto v = chan->Receive(util::Background());
      if (!v) return;  // closed
      ready.store(*v);
    }
  });
}

// After Shutdown this is a second Stop of the registry, so Stop has to bear being repeated. The
// null and joinable tests cover a service whose construction failed early. Pools and modules are
// stopped by Shutdown or rollbackInit, not from here.
sandboxService::~sandboxService() {
  // The registry's threads end with its Stop; the watcher with its channel.
  if (sandboxManager) sandboxManager->Stop();
  if (healthChan_) healthChan_->Close();
  if (healthWatcher_.joinable()) healthWatcher_.join();
}

// --- runtime handlers ---

void sandboxService::loadRuntimeHandlers() {
  const auto& runtimeCfg = config.PluginConfig.RuntimeConfig;
  const bool disableCgroup = config.PluginConfig.ResourceConfig.DisableCgroup;
  // The clock and the sleep can be replaced through the options, which lets the deadline and the
  // backoff run without real waiting.
  auto now = [this] {
    return options_.clock.now ? options_.clock.now() : std::chrono::steady_clock::now();
  };
  auto sleep = [this](std::chrono::nanoseconds d) {
    if (options_.clock.sleep) {
      options_.clock.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };

  logging::Debugf("loading runtime handlers: %v", FormatStringMap(runtimeCfg.RuntimeBinary));
  // Logged only: a directory that is still missing shows up again when a handler needs it.
  if (auto err = MkdirAll(sandboxRoot_, 0755)) {
    logging::Errorf("create sandboxes dir failed: %v", err);
  }
  const auto deadline = now() + kRuntimeHandlerDeadline;
  std::chrono::nanoseconds backoff = kRuntimeHandlerInitialBackoff;
  bool complete = false;
  // Runs at least one round. If runsc keeps failing at once, rounds start at 0, 0.1, 0.3, 0.7,
  // 1.5, 3.1, 6.3, 12.7, 19.1, 25.5 and 31.9 seconds; the last is past the 30 second deadline and
  // ends the loop.
  for (;;) {
    complete = true;
    for (const auto& [name, binary] : runtimeCfg.RuntimeBinary) {
      if (disableCgroup && name != "runsc") {
        logging::Warnf(
            "runtime %v is not registered: experimental cgroup-disabled mode currently supports "
            "only runsc",
            name);
        continue;
      }
      // Handlers loaded in an earlier round are kept, so a retry creates only those still absent.
      if (serviceHandler->Has(name)) continue;
      auto handler = newRuntimeHandler(config, binary, name);
      if (handler) {
        logging::Infof("loaded runtime handler for %v", name);
        serviceHandler->Set(name, *handler);
      } else if (name == "runsc") {
        logging::Warnf("load required runtime %v handler failed: %v", name, handler.error());
        // Only runsc holds the loop open. An optional runtime that failed is tried again just when
        // a further round is needed for runsc; otherwise one attempt decides.
        complete = false;
      } else {
        logging::Warnf("optional runtime %v is unavailable: %v", name, handler.error());
      }
    }
    if (complete || now() > deadline) break;
    sleep(backoff);
    // The ceiling is tested before doubling: 3.2 seconds is below 5 and becomes 6.4, where the
    // wait then stays.
    if (backoff < kRuntimeHandlerBackoffCeiling) backoff *= 2;
  }
  // The start goes on without runsc. Its name then has no handler, so deleting a recorded sandbox
  // of that runtime answers ErrNotImplemented.
  if (!complete) {
    logging::Errorf("timeout waiting for runtime handlers after %v",
                    std::chrono::nanoseconds(kRuntimeHandlerDeadline));
  }
}

errord::Result<std::shared_ptr<runtime::Handler>> sandboxService::newRuntimeHandler(
    const config::Config& cfg, const std::string& binary, const std::string& runtimeName) {
  struct stat st;
  // Tested first, so a binary that is not there yet gives a plain error and loadRuntimeHandlers
  // can try again once it appears.
  if (::stat(binary.c_str(), &st) != 0) {
    return errord::Unexpected(
        errord::Errorf("stat %s: %w", binary, errord::Error::FromErrno(errno)));
  }
  const std::string sandboxRoot = sandboxRootOf(cfg.RootDir);
  std::string baseFile;
  if (runtimeName == "kata") {
    // Kata always starts from the built-in base specification.
  } else if (runtimeName == "runc" || runtimeName == "runsc" || runtimeName == "firecracker") {
    // Without an entry the base file stays empty, the same value kata passes to the loader.
    auto it = cfg.PluginConfig.RuntimeConfig.BasicSpec.find(runtimeName);
    if (it != cfg.PluginConfig.RuntimeConfig.BasicSpec.end()) baseFile = it->second;
  } else {
    // Names outside these four end here, even if a factory was registered for them; a new runtime
    // has to be added to this chain as well.
    return errord::Unexpected(errord::Error(errord::ErrNotImplemented));
  }
  auto loader = runtime::NewBundleLoader(baseFile, sandboxRoot);
  if (!loader) return errord::Unexpected(loader.error());
  // A name that is known but has no factory, or an empty one, is reported as not supported by the
  // build, apart from the unknown names above.
  auto factory = options_.factories.runtimeHandlers.find(runtimeName);
  if (factory == options_.factories.runtimeHandlers.end() || !factory->second) {
    return errord::Unexpected(notSupportedByBuild("runtime " + runtimeName));
  }
  return factory->second(cfg, binary, *loader);
}

// --- access-control bindings ---

errord::Result<std::map<std::string, networkacl::Binding>> sandboxService::activeACLBindings() {
  std::map<std::string, networkacl::Binding> bindings;
  for (const auto& sb : sandboxManager->List()) {
    if (!sb.Metadata) continue;
    const std::string& id = sb.Metadata->id();
    // A runc sandbox gets no binding, so its record may lack an interface without failing the
    // start.
    if (sb.Metadata->runtime_handler() == "runc") continue;
    auto resources = sandboxManager->CollectResourceByID(id);
    if (!resources) {
      return errord::Unexpected(
          errord::Errorf("collect network resource for sandbox %s: %w", id, resources.error()));
    }
    auto it = resources->Resources.find("interface");
    if (it == resources->Resources.end()) {
      return errord::Unexpected(errord::Errorf("sandbox %s has no network resource", id));
    }
    auto net = networkmanager::NewNetResource(it->second);
    if (!net) {
      return errord::Unexpected(
          errord::Errorf("decode network resource for sandbox %s: %w", id, net.error()));
    }
    // The host side name is needed as well as the address, because the binding below carries both.
    if (!net->Interface || net->Interface->Name.empty()) {
      return errord::Unexpected(errord::Errorf("sandbox %s network endpoint is missing", id));
    }
    networkacl::Binding b;
    b.SandboxID = id;
    b.IP = net->Ip;
    b.HostVeth = net->Interface->Name;
    bindings[id] = b;
  }
  return bindings;
}

// --- serving ---

errord::Error sandboxService::RegisterServer(grpc::ServerBuilder& builder,
                                             api::BindingOptions options) {
  // The returned object is kept in a member so that it lives as long as the service; null means
  // the registration failed.
  grpcService_ = api::RegisterSandboxServiceServer(builder, this, std::move(options));
  if (!grpcService_) return errord::Error::New("register sandbox service failed");
  return {};
}

// Recovery has to succeed before the registry starts. Until then Healthy answers false, because
// recoveryReady is set only after the retry loop.
errord::Error sandboxService::Run() {
  logging::Infof("sandbox service run at %s", config.RootDir);
  for (;;) {
    auto err = imageMod->ReconcileRecoveredDaemons();
    if (!err) break;
    logging::WithError(err).Warnf("brisvelfs recovery is incomplete; retrying");
    {
      std::unique_lock lock(startMu_);
      // A shutdown ends the retries: the registry it stops would end the loop below at once.
      if (startCv_.wait_for(lock, options_.reconcileRetryInterval,
                            [this] { return shuttingDown_; })) {
        return {};
      }
    }
  }
  recoveryReady.store(true);
  sandboxManager->Start();
  return {};
}

// Both flags are needed: recoveryReady is set once by Run, while ready follows the latest value
// from the health channel and can turn false again. Modules that were not configured are left out
// of the answer.
bool sandboxService::Healthy() const {
  if (!recoveryReady.load() || !ready.load()) return false;
  if (resourceMod && !resourceMod->Healthy()) return false;
  if (imageMod && !imageMod->Healthy()) return false;
  if (volumeMgr && !volumeMgr->Healthy()) return false;
  return true;
}

// Deletes the sandboxes while everything a deletion uses still runs, and only then stops the
// modules. Failures are logged and the sequence goes on, so one stuck resource does not keep the
// others from being stopped.
void sandboxService::Shutdown() {
  logging::Infof("sandbox service shutting down: cleaning up sandboxes");
  {
    // New Starts are refused from here on; those already admitted finish first, so the listing
    // below sees every sandbox they made.
    std::unique_lock lock(startMu_);
    shuttingDown_ = true;
    // Wakes Run if it is waiting between recovery attempts. The wait below gives up the lock while
    // it sleeps, which lets running Starts return their tickets.
    startCv_.notify_all();
    startCv_.wait(lock, [this] { return startsInFlight_ == 0; });
  }
  for (const auto& sb : sandboxManager->List()) {
    if (!sb.Metadata) continue;
    // A copy, because deleting the sandbox removes the registry entry while the identifier is
    // still needed for the warning.
    const std::string id = sb.Metadata->id();
    // The background context sets no deadline, so the loop moves on only when this deletion has
    // ended.
    if (auto err = deleteSandbox(util::Background(), id)) {
      logging::Warnf("shutdown: failed to delete sandbox %s: %v", id, err);
    }
  }
  // Follows the deletions, since each of them releases its filesystem references through this
  // manager.
  fsMgr->Shutdown();
  // Each deletion waits up to two seconds for the registry to record the exit. Stopping the
  // registry before the loop would take away what those waits depend on.
  sandboxManager->Stop();
  if (cgroupMgr) {
    if (auto err = cgroupMgr->ShutDown()) {
      logging::Warnf("shutdown: failed to stop cgroup manager: %v", err);
    }
  }
  // Closed before the interface pool it was built on, as in rollbackInit.
  if (aclMgr) {
    if (auto err = aclMgr->Close()) {
      logging::Warnf("shutdown: failed to stop network ACL manager: %v", err);
    }
  }
  if (interfaceMgr) {
    if (auto err = interfaceMgr->ShutDown()) {
      logging::Warnf("shutdown: failed to stop interface manager: %v", err);
    }
  }
  if (imageMod) imageMod->Stop();
  // The module holds a pointer to the registry that does not own it, so it must be stopped before
  // the service and its registry are destroyed.
  if (resourceMod) resourceMod->Stop();
  // The filestore goes last, when the sandboxes have been through deletion and the other modules
  // have been told to stop.
  if (volumeMgr) {
    if (auto err = volumeMgr->Stop()) logging::Warnf("shutdown: failed to unmount filestore: %v", err);
  }
  logging::Infof("sandbox service shutdown complete");
}

}  // namespace corvalod::server
