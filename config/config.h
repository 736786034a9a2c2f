// The daemon's configuration record and the small checks that several components apply to it.
//
// The record mirrors the TOML file one to one: each table is a struct, each key a field named as
// the rest of the daemon refers to it. Decoding only fills fields; defaults other than the
// overcommit ratio belong to the component that reads a key, so an absent key leaves its zero
// value. Keys the schema does not know are ignored; a value of the wrong TOML type fails the
// decode with an error that names the key.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::config {

// Prefix of every annotation key the daemon owns ("sandbox.corvalod.io/resource-cgroup", ...).
inline constexpr std::string_view kAnnotationPrefix = "sandbox.corvalod.io";
// kAnnotationPrefix + "/" + name.
std::string AnnotationKey(std::string_view name);

// Default and upper bound of the sandbox limit.
inline constexpr int64_t DefaultMaxSandboxNum = 1000;
// The CPU period used in "quota" mode.
inline constexpr int64_t DefaultCPUPeriodMicros = 100000;
// A housekeeping pass at least this long makes the daemon not ready.
inline constexpr std::chrono::seconds HouseKeepingMaxCostTime{5};

inline constexpr uint32_t DefaultFirecrackerVCPUs = 1;
inline constexpr uint32_t DefaultFirecrackerMemoryMiB = 512;
inline constexpr uint64_t DefaultFirecrackerOverlayBytes = 10ULL * 1024 * 1024 * 1024;  // 10 GiB

// [plugin.network]
struct NetworkConfig {
  std::string IPRange;                          // ip_range
  std::string NatBackend;                       // nat_backend
  bool EnableLocalDNAT = false;                 // enable_local_dnat
  std::string BpfnatDevice;                     // bpfnat_device
  bool EnableNetworkACL = false;                // enable_network_acl
  int64_t DNSProxyConcurrencyLimit = 0;         // dns_proxy_concurrency_limit
  int64_t DNSProxyPerSandboxConcurrencyLimit = 0;  // dns_proxy_per_sandbox_concurrency_limit
};

// [plugin.runtime.runsc]
struct RunscConfig {
  std::string Platform;          // platform
  std::string StdioRelayBinary;  // stdio_relay_binary
};

// [plugin.runtime.kata]
struct KataConfig {
  std::string ConfigPath;    // config_path
  std::string KVMDevice;     // kvm_device
  std::string DANConfigDir;  // dan_config_dir
  std::string LoggerBinary;  // logger_binary
};

// [plugin.runtime.runc]
struct RuncConfig {
  std::string StateRoot;   // state_root
  std::string ShimBinary;  // shim_binary
  std::string KVMDevice;   // kvm_device
  // The size of a sandbox's /dev/shm; 0 keeps the base specification's (64 MiB in the built-in
  // base).
  uint64_t ShmSizeBytes = 0;  // shm_size_bytes
};

// [plugin.runtime.firecracker]
struct FirecrackerConfig {
  std::string WritableIOEngine;        // writable_io_engine
  std::string WritableCacheType;       // writable_cache_type
  std::string KernelImagePath;         // kernel_image_path
  std::string InitrdPath;              // initrd_path
  std::string KernelArgs;              // kernel_args
  std::string KVMDevice;               // kvm_device
  uint32_t DefaultVCPUCount = 0;       // default_vcpu_count
  uint32_t DefaultMemoryMiB = 0;       // default_memory_mib
  uint64_t DefaultOverlaySizeBytes = 0;  // default_overlay_size_bytes
  bool ShrinkBeforeCheckpoint = false;   // shrink_before_checkpoint
  std::string CheckpointMode;          // checkpoint_mode
  bool VirtioFSEnabled = false;        // virtiofs_enabled
  std::string VirtioFSDPath;           // virtiofsd_path
};

// [plugin.runtime]
struct RuntimeConfig {
  std::map<std::string, std::string> RuntimeBinary;  // runtime_binary: runtime name -> program
  std::string ResolvConfPath;                        // resolv_conf_path
  config::RunscConfig Runsc;                         // [plugin.runtime.runsc]
  config::KataConfig Kata;                           // [plugin.runtime.kata]
  config::RuncConfig Runc;                           // [plugin.runtime.runc]
  config::FirecrackerConfig Firecracker;             // [plugin.runtime.firecracker]
  std::map<std::string, std::string> BasicSpec;      // basic_spec: runtime name -> spec file
  std::string ImageLibDir;                           // image_lib_dir
  std::string FilestoreDir;                          // filestore_dir
  std::string FilestoreDirSize;                      // filestore_dir_size
  double FilestoreOvercommitRatio = 1.0;             // filestore_overcommit_ratio (1.0 when absent)
  bool FilestoreXFSEnabled = false;                  // filestore_xfs_enabled
  std::string LoopDeviceDir;                         // loop_device_dir
  std::string OverlayTmpfsSize;                      // overlay_tmpfs_size
};

// [plugin.resource]
struct ResourceConfig {
  int64_t MaxInstanceNum = 0;      // max_instance_num
  std::string CPULimitMode;        // cpu_limit_mode
  bool DisableCgroup = false;      // disable_cgroup
  std::string CgroupRootName;      // cgroup_root_name
  int64_t CgroupCacheSize = 0;     // cgroup_cache_size
  int64_t PidsMax = 0;             // pids_max
  int64_t InterfaceCacheSize = 0;  // interface_cache_size
  // Starts launching their runtime at once; the others wait for their turn. 0: from the
  // processors the daemon may use.
  int64_t StartConcurrency = 0;    // start_concurrency
  // Starts that may wait for their turn; a Start beyond them is refused as busy. 0: no cap.
  int64_t StartQueueLimit = 0;     // start_queue_limit
};

// [plugin.node_resource]
struct NodeResourceConfig {
  std::string Provider;  // provider
  std::string SockPath;  // sock_path
};

// [plugin.image]
struct ImageManagerConfig {
  std::string ImageManagerRoot;   // root
  std::string BrisvelFsBin;       // brisvel_fs_bin
  std::string OSSTemplate;        // oss_template
  std::string NydusTemplate;      // nydus_template
  std::string NydusSuffix;        // nydus_suffix
  std::string OSSAuthsPath;       // oss_auths_path
  std::string RegistryAuthsPath;  // registry_auths_path
  std::string CgroupMemoryLimit;  // cgroup_memory_limit
};

// [plugin.garbage]: the bin that removes the trees sandboxes filled behind the roads that discard
// them. Each value left out (0, or absent) takes the bin's own default.
struct GarbageConfig {
  int64_t Workers = 0;     // workers: trees removed at once (0: up to 4, at most one per CPU)
  int64_t MaxEntries = 0;  // max_entries: trees waiting at which a Discard removes its own in place (0: 16)
  // min_free_percent: the share of inodes and of space kept free on the bin's file system (absent:
  // 5; 0: none)
  std::optional<int64_t> MinFreePercent;
};

// [plugin]
struct PluginConfig {
  config::NetworkConfig NetworkConfig;            // [plugin.network]
  config::RuntimeConfig RuntimeConfig;            // [plugin.runtime]
  config::ResourceConfig ResourceConfig;          // [plugin.resource]
  config::NodeResourceConfig NodeResourceConfig;  // [plugin.node_resource]
  config::ImageManagerConfig ImageManagerConfig;  // [plugin.image]
  config::GarbageConfig GarbageConfig;            // [plugin.garbage]
};

// The whole file.
struct Config {
  config::PluginConfig PluginConfig;  // [plugin]
  std::string RootDir;                // rootDir
  std::string StoreDir;               // storeDir
};

// Decodes a TOML document. Keys are matched by their exact name first and, failing that, without
// regard to letter case.
[[nodiscard]] errord::Result<Config> Decode(std::string_view toml_text);
// Reads and decodes the file at `path`; every error names the file.
[[nodiscard]] errord::Result<Config> LoadFile(const std::string& path);

// Trimmed and lower-cased: "" -> "systrap", "systrap", "kvm"; anything else is an error.
[[nodiscard]] errord::Result<std::string> NormalizeRunscPlatform(std::string_view value);
// Trimmed and lower-cased: "" -> "quota", "quota", "shares"; anything else is an error.
[[nodiscard]] errord::Result<std::string> NormalizeCPULimitMode(std::string_view value);
// Success for a finite ratio of at least 1.0.
[[nodiscard]] errord::Error ValidateFilestoreOvercommitRatio(double value);
// Success for workers 0 to 64, max_entries 0 to 1000000 and min_free_percent 0 to 99.
[[nodiscard]] errord::Error ValidateGarbageConfig(const GarbageConfig& value);

// The rule for caller-chosen sandbox identifiers and for recognising sandbox directories:
// "sbox-" and at least one more byte, a single path component, no backslash, and no control
// character (U+0000-U+001F, U+007F-U+009F) when read as UTF-8.
bool IsValidSandboxID(std::string_view id);

// A sandbox identifier that has passed IsValidSandboxID. Only Parse makes one, so a layer that
// takes a SandboxID needs no check of its own. An identifier read back from disk (a directory
// name, a namespace path in a stored lease) becomes one through Parse where it is read, and is
// skipped or refused there when Parse gives nothing.
class SandboxID {
 public:
  // Nothing for an identifier IsValidSandboxID refuses.
  static std::optional<SandboxID> Parse(std::string_view id) {
    if (!IsValidSandboxID(id)) return std::nullopt;
    return SandboxID(std::string(id));
  }

  const std::string& str() const { return id_; }
  // Lets a checked identifier go wherever the string form is taken.
  operator const std::string&() const { return id_; }

  friend bool operator==(const SandboxID&, const SandboxID&) = default;
  friend auto operator<=>(const SandboxID&, const SandboxID&) = default;

 private:
  explicit SandboxID(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

// Runtime name -> the pooled resources ("cgroup", "interface") a sandbox of that runtime needs, in
// the order they are allocated.
const std::map<std::string, std::vector<std::string>, std::less<>>& RuntimeResources();
// The entry of RuntimeResources for `runtime`; empty for a runtime the table does not name.
const std::vector<std::string>& RuntimeResourcesOf(std::string_view runtime);

// The [plugin.resource] table in its default printed form: the values in field order, separated
// by spaces, in braces ("{1000 quota false  0 0 0}"), as the start-up debug line shows it.
std::string FormatResourceConfig(const ResourceConfig& rc);

}  // namespace corvalod::config
