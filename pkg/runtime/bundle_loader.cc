#include "pkg/runtime/bundle_loader.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <utility>

#include "config/config.h"
#include "internal/util/fileutil.h"
#include "internal/util/json.h"
#include "pkg/runtime/default_seccomp.h"
#include "pkg/runtime/rootfs_mount_targets.h"

namespace corvalod::runtime {
namespace {

using errord::Error;

// Directories of the placeholder root filesystem that stands in for an EROFS image, in creation
// order.
constexpr const char* kPlaceholderRootfsDirs[] = {"dev", "etc",    "home",          "proc", "run",
                                                  "sys", "sys/fs", "sys/fs/cgroup", "tmp",  "var"};

std::string IgnoreResourceFieldAnnotation() {
  return std::string(config::kAnnotationPrefix) + "/ignore-resource-field";
}

// Points the first "network" namespace at `path`, or joins one when the spec has none.
void SetNetworkNamespace(Linux& linux, const std::string& path) {
  for (auto& ns : linux.namespaces) {
    if (ns.type == "network") {
      ns.path = path;
      return;
    }
  }
  linux.namespaces.push_back(LinuxNamespace{.type = "network", .path = path});
}

void SetSpecResource(Linux& linux, const std::optional<v1::LinuxSandboxResources>& resources) {
  if (!linux.resources) linux.resources = LinuxResources{};
  LinuxResources& r = *linux.resources;
  // These three are written as empty objects even when nothing below fills them.
  if (!r.memory) r.memory = LinuxMemory{};
  if (!r.cpu) r.cpu = LinuxCPU{};
  if (!r.network) r.network = LinuxNetwork{};
  if (!resources) return;
  const auto& in = *resources;
  if (in.cpu_shares() != 0) r.cpu->shares = in.cpu_shares();
  if (in.cpu_quota() > 0) r.cpu->quota = in.cpu_quota();
  if (in.cpu_period() != 0) r.cpu->period = in.cpu_period();
  if (!in.cpuset_cpus().empty()) r.cpu->cpus = in.cpuset_cpus();
  if (in.memory_swap_limit_in_bytes() > 0) r.memory->swap = in.memory_swap_limit_in_bytes();
  if (in.memory_limit_in_bytes() > 0) r.memory->limit = in.memory_limit_in_bytes();
  for (const auto& h : in.hugepage_limits()) {
    r.hugepageLimits.push_back(LinuxHugepageLimit{.pageSize = h.page_size(), .limit = h.limit()});
  }
  for (const auto& [k, v] : in.unified()) r.unified[k] = v;
}

errord::Result<std::string> AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return util::CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof(buf)) == nullptr) return errord::Unexpected(Error::FromErrno(errno));
  return util::CleanPath(std::string(buf) + "/" + path);
}

// For a root filesystem that is an EROFS image file, gVisor mounts the image itself from the
// annotations and needs only a skeleton directory as the bundle's root.
Error ApplyGVisorRootfsImageAnnotations(Spec& spec, const std::string& bundleDir,
                                        const std::string& overlayDir,
                                        const std::string& overlaySize) {
  if (!spec.root || spec.root->path.empty()) return {};
  const std::string image = spec.root->path;
  struct stat st {};
  if (stat(image.c_str(), &st) != 0) {
    return errord::Errorf("stat rootfs %q: %w", image,
                          errord::Errorf("stat %s: %w", image, Error::FromErrno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return {};
  auto abs = AbsolutePath(image);
  if (!abs) return errord::Errorf("resolve rootfs image %q: %w", image, abs.error());

  const std::string placeholder = bundleDir + "/rootfs";
  for (const char* dir : kPlaceholderRootfsDirs) {
    if (auto err = util::Os().MkdirAll(placeholder + "/" + dir, 0755)) {
      return errord::Errorf("create placeholder rootfs dir %q: %w", dir, err);
    }
  }
  if (auto err = CreateRootfsMountTargets(placeholder, spec.mounts)) return err;

  spec.annotations[kGVisorRootfsSourceAnnotation] = *abs;
  spec.annotations[kGVisorRootfsTypeAnnotation] = "erofs";
  if (!spec.root->readonly) {
    if (overlayDir.empty())
      return Error::New("gVisor writable rootfs image requires a filestore directory");
    spec.annotations[kGVisorRootfsOverlayAnnotation] = "dir=" + overlayDir;
    if (!overlaySize.empty())
      spec.annotations[kGVisorRootfsOptionsAnnotation] = "size=" + overlaySize;
  }
  spec.root->path = "rootfs";
  return {};
}

}  // namespace

Spec DefaultBaseSpec() {
  Spec s;
  s.ociVersion = "1.0.0";
  Process p;
  p.user = User{.uid = 0, .gid = 0};
  p.args = {"node", "index.js"};
  p.env = {
      "PATH=/var/lang/bin:/usr/local/bin:/usr/bin/:/bin:/opt/bin",
      "LD_LIBRARY_PATH=/var/lang/lib:/lib64:/usr/lib64:/var/runtime:/var/runtime/lib:/var/task:/"
      "var/task/lib:/opt/lib",
      "LANG=en_US.UTF-8",
      "TERM=xterm",
  };
  p.cwd = "/var/task";
  // What container engines grant by default, less CAP_NET_RAW: sandboxes share a bridge, and a
  // raw or packet socket could forge another sandbox's source address (the sandbox's network
  // namespace lets every group open ICMP echo sockets, so ping needs no capability). The
  // inheritable set stays empty, as engines keep it since CVE-2022-29162: a program with file
  // capabilities gains none through it.
  const std::vector<std::string> caps = {
      "CAP_AUDIT_WRITE", "CAP_CHOWN",  "CAP_DAC_OVERRIDE", "CAP_FOWNER",
      "CAP_FSETID",      "CAP_KILL",   "CAP_MKNOD",        "CAP_NET_BIND_SERVICE",
      "CAP_SETFCAP",     "CAP_SETGID", "CAP_SETPCAP",      "CAP_SETUID",
      "CAP_SYS_CHROOT"};
  p.capabilities = LinuxCapabilities{.bounding = caps, .effective = caps, .permitted = caps};
  p.rlimits = {POSIXRlimit{.type = "RLIMIT_NOFILE", .hard = 1024, .soft = 1024}};
  s.process = std::move(p);
  s.root = Root{.path = "rootfs", .readonly = true};
  s.hostname = std::string(kDefaultSandboxHostname);
  s.mounts = {
      Mount{.destination = "/proc", .type = "proc", .source = "proc"},
      Mount{.destination = "/dev", .type = "tmpfs", .source = "tmpfs"},
      Mount{.destination = "/sys",
            .type = "sysfs",
            .source = "sysfs",
            .options = {"nosuid", "noexec", "nodev", "ro"}},
      // What a program expects of a Linux container below /dev and /sys: the POSIX shared memory
      // and semaphores of the C library, POSIX message queues, and a read-only view of the
      // sandbox's own cgroup, where runtimes and libraries read their memory and CPU limits.
      // Pages in /dev/shm are charged to the memory cgroup of whoever writes them, the sandbox.
      Mount{.destination = "/dev/shm",
            .type = "tmpfs",
            .source = "shm",
            .options = {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}},
      Mount{.destination = "/dev/mqueue",
            .type = "mqueue",
            .source = "mqueue",
            .options = {"nosuid", "noexec", "nodev"}},
      Mount{.destination = "/sys/fs/cgroup",
            .type = "cgroup",
            .source = "cgroup",
            .options = {"nosuid", "noexec", "nodev", "relatime", "ro"}},
  };
  Linux l;
  // The cgroup namespace roots the view of /sys/fs/cgroup (and /proc/self/cgroup) at the
  // sandbox's own cgroup: on the unified hierarchy the cgroup mount would otherwise show the
  // whole tree, every other sandbox's cgroup and the daemon's included.
  for (const char* ns : {"pid", "network", "ipc", "uts", "mount", "cgroup"})
    l.namespaces.push_back(LinuxNamespace{.type = ns});
  // The workload is uid 0 of the host under runc (no user namespace) and /proc is mounted
  // read-write: without these, it could write the host kernel's settings (/proc/sys,
  // /proc/sysrq-trigger) and read its memory (/proc/kcore). The lists OCI runtimes put in their
  // default configuration; runtimes with a kernel of their own apply or ignore them.
  l.maskedPaths = {"/proc/acpi",        "/proc/asound",     "/proc/kcore",
                   "/proc/keys",        "/proc/latency_stats", "/proc/timer_list",
                   "/proc/timer_stats", "/proc/sched_debug", "/proc/scsi",
                   "/sys/firmware",     "/sys/devices/virtual/powercap"};
  l.readonlyPaths = {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"};
  // For the same reason, what the kernel does not namespace (keyrings, new namespaces, io_uring,
  // vsock, module and mount calls) is closed by an allow-list of system calls.
  l.seccomp = DefaultSeccomp();
  s.linux = std::move(l);
  return s;
}

std::vector<std::string> CombineEnvs(const std::vector<std::string>& envs,
                                     const std::vector<v1::KeyValue>& overrides) {
  std::map<std::string, std::string> merged;
  for (const auto& e : envs) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    merged[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const auto& kv : overrides) merged[kv.key()] = kv.value();
  std::vector<std::string> out;
  out.reserve(merged.size());
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

errord::Result<Spec> LoadSpec(const std::string& path) {
  auto data = util::ReadFile(path);
  if (!data) return errord::Unexpected(data.error());
  auto spec = UnmarshalSpec(*data);
  if (!spec)
    return errord::Unexpected(errord::Errorf("decode OCI spec %s: %w", path, spec.error()));
  return spec;
}

errord::Result<std::shared_ptr<BundleLoader>> NewBundleLoader(const std::string& baseFile,
                                                              const std::string& bundleDir) {
  Spec base = DefaultBaseSpec();
  if (!baseFile.empty()) {
    auto loaded = LoadSpec(baseFile);
    if (loaded) {
      base = std::move(*loaded);
    } else {
      spdlog::warn(
          errord::Sprintf("load base spec failed, use default spec. err: %v", loaded.error()));
    }
  }
  if (auto err = util::MkdirPrivate(bundleDir)) return errord::Unexpected(err);
  return std::make_shared<BundleLoader>(std::move(base), bundleDir);
}

BundleLoader::BundleLoader(Spec baseSpec, std::string bundleParentDir)
    : baseSpec_(std::move(baseSpec)), bundleParentDir_(std::move(bundleParentDir)) {}

SandboxDefaults BundleLoader::SandboxDefaults() const {
  runtime::SandboxDefaults d;
  d.Hostname =
      baseSpec_.hostname.empty() ? std::string(kDefaultSandboxHostname) : baseSpec_.hostname;
  for (const auto& m : baseSpec_.mounts) d.MountDestinations.push_back(m.destination);
  return d;
}

errord::Result<GeneratedBundle> BundleLoader::GenerateOci(const OciLoadOptions& options) const {
  const StartConfig& config = options.Config;
  Spec spec = baseSpec_;  // a value copy: nothing of the base is shared or changed

  if (!config.Hostname.empty()) spec.hostname = config.Hostname;

  const bool accepted =
      !options.OverrideBundleDir.empty() ||
      (!options.SandboxID.empty() && (config.DisableCgroup || !options.CgroupPath.empty()));
  if (!accepted) {
    spdlog::debug(errord::Sprintf("invalid options, cg: %v", options.CgroupPath));
    return errord::Unexpected(Error(errord::ErrInvalidArgument));
  }

  if (!spec.linux) spec.linux = Linux{};
  Linux& linux = *spec.linux;
  linux.cgroupsPath = options.CgroupPath;
  if (!options.NetworkNameSpace.empty()) SetNetworkNamespace(linux, options.NetworkNameSpace);

  if (!spec.process) spec.process = Process{};
  Process& process = *spec.process;
  if (!config.Cwd.empty()) process.cwd = config.Cwd;
  if (!config.Command.empty()) process.args = config.Command;
  if (!config.Envs.empty()) process.env = CombineEnvs(process.env, config.Envs);

  for (const auto& m : config.Mounts) {
    Mount out{.destination = m.target(), .type = m.type()};
    if (m.source_case() == v1::Mount::kHostPath) out.source = m.host_path();
    out.options.assign(m.options().begin(), m.options().end());
    spec.mounts.push_back(std::move(out));
  }

  if (!spec.root) spec.root = Root{};
  spec.root->path = config.Rootfs;
  spec.root->readonly = config.RootfsReadonly && config.WritableLayerLimitBytes == 0;

  for (const auto& [k, v] : config.Annotations) spec.annotations[k] = v;

  auto bundleDir = util::JoinWithinRoot(bundleParentDir_, options.SandboxID);
  if (!bundleDir)
    return errord::Unexpected(errord::Errorf("resolve sandbox bundle: %w", bundleDir.error()));

  if (config.DisableCgroup) {
    linux.cgroupsPath.clear();
    linux.resources.reset();
  } else {
    SetSpecResource(linux, config.Resources);
  }

  if (spec.annotations.contains(IgnoreResourceFieldAnnotation())) {
    spdlog::debug(errord::Sprintf("ignore resource field for %v", options.SandboxID));
    linux.resources.reset();
  }

  if (!options.OverrideRootPath.empty()) spec.root->path = options.OverrideRootPath;

  if (options.UseGVisorRootfsImageAnnotations && options.OverrideRootPath.empty()) {
    if (auto err = ApplyGVisorRootfsImageAnnotations(spec, *bundleDir, options.RootfsOverlayDir,
                                                     options.RootfsOverlaySize)) {
      return errord::Unexpected(err);
    }
  }

  if (config.SpecUpdates) {
    const auto& updates = *config.SpecUpdates;
    if (!updates.Envs.empty()) process.env = CombineEnvs(process.env, updates.Envs);
    if (!updates.Prestart.empty()) {
      if (!spec.hooks) spec.hooks = Hooks{};
      spec.hooks->prestart.insert(spec.hooks->prestart.end(), updates.Prestart.begin(),
                                  updates.Prestart.end());
    }
    for (const auto& [k, v] : updates.Annotations) spec.annotations[k] = v;
  }

  const std::string path = *bundleDir + "/" + kSpecFileName;
  if (auto err = util::MkdirPrivate(*bundleDir)) return errord::Unexpected(err);

  if (options.CallerWritesSpec) {
    return GeneratedBundle{.BundleDir = std::move(*bundleDir), .Spec = std::move(spec)};
  }
  auto data = util::UnescapedMarshal(SpecToJson(spec));
  if (!data) return errord::Unexpected(data.error());
  spdlog::debug(errord::Sprintf("write spec to %v, content: %v", path, *data));
  // Replaced, not rewritten in place, so a crash never leaves a half-written specification.
  if (auto err = util::AtomicWriteFile(path, *data, 0644)) return errord::Unexpected(err);

  return GeneratedBundle{.BundleDir = std::move(*bundleDir), .Spec = std::move(spec)};
}

}  // namespace corvalod::runtime
