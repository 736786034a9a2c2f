#include "pkg/runtime/firecracker/handler.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/runtime/firecracker/storage.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;

config::FirecrackerConfig applyFirecrackerDefaults(config::FirecrackerConfig c) {
  auto text = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  text(c.WritableIOEngine, "AsyncDirect");
  text(c.WritableCacheType, "Writeback");
  text(c.KernelImagePath, "/opt/firecracker/vmlinux");
  text(c.InitrdPath, "/opt/firecracker/initrd.img");
  text(c.KernelArgs, "console=ttyS0 reboot=k panic=1 pci=off init=/init random.trust_cpu=on");
  text(c.KVMDevice, "/dev/kvm");
  if (c.DefaultVCPUCount == 0) c.DefaultVCPUCount = config::DefaultFirecrackerVCPUs;
  if (c.DefaultMemoryMiB == 0) c.DefaultMemoryMiB = config::DefaultFirecrackerMemoryMiB;
  if (c.DefaultOverlaySizeBytes == 0) {
    c.DefaultOverlaySizeBytes = config::DefaultFirecrackerOverlayBytes;
  }
  text(c.CheckpointMode, "full");
  text(c.VirtioFSDPath, "/usr/local/bin/virtiofsd");
  return c;
}

Error validateFirecrackerWritablePolicy(const std::string& engine, const std::string& cache) {
  if (engine != "Sync" && engine != "Async" && engine != "SyncDirect" && engine != "AsyncDirect") {
    return Errorf(
        "unsupported firecracker writable_io_engine %q: want Sync, Async, SyncDirect, or "
        "AsyncDirect",
        engine);
  }
  if (cache != "Unsafe" && cache != "Writeback") {
    return Errorf("unsupported firecracker writable_cache_type %q: want Unsafe or Writeback", cache);
  }
  return {};
}

Error validateFirecrackerRegularFile(const std::string& path, const std::string& description,
                                     bool executable) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("%s %s: %w", description, path, Error::FromErrno(errno));
  }
  if (!S_ISREG(st.st_mode)) return Errorf("%s %s is not a regular file", description, path);
  if (executable && (st.st_mode & 0111) == 0) {
    return Errorf("%s %s is not executable", description, path);
  }
  return {};
}

Error validateFirecrackerKVM(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("Firecracker KVM device %s: %w", path, Error::FromErrno(errno));
  }
  if (!S_ISCHR(st.st_mode)) return Errorf("Firecracker KVM path %s is not a character device", path);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errorf("open Firecracker KVM device %s: %w", path, Error::FromErrno(errno));
  ::close(fd);
  return {};
}

namespace {

uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

errord::Result<firecrackerMachineSize> machineSize(
    const std::optional<v1::LinuxSandboxResources>& r, uint32_t default_vcpus,
    uint32_t default_mem) {
  uint64_t vcpus = default_vcpus;
  uint64_t mem = default_mem;
  if (r) {
    if (r->cpu_quota() > 0 && r->cpu_period() != 0) {
      vcpus = ceilDiv(uint64_t(r->cpu_quota()), r->cpu_period());
    } else if (r->cpu_shares() != 0) {
      vcpus = ceilDiv(r->cpu_shares(), 1024);
    }
    if (r->memory_limit_in_bytes() > 0) mem = ceilDiv(uint64_t(r->memory_limit_in_bytes()), 1 << 20);
  }
  if (vcpus < 1 || vcpus > firecrackerMaxVCPUs) {
    return errord::Unexpected(
        Errorf("Firecracker vCPU count %d is outside 1..%d", vcpus, firecrackerMaxVCPUs));
  }
  if (mem < firecrackerMinMemoryMiB) {
    return errord::Unexpected(Errorf("Firecracker requires at least %d MiB of memory, got %d MiB",
                                     firecrackerMinMemoryMiB, mem));
  }
  if (mem > std::numeric_limits<uint32_t>::max()) {
    return errord::Unexpected(Errorf("Firecracker memory size %d MiB exceeds the API limit", mem));
  }
  return firecrackerMachineSize{uint32_t(vcpus), uint32_t(mem)};
}

std::optional<v1::LinuxSandboxResources> firecrackerHostResources(
    const std::optional<v1::LinuxSandboxResources>& resources) {
  if (!resources) return std::nullopt;
  v1::LinuxSandboxResources out = *resources;
  auto add = [](int64_t v) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    return v > max - firecrackerVMMOverheadBytes ? max : v + firecrackerVMMOverheadBytes;
  };
  if (out.memory_limit_in_bytes() > 0) {
    out.set_memory_limit_in_bytes(add(out.memory_limit_in_bytes()));
    if (out.memory_swap_limit_in_bytes() > 0) {
      out.set_memory_swap_limit_in_bytes(add(out.memory_swap_limit_in_bytes()));
    }
  }
  return out;
}

errord::Result<util::UniqueFd> openFirecrackerOutput(const std::string& path) {
  if (path.empty()) {
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errord::Unexpected(Errorf("open /dev/null: %w", Error::FromErrno(errno)));
    return util::UniqueFd(fd);
  }
  std::error_code ec;
  const std::string parent = util::Dir(path);
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return errord::Unexpected(Errorf("mkdir %s: %w", parent, Error::FromErrno(ec.value())));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errord::Unexpected(Errorf("open %s: %w", path, Error::FromErrno(errno)));
  return util::UniqueFd(fd);
}

errord::Result<std::unique_ptr<Handler>> Handler::New(const std::string& binary,
                                                      std::shared_ptr<const OciLoader> loader,
                                                      const config::Config& cfg,
                                                      const std::string& runtime_root) {
  const auto& rc = cfg.PluginConfig.RuntimeConfig;
  const auto fc = applyFirecrackerDefaults(rc.Firecracker);
  if (auto err = validateFirecrackerWritablePolicy(fc.WritableIOEngine, fc.WritableCacheType)) {
    return errord::Unexpected(err);
  }
  std::string resolved = binary;
  char buf[PATH_MAX];
  if (::realpath(binary.c_str(), buf) != nullptr) resolved = buf;
  if (auto err = validateFirecrackerRegularFile(resolved, "Firecracker binary", true)) {
    return errord::Unexpected(err);
  }
  if (auto err = validateFirecrackerRegularFile(fc.KernelImagePath, "Firecracker kernel", false)) {
    return errord::Unexpected(err);
  }
  if (auto err = validateFirecrackerRegularFile(fc.InitrdPath, "Firecracker initrd", false)) {
    return errord::Unexpected(err);
  }
  if (auto err = validateFirecrackerKVM(fc.KVMDevice)) return errord::Unexpected(err);
  if (fc.CheckpointMode != "full" && fc.CheckpointMode != "incremental") {
    return errord::Unexpected(Errorf("invalid firecracker checkpoint_mode %q: want %q or %q",
                                     fc.CheckpointMode, "full", "incremental"));
  }
  if (fc.VirtioFSEnabled) {
    if (auto err = validateFirecrackerRegularFile(fc.VirtioFSDPath, "virtiofsd binary", true)) {
      return errord::Unexpected(err);
    }
  }
  if (util::CleanPath(fc.KVMDevice) != "/dev/kvm") {
    return errord::Unexpected(Errorf("stock Firecracker requires KVM at %s", "/dev/kvm"));
  }
  if (util::TrimSpace(rc.FilestoreDir).empty()) {
    return errord::Unexpected(Errorf("Firecracker requires plugin.runtime.filestore_dir"));
  }
  if (auto mkfs = util::LookPath("mkfs.ext4"); !mkfs) {
    return errord::Unexpected(Errorf("Firecracker requires mkfs.ext4: %w", mkfs.error()));
  }
  std::unique_ptr<Handler> h(new Handler());
  h->writableIOEngine_ = fc.WritableIOEngine;
  h->writableCacheType_ = fc.WritableCacheType;
  h->binary_ = resolved;
  h->sandboxRoot_ = cfg.RootDir + "/containers";
  h->storageRoot_ = rc.FilestoreDir + "/.firecracker";
  h->runtimeRoot_ = runtime_root;
  for (const auto& [dir, mode] : {std::pair{h->runtimeRoot_, 0700}, std::pair{h->sandboxRoot_, 0755},
                                  std::pair{h->storageRoot_, 0700}}) {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(dir, ec);
    if (ec) {
      return errord::Unexpected(
          Errorf("create Firecracker directory %s: %w", dir, Error::FromErrno(ec.value())));
    }
    if (made) ::chmod(dir.c_str(), mode_t(mode));
  }
  h->kernelPath_ = fc.KernelImagePath;
  h->initrdPath_ = fc.InitrdPath;
  h->kernelArgs_ = fc.KernelArgs;
  h->kvmDevice_ = fc.KVMDevice;
  h->defaultVCPUs_ = fc.DefaultVCPUCount;
  h->defaultMem_ = fc.DefaultMemoryMiB;
  h->defaultDisk_ = fc.DefaultOverlaySizeBytes;
  h->ociLoader_ = std::move(loader);
  h->virtiofsdPath_ = fc.VirtioFSDPath;
  h->virtioFSEnabled_ = fc.VirtioFSEnabled;
  h->checkpointMode_ = fc.CheckpointMode;
  h->shrinkBeforeCheckpoint_ = fc.ShrinkBeforeCheckpoint;
  return h;
}

Error Handler::ValidateStartRequest(const v1::StartRequest& request) const {
  auto native = parseFirecrackerExtraConfig(request.extra_config());
  if (!native) return native.error();
  std::vector<std::string> targets;
  for (const auto& m : request.mounts()) targets.push_back(m.target());
  if (auto err = validateFirecrackerNativeWritableMounts(*native, targets)) return err;
  const auto& root = request.rootfs();
  const bool image = root.type() == v1::IMAGE ||
                     (root.has_image_url() && !root.image_url().empty());
  if (image && !virtioFSEnabled_) return Errorf("Firecracker OCI image rootfs requires virtio-fs");
  for (const auto& m : request.mounts()) {
    if (m.has_image_url()) {
      return Errorf("Firecracker does not support OCI image mount at %s", m.target());
    }
  }
  return {};
}

std::optional<v1::LinuxSandboxResources> Handler::HostResources(
    const std::optional<v1::LinuxSandboxResources>& resources) const {
  return firecrackerHostResources(resources);
}

::corvalod::runtime::SandboxDefaults Handler::SandboxDefaults() const {
  return LoaderSandboxDefaults(ociLoader_.get());
}

::corvalod::runtime::CheckpointRestoreCapabilities Handler::CheckpointRestoreCapabilities() const {
  return {.CheckpointHandoffPath = "/run/corvalod/checkpoint",
          .RestoreEnvPath = "/run/corvalod/restore-environ"};
}

}  // namespace corvalod::runtime::firecracker
