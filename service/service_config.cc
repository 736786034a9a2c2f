// The first stage of the construction: the configuration in the service's own copy, and the
// guards of the persisted state (a change of host, lease records of an older form).

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/metrics/metrics.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/path.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "service/runtimecatalog/runtime_catalog.h"
#include "service/service.h"
#include "service/service_builders.h"

namespace corvalod::server {
namespace {

constexpr char kPodHostFile[] = ".pod_host";
constexpr char kStateLockFile[] = ".corvalod.lock";

errord::Error MkdirAll(const std::string& path, mode_t mode) {
  return util::Os().MkdirAll(path, mode);
}

errord::Result<std::string> KernelHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) {
    return errord::Unexpected(errord::Error::FromErrno(errno));
  }
  return std::string(buf);
}

// A directory the service wipes or fills must be an absolute path below "/": an empty or
// relative value would resolve against the working directory and "/" would take the host with it.
errord::Error checkStateDirectory(std::string_view setting, const std::string& value) {
  if (value.empty()) return errord::Errorf("%s must be set to an absolute path", setting);
  if (value[0] != '/') return errord::Errorf("%s must be an absolute path, got %q", setting, value);
  if (util::CleanPath(value) == "/") {
    return errord::Errorf("%s must not be the root directory, got %q", setting, value);
  }
  return {};
}

errord::Error checkStateDirectories(const config::Config& cfg) {
  if (auto err = checkStateDirectory("rootDir", cfg.RootDir)) return err;
  if (auto err = checkStateDirectory("storeDir", cfg.StoreDir)) return err;
  const std::string& imageRoot = cfg.PluginConfig.ImageManagerConfig.ImageManagerRoot;
  if (imageRoot.empty()) return {};
  return checkStateDirectory("plugin.image.root", imageRoot);
}

// The sandbox root, the recycle directory and every bundle directory admit no other host user
// (rootDir itself was narrowed when it was locked). Folders an earlier build made 0755 are
// narrowed here, before any runtime adopts a sandbox again or a request is served. A bundle that
// cannot be narrowed is only reported: the sandbox root above it closes the path already.
errord::Error makeSandboxFoldersPrivate(const config::Config& cfg) {
  const std::string sandboxRoot = sandboxRootOf(cfg.RootDir);
  if (auto err = util::MkdirPrivate(sandboxRoot)) {
    return errord::Errorf("create sandbox root: %w", err);
  }
  if (auto err = util::MkdirPrivate(util::Join(cfg.RootDir, "_recycle"))) {
    return errord::Errorf("create recycle directory: %w", err);
  }
  if (auto err = util::RestrictSubdirs(sandboxRoot)) {
    logging::Warnf("narrow the modes of sandbox bundles: %v", err);
  }
  return {};
}

// Why a lease record is not in the current form ({"items": [text, ...]}), or empty when it is.
std::string leaseRecordFormError(const std::string& raw) {
  auto doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "invalid JSON";
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return errord::Sprintf("cannot unmarshal %s into a record with items", doc.type_name());
  }
  for (const auto& [key, value] : doc.items()) {
    if (util::ToLower(key) != "items" || value.is_null()) continue;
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

// Normalises the settings that have more than one spelling, so that every component sees one.
errord::Error normalizeSettings(config::Config& cfg,
                                const networkmanager::NatBackendRegistry& natBackends) {
  auto& runtimeCfg = cfg.PluginConfig.RuntimeConfig;
  auto platform = config::NormalizeRunscPlatform(runtimeCfg.Runsc.Platform);
  if (!platform) return errord::Errorf("runtime configuration: %w", platform.error());
  runtimeCfg.Runsc.Platform = *platform;

  auto& resourceCfg = cfg.PluginConfig.ResourceConfig;
  auto cpuMode = config::NormalizeCPULimitMode(resourceCfg.CPULimitMode);
  if (!cpuMode) return errord::Errorf("resource configuration: %w", cpuMode.error());
  resourceCfg.CPULimitMode = *cpuMode;
  for (const auto& [key, value] : {std::pair<const char*, int64_t>{"start_concurrency",
                                                                   resourceCfg.StartConcurrency},
                                   {"start_queue_limit", resourceCfg.StartQueueLimit}}) {
    if (value < 0) {
      return errord::Errorf("resource configuration: %s must not be negative, got %d", key, value);
    }
  }

  auto& netCfg = cfg.PluginConfig.NetworkConfig;
  auto backendName = resolveNATBackend(netCfg.NatBackend, natBackends);
  if (!backendName) return errord::Errorf("network configuration: %w", backendName.error());
  netCfg.NatBackend = *backendName;
  return {};
}

// A backend with settings of its own (the eBPF datapath's device, local forwarding) takes them
// before anything uses it.
errord::Error configureNATBackend(const config::NetworkConfig& netCfg,
                                  const networkmanager::NatBackendRegistry& natBackends) {
  auto backend = natBackends.Get(netCfg.NatBackend);
  if (!backend) return {};
  auto* configurable = runtime::As<networkmanager::ConfigurableNatBackend>(backend);
  if (configurable == nullptr) return {};
  networkmanager::BackendConfig bc;
  bc.Device = netCfg.BpfnatDevice;
  bc.EnableLocalDNAT = netCfg.EnableLocalDNAT;
  if (auto err = configurable->Configure(bc)) {
    return errord::Errorf("configure NAT backend %s: %w", netCfg.NatBackend, err);
  }
  return {};
}

}  // namespace

std::string sandboxRootOf(const std::string& rootDir) { return util::Join(rootDir, "containers"); }

int64_t sandboxLimit(int64_t maxInstanceNum) {
  if (maxInstanceNum < 1 || maxInstanceNum > config::DefaultMaxSandboxNum) {
    return config::DefaultMaxSandboxNum;
  }
  return maxInstanceNum;
}

errord::Error validateRuntimeFilestore(const config::RuntimeConfig& runtimeConfig) {
  const auto& binaries = runtimeConfig.RuntimeBinary;
  bool needsFilestore = false;
  for (const auto& traits : knownRuntimes()) {
    if (traits.NeedsFilestore && binaries.contains(std::string(traits.Name))) needsFilestore = true;
  }
  if (needsFilestore && util::TrimASCIISpace(runtimeConfig.FilestoreDir).empty()) {
    return errord::Error::New("runsc, runc, and firecracker require plugin.runtime.filestore_dir");
  }
  if (auto err = config::ValidateFilestoreOvercommitRatio(runtimeConfig.FilestoreOvercommitRatio)) {
    return errord::Errorf("plugin.runtime: %w", err);
  }
  return {};
}

errord::Error resetStateIfPodChanged(const std::string& storeDir, const std::string& rootDir,
                                     const std::string& imageManagerRoot,
                                     const std::string& hostname, util::GarbageBin* garbage) {
  const std::string marker = util::Join(storeDir, kPodHostFile);
  auto content = util::ReadFile(marker);
  if (content && *content == hostname) return {};
  // Only a missing marker means a new pod. A marker that exists but cannot be read says nothing
  // about the pod, and wiping on it would destroy the state of sandboxes that still run.
  if (!content && !errord::IsErrno(content.error(), ENOENT)) {
    return errord::Errorf("read pod identity marker: %w", content.error());
  }
  logging::Infof("pod identity changed (hostname=%q): wiping persisted state in %s, %s, %s",
                 hostname, storeDir, rootDir, imageManagerRoot);
  // The store is small and removed here. The sandbox root holds what the old pod's sandboxes
  // wrote (and the image root what they pulled): both are moved aside into the bin, as a wipe in
  // place would hold the start-up for as long as `rm -rf` of them takes. Where the bin cannot take
  // one (no bin folder on its file system, a mount in it) it is removed in place.
  if (auto err = util::RemoveAllOneFilesystem(storeDir)) {
    return errord::Errorf("remove storeDir %s: %w", storeDir, err);
  }
  const std::string sandboxRoot = sandboxRootOf(rootDir);
  if (auto err = util::DiscardTree(garbage, sandboxRoot)) {
    return errord::Errorf("remove %s: %w", sandboxRoot, err);
  }
  if (!imageManagerRoot.empty()) {
    if (auto err = util::DiscardTree(garbage, imageManagerRoot)) {
      return errord::Errorf("remove imageManagerRoot %s: %w", imageManagerRoot, err);
    }
  }
  if (auto err = MkdirAll(storeDir, 0755)) {
    return errord::Errorf("recreate storeDir %s: %w", storeDir, err);
  }
  return util::AtomicWriteFile(marker, hostname, 0644);
}

errord::Error resetMetadataIfResourceStateIncompatible(const std::string& storePath) {
  struct stat st;
  if (::stat(storePath.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return errord::Errorf("stat metadata db %s: %w", storePath, errord::Error::FromErrno(errno));
  }
  auto db = store::NewStoreImp(storePath);
  for (const std::string key : {"cgroup", "bridgeIp"}) {
    auto raw = db->LoadRaw(key);
    if (!raw) {
      if (errord::Is(raw.error(), errord::ErrNotFound)) continue;
      return errord::Errorf("load raw metadata bucket %s: %w", key, raw.error());
    }
    std::string why = leaseRecordFormError(*raw);
    if (why.empty()) continue;
    logging::Warnf("metadata db %s has incompatible %s bucket (%v); removing stale db", storePath,
                   key, why);
    if (::unlink(storePath.c_str()) != 0 && errno != ENOENT) {
      return errord::Errorf("remove incompatible metadata db %s: %w", storePath,
                            errord::Error::FromErrno(errno));
    }
    return {};
  }
  return {};
}

std::string metadataStorePath(const config::Config& cfg) {
  return util::Join(cfg.StoreDir, "metadata.db");
}

errord::Result<config::Config> loadServiceConfig(
    const std::string& root, const std::string& configPath,
    const networkmanager::NatBackendRegistry& natBackends) {
  // The configuration directory exists even when the file is missing, for the operator to fill.
  // An empty root is the working directory, which exists.
  struct stat st;
  if (!root.empty() && ::stat(root.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto err = MkdirAll(root, 0755)) return errord::Unexpected(err);
  }
  // LoadFile starts from the preset overcommit ratio.
  auto cfg = config::LoadFile(configPath);
  if (!cfg) return errord::Unexpected(cfg.error());
  if (auto err = validateRuntimeFilestore(cfg->PluginConfig.RuntimeConfig)) {
    return errord::Unexpected(err);
  }
  if (auto err = config::ValidateGarbageConfig(cfg->PluginConfig.GarbageConfig)) {
    return errord::Unexpected(err);
  }
  if (auto err = normalizeSettings(*cfg, natBackends)) return errord::Unexpected(err);
  if (auto err = configureNATBackend(cfg->PluginConfig.NetworkConfig, natBackends)) {
    return errord::Unexpected(err);
  }
  return cfg;
}

errord::Result<util::UniqueFd> lockDaemonState(const config::Config& cfg) {
  if (auto err = checkStateDirectories(cfg)) return errord::Unexpected(err);
  const std::string path = util::Join(cfg.RootDir, kStateLockFile);
  // Made private (or narrowed) before anything else is done in it; see makeSandboxFoldersPrivate.
  if (auto err = util::MkdirPrivate(cfg.RootDir, util::PrivateDirLink::kFollow)) {
    return errord::Unexpected(errord::Errorf("lock daemon state %s: %w", path, err));
  }
  // Close-on-exec: a child that kept the descriptor would keep the lock after the daemon's end.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    return errord::Unexpected(
        errord::Errorf("lock daemon state %s: %w", path, errord::Error::FromErrno(errno)));
  }
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return errord::Unexpected(errord::Errorf("another daemon holds the state lock %s", path));
    }
    return errord::Unexpected(
        errord::Errorf("lock daemon state %s: %w", path, errord::Error::FromErrno(errno)));
  }
  return fd;
}

errord::Result<std::shared_ptr<util::GarbageBin>> openGarbageBin(const config::Config& cfg) {
  const config::GarbageConfig& settings = cfg.PluginConfig.GarbageConfig;
  // The settings were checked with the configuration: none is negative.
  auto bin = util::GarbageBin::Open(
      {.dirs = {util::Join(cfg.RootDir, kGarbageFolder)},
       .onError = [](const errord::Error& err) { logging::Warnf("garbage bin: %v", err); },
       .workers = static_cast<size_t>(settings.Workers),
       .maxEntries = static_cast<size_t>(settings.MaxEntries),
       .minFreePercent = settings.MinFreePercent ? static_cast<unsigned>(*settings.MinFreePercent)
                                                 : util::GarbageBin::kDefaultMinFreePercent,
       .onBacklog = [](size_t backlog) {
         metrics::RecordGcQueueLength(metrics::kGcTypeGarbage, static_cast<double>(backlog));
       },
       .onRemoved = [](uint64_t removed, bool pushedBack) {
         metrics::RecordGarbageRemoved(
             pushedBack ? metrics::kGarbageRoadPushedBack : metrics::kGarbageRoadBackground, removed);
       }});
  if (!bin) return errord::Unexpected(errord::Errorf("open garbage bin: %w", bin.error()));
  return bin;
}

errord::Error guardPersistedState(const config::Config& cfg,
                                  const std::function<errord::Result<std::string>()>& hostname,
                                  util::GarbageBin* garbage) {
  if (auto err = checkStateDirectories(cfg)) return err;
  // A new pod must not inherit the leases and mounts of the pod that ran here before.
  auto host = hostname ? hostname() : KernelHostname();
  errord::Error err = host ? resetStateIfPodChanged(cfg.StoreDir, cfg.RootDir,
                                                    cfg.PluginConfig.ImageManagerConfig.ImageManagerRoot,
                                                    *host, garbage)
                           : errord::Errorf("get hostname: %w", host.error());
  if (err) return errord::Errorf("reset state on pod change: %w", err);
  // Lease records of an older form would be misread by the pools: start with an empty store.
  if (auto err = resetMetadataIfResourceStateIncompatible(metadataStorePath(cfg))) {
    return errord::Errorf("reset incompatible metadata: %w", err);
  }
  return makeSandboxFoldersPrivate(cfg);
}

}  // namespace corvalod::server
