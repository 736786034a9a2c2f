/*
 * Checks the host and configuration once, then turns each start request into a running Firecracker
 * micro-VM. Construction fills in defaults, refuses unusable programs or devices, creates the
 * directory roots and readopts earlier sandboxes. A start goes from bundle and storage plan to
 * overlay image, socket directory, optional virtiofsd and VMM, then configures the VM over its API
 * socket and the guest through its agent. Resources taken on the way register steps on one undo
 * list, so the order of registration decides the order of cleanup. Running sandboxes are shared
 * through a map guarded by a reader-writer lock.
 */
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
#include "internal/util/fileutil.h"
#include "internal/util/unique_fd.h"
#include "internal/firecrackerproto/protocol.h"
#include "internal/logging/logging.h"
#include "internal/util/scope_guard.h"
#include "pkg/runtime/firecracker/agent.h"
#include "pkg/runtime/firecracker/api.h"
#include "pkg/runtime/firecracker/storage.h"
#include "pkg/runtime/firecracker/virtiofs.h"
#include "pkg/runtime/internal/common/runtime_marker.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;

// Works on a copy, so the loaded configuration stays as written. An empty string or a zero counts
// as unset, which means an explicit 0 for the vCPUs, memory or overlay size also yields the
// default.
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

// The names are compared exactly, case included: "writeback" is refused. New calls this after the
// defaults are in, so an unset option arrives here already filled.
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

// stat follows symbolic links, so a link to a regular file passes. With executable set, one
// execute bit of owner, group or others is enough: mode 0744 passes, 0644 gives 0 under the mask
// and fails.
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

// Opening for read and write shows that this process may use the device, which the file type alone
// does not. The descriptor is closed again on return.
Error validateFirecrackerKVM(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Errorf("Firecracker KVM device %s: %w", path, Error::FromErrno(errno));
  }
  if (!S_ISCHR(st.st_mode)) return Errorf("Firecracker KVM path %s is not a character device", path);
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return Errorf("open Firecracker KVM device %s: %w", path, Error::FromErrno(errno));
  return {};
}

namespace {

// Rounds up without forming a + b - 1, which could overflow for a large a. The divisor must not be
// zero.
uint64_t ceilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

// CPU and memory are sized independently, and a value the request leaves out keeps its default.
// Both are rounded up, so the guest gets no less than asked: a quota of 150000 over a period of
// 100000 gives 2 vCPUs, and 300000000 bytes give 287 MiB.
errord::Result<firecrackerMachineSize> machineSize(
    const std::optional<v1::LinuxSandboxResources>& r, uint32_t default_vcpus,
    uint32_t default_mem) {
  uint64_t vcpus = default_vcpus;
  uint64_t mem = default_mem;
  if (r) {
    // A quota takes precedence over shares. Zero or a negative quota sets no limit and falls
    // through to the shares; testing the period also keeps the division from dividing by zero.
    if (r->cpu_quota() > 0 && r->cpu_period() != 0) {
      vcpus = ceilDiv(uint64_t(r->cpu_quota()), r->cpu_period());
    } else if (r->cpu_shares() != 0) {
      // 1024 shares count as one vCPU, so 512 give 1 and 1536 give 2.
      vcpus = ceilDiv(r->cpu_shares(), 1024);
    }
    if (r->memory_limit_in_bytes() > 0) mem = ceilDiv(uint64_t(r->memory_limit_in_bytes()), 1 << 20);
  }
  // The count is still 64 bits wide here, so a huge quotient is refused before the cast below
  // could cut it down to a plausible number. A computed count is at least 1; zero can come from
  // the default alone.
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

// The host cgroup holds the VMM process as well as the guest's memory, so its limit is raised
// above the guest's by a fixed overhead. machineSize must keep working from the unraised value, or
// the guest would grow by the same amount and use up the margin. Absent resources stay absent, and
// a memory limit of zero or less is left alone.
std::optional<v1::LinuxSandboxResources> firecrackerHostResources(
    const std::optional<v1::LinuxSandboxResources>& resources) {
  if (!resources) return std::nullopt;
  v1::LinuxSandboxResources out = *resources;
  auto add = [](int64_t v) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    // Comparing against max minus the overhead avoids the signed overflow that adding first could
    // cause; a limit too close to the maximum becomes the maximum.
    return v > max - firecrackerVMMOverheadBytes ? max : v + firecrackerVMMOverheadBytes;
  };
  if (out.memory_limit_in_bytes() > 0) {
    out.set_memory_limit_in_bytes(add(out.memory_limit_in_bytes()));
    // The swap limit moves by the same amount, which keeps its distance from the memory limit
    // unless one of them saturates.
    if (out.memory_swap_limit_in_bytes() > 0) {
      out.set_memory_swap_limit_in_bytes(add(out.memory_swap_limit_in_bytes()));
    }
  }
  return out;
}

// The cleanup step is registered before a directory exists and shares the list of made directories
// with the opener. If stderr fails to open after stdout succeeded, the directories made for stdout
// are therefore still known and can be removed.
errord::Result<firecrackerOutputs> openFirecrackerOutputs(const std::string& stdoutPath,
                                                          const std::string& stderrPath,
                                                          util::Undo& undo) {
  auto made = std::make_shared<std::vector<std::string>>();
  undo.Add([stdoutPath, stderrPath, made]() -> Error {
    util::RemoveMadeDirs({stdoutPath, stderrPath}, *made);
    return {};
  });
  auto open = [&](const std::string& path) -> errord::Result<util::UniqueFd> {
    // A stream without a path still gets a valid descriptor, so the programs started later can be
    // given one in either case.
    if (path.empty()) return util::OpenFd("/dev/null", O_WRONLY | O_CLOEXEC);
    auto dirs = util::MkdirParents(path, 0755);
    if (!dirs) return errord::Unexpected(dirs.error());
    // Recorded before the file is opened, so that a failed open does not lose track of the new
    // directories.
    made->insert(made->end(), dirs->begin(), dirs->end());
    // Appending keeps earlier content and lets both streams name the same file without overwriting
    // one another. A symbolic link as the last component is refused, and a terminal does not
    // become the daemon's controlling one.
    return util::OpenFdNonBlocking(
        path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
  };
  auto out = open(stdoutPath);
  if (!out) return errord::Unexpected(out.error());
  auto err = open(stderrPath);
  if (!err) return errord::Unexpected(err.error());
  return firecrackerOutputs{.out = std::move(*out), .err = std::move(*err)};
}

// An existing directory is an error here, so success means the caller made it and may remove it.
// The mode is set again after mkdir because the umask can take bits away from the one given there.
Error makeFirecrackerDirExclusive(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return Errorf("mkdir %s: %w", path, Error::FromErrno(errno));
  ::chmod(path.c_str(), mode);
  return {};
}

// The checks come before the first directory is created, so a refused configuration leaves nothing
// on disk.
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
  // If the path cannot be resolved, the name stays as given and the check below reports why it is
  // unusable.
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
  // The VMM opens this path by itself and is not told another one. Cleaning first lets spellings
  // such as /dev/./kvm pass.
  if (util::CleanPath(fc.KVMDevice) != "/dev/kvm") {
    return errord::Unexpected(Errorf("stock Firecracker requires KVM at %s", "/dev/kvm"));
  }
  // The storage root is made by appending to this value, so an empty one would put the writable
  // layers directly under the filesystem root.
  if (util::TrimSpace(rc.FilestoreDir).empty()) {
    return errord::Unexpected(Errorf("Firecracker requires plugin.runtime.filestore_dir"));
  }
  // Looked up now, so that a host without the tool fails at construction instead of at the first
  // sandbox.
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
  {
    std::error_code ec;
    // The result is true just when the directory was newly made, so an existing runtime root keeps
    // the mode it has.
    if (std::filesystem::create_directories(h->runtimeRoot_, ec)) {
      ::chmod(h->runtimeRoot_.c_str(), 0700);
    }
    if (ec) {
      return errord::Unexpected(Errorf("create Firecracker directory %s: %w", h->runtimeRoot_,
                                       Error::FromErrno(ec.value())));
    }
  }
  // The bundles and the writable layers admit no other host user, also where an earlier build
  // left them open.
  for (const auto& dir : {h->sandboxRoot_, h->storageRoot_}) {
    if (auto err = util::MkdirPrivate(dir)) {
      return errord::Unexpected(Errorf("create Firecracker directory %s: %w", dir, err));
    }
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
  // Built from the handler's own fields, so it has to follow their assignment; the binary goes in
  // under its resolved path.
  h->compat_ = std::make_unique<firecrackerStackFingerprint>(firecrackerStack{
      h->binary_, h->kernelPath_, h->initrdPath_, h->kernelArgs_, h->virtiofsdPath_});
  h->writeback_ = newCheckpointWritebackSchedulerWith(checkpointWritebackWorkers, checkpointWritebackDepth,
                                                      startCheckpointMemoryWriteback);
  // Comes last, so that adopting the sandboxes of an earlier daemon finds the roots and program
  // paths filled in.
  h->recoverInstances();
  return h;
}

// Judges the request by its fields and the virtio-fs setting, without touching the host, so a
// refusal needs no cleanup.
Error Handler::ValidateStartRequest(const v1::StartRequest& request) const {
  auto native = parseFirecrackerExtraConfig(request.extra_config());
  if (!native) return native.error();
  std::vector<std::string> targets;
  for (const auto& m : request.mounts()) targets.push_back(m.target());
  if (auto err = validateFirecrackerNativeWritableMounts(*native, targets)) return err;
  const auto& root = request.rootfs();
  // A nonempty image URL makes the root an image even when its type says otherwise; a URL that is
  // set but empty does not.
  const bool image = root.type() == v1::IMAGE ||
                     (root.has_image_url() && !root.image_url().empty());
  if (image && !virtioFSEnabled_) return Errorf("Firecracker OCI image rootfs requires virtio-fs");
  for (const auto& m : request.mounts()) {
    // For mounts the presence of the field is enough, even with an empty URL, which is stricter
    // than the test for the root.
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

errord::Result<std::shared_ptr<::corvalod::runtime::Handler>> NewRuntimeHandler(
    const config::Config& cfg, const std::string& binary,
    std::shared_ptr<runtime::BundleLoader> loader,
    std::shared_ptr<util::GarbageBin> /*garbage*/) {
  // No tree here grows with what a guest writes: its writable layer is one ext4 image file, and
  // virtiofsd shares its exports read-only from a small staging tmpfs. What a sandbox leaves is a
  // few files, removed in place.
  auto h = Handler::New(binary, std::move(loader), cfg);
  if (!h) return errord::Unexpected(h.error());
  return std::shared_ptr<::corvalod::runtime::Handler>(std::move(*h));
}

::corvalod::runtime::CheckpointRestoreCapabilities Handler::CheckpointRestoreCapabilities() const {
  return {.CheckpointHandoffPath = "/run/corvalod/checkpoint",
          .RestoreEnvPath = "/run/corvalod/restore-environ"};
}

}  // namespace corvalod::runtime::firecracker

// ---- Start ----

namespace corvalod::runtime::firecracker {

namespace {

// The buffer fits two hex digits and the terminating NUL. Bytes 2, 66, 172 become "02:42:ac"; an
// empty address gives an empty string.
std::string macText(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); i++) {
    char b[4];
    std::snprintf(b, sizeof(b), "%02x", mac[i]);
    if (i) out += ':';
    out += b;
  }
  return out;
}

}  // namespace

// Returns a shared pointer, so the instance stays alive for the caller even if its map entry is
// erased once the lock is released. An unknown id gives null.
std::shared_ptr<firecrackerInstance> Handler::instance(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = instances_.find(id);
  return it == instances_.end() ? nullptr : it->second;
}

// Without exports the state stays null, which later tells startVirtioFS and the VM configuration
// to leave virtio-fs out. With exports it holds PID 0 until the program is started.
Error Handler::prepareVirtioFS(const std::vector<firecrackerVirtioFSExport>& exports,
                               const std::string& socket_path, const std::string& storage_dir,
                               virtioFSLaunch& vfs, util::Undo& undo) const {
  if (exports.empty()) return {};
  vfs.state = std::make_shared<const firecrackerVirtioFSState>(
      firecrackerVirtioFSState{0, socket_path, storage_dir + "/virtiofs"});
  if (auto err = prepareFirecrackerVirtioFSShared(vfs.state->SharedDir, exports)) return err;
  // Holds the launch record by reference, so it acts on the PID and process filled in later. After
  // the handover the instance's waiter owns the process, and this step must leave it alone.
  undo.Add([this, &vfs]() -> Error {
    if (vfs.handedOver) return {};
    Error err = cleanupFirecrackerVirtioFS(vfs.state.get(), virtiofsdPath_);
    // Reaps the child. It follows the cleanup because waiting would block for as long as virtiofsd
    // kept running.
    if (vfs.process) (void)vfs.process->wait();
    return err;
  });
  return {};
}

Error Handler::startVirtioFS(const util::Context& ctx, const std::string& cgroup_path,
                             int stdout_fd, int stderr_fd, virtioFSLaunch& vfs,
                             const char* attach_failure) const {
  if (!vfs.state) return {};
  auto started = startFirecrackerVirtioFS(ctx, virtiofsdPath_, vfs.state->SharedDir,
                                          vfs.state->SocketPath, stdout_fd, stderr_fd);
  if (!started) return started.error();
  // The real PID is stored before the cgroup attach, so if that fails the undo step already knows
  // which process to clean up.
  vfs.state = std::make_shared<const firecrackerVirtioFSState>(started->state);
  vfs.process = started->process;
  if (auto err = attachFirecrackerVirtioFSProcessGroup(cgroup_path, vfs.state->PID)) {
    return Errorf(attach_failure, err);
  }
  return {};
}

Error Handler::makeRuntimeDirectory(const std::string& id, const std::string& state_dir,
                                   runtimeDirectory& rt, util::Undo& undo) const {
  rt.dir = firecrackerproto::HostRuntimeDirectory(runtimeRoot_, id);
  rt.apiSocket = rt.dir + "/api.sock";
  rt.vsockSocket = rt.dir + "/agent.vsock";
  rt.virtioFSSocket = rt.dir + "/virtiofs.sock";
  // Registered before the directory is made because it also covers the state directory, which the
  // caller has created by now. The made flag keeps it from removing a socket directory that was
  // already there and caused the failure.
  undo.Add([this, id, state_dir, &rt]() -> Error {
    std::error_code ec;
    std::filesystem::remove_all(state_dir, ec);
    Error err;
    if (ec) err = Errorf("remove Firecracker state directory %s: %w", state_dir, Error::FromErrno(ec.value()));
    if (rt.made) err = errord::Join(err, cleanupRuntimeDirectory(runtimeRoot_, id, rt.apiSocket));
    return err;
  });
  if (auto err = makeFirecrackerDirExclusive(rt.dir, 0700)) {
    return Errorf("create Firecracker socket directory %s: %w", rt.dir, err);
  }
  rt.made = true;
  for (const auto& p : {rt.apiSocket, rt.vsockSocket, rt.virtioFSSocket}) {
    // Linux socket addresses hold 108 bytes including the NUL, and this limit stays below that.
    // The longest name adds 14 characters, so a directory of 85 gives 99 and passes, while 86
    // gives 100 and is refused.
    if (p.size() >= 100) return Errorf("Firecracker Unix socket path is too long under %s", rt.dir);
  }
  return {};
}

// Fills the PID, virtio-fs state and creation time into the caller's record before building the
// instance from it. The two failure texts are formats with one place for the cause.
errord::Result<std::shared_ptr<firecrackerInstance>> Handler::launchVMM(
    const std::string& cgroup_path, const std::string& state_dir, int stdout_fd, int stderr_fd,
    firecrackerPersistedState& st, virtioFSLaunch& vfs, util::Undo& undo,
    const char* start_failure, const char* attach_failure) {
  util::Command cmd{.args = {binary_, "--api-sock", st.APIPath, "--id", st.ID}};
  // Relative drive paths such as overlay.ext4 are resolved from here.
  cmd.dir = state_dir;
  cmd.stdout_to = util::Output::Fd(stdout_fd);
  cmd.stderr_to = util::Output::Fd(stderr_fd);
  // Signals sent to the daemon's process group do not reach the VMM.
  cmd.new_process_group = true;
  // Uses the background context, since the VM must outlive the request that started it.
  auto vmm = util::Start(util::Background(), cmd);
  if (!vmm) return errord::Unexpected(Errorf(start_failure, vmm.error()));
  st.PID = (*vmm)->Pid();
  st.VirtioFS = vfs.state;
  st.CreatedAt = firecrackerTimeText(std::chrono::system_clock::now());
  auto inst = std::make_shared<firecrackerInstance>(st);
  {
    std::unique_lock lock(mu_);
    instances_[st.ID] = inst;
  }
  // The process handle moves to the waiter, so the PID has to be read from it beforehand.
  startWaitCommand(programs(), inst, std::move(*vmm));
  if (vfs.process) {
    // Set before the waiter starts, so the virtio-fs undo does not wait for the same process a
    // second time.
    vfs.handedOver = true;
    startWaitVirtioFS(programs(), inst, vfs.process);
  }
  // Runs before the output files close and the virtio-fs undo (registration order).
  undo.Add([this, inst, id = st.ID]() -> Error {
    inst->markDeleting();
    (void)stopInstance(programs(), *inst, true);
    // The entry goes after the stop, so the id remains taken while the VMM is still being stopped.
    std::unique_lock lock(mu_);
    instances_.erase(id);
    return {};
  });
  if (auto err = attachFirecrackerProcess(cgroup_path, st.PID)) {
    return errord::Unexpected(Errorf(attach_failure, err));
  }
  // From this point a restarted daemon can find the VMM by its saved state, although the guest is
  // not yet configured.
  if (auto err = persistInstance(*inst)) return errord::Unexpected(err);
  return inst;
}

Error Handler::checkStartConfig(const StartConfig& config) const {
  if (config.DisableCgroup || config.CgroupPath.empty()) {
    return Errorf("Firecracker requires a managed cgroup");
  }
  if (config.EnableKVM) return Errorf("Firecracker does not expose nested KVM to the guest");
  if (config.SpecUpdates) return Errorf("Firecracker does not support host device-provider OCI updates");
  if (!config.Network || !config.Network->Interface) {
    return Errorf("Firecracker requires a cached TAP network");
  }
  if (instance(config.ID)) return Errorf("Firecracker sandbox %s already exists", config.ID);
  return {};
}

// Returns once the guest agent has answered the configure request; the guest's exit is collected
// later by a waiter. After the undo list exists, errors must leave through undo.Run.
Error Handler::Start(const util::Context& ctx, const StartConfig& config) {
  if (auto err = checkStartConfig(config)) return err;
  const std::string& id = config.ID;
  if (!ociLoader_) return Errorf("generate Firecracker OCI metadata: %w", Errorf("no bundle loader"));
  auto bundle = ociLoader_->GenerateOci(
      {.SandboxID = id, .Config = config, .CgroupPath = config.CgroupPath});
  if (!bundle) return Errorf("generate Firecracker OCI metadata: %w", bundle.error());
  auto plan = prepareFirecrackerStorage(&bundle->Spec, virtioFSEnabled_, config);
  if (!plan) return plan.error();
  auto storage_dir = createFirecrackerStorageDirectory(storageRoot_, id);
  if (!storage_dir) return storage_dir.error();

  // The undo steps, newest first; each reports an error for the joined answer (the VM undo none).
  // Unwinding order: the API budget, the VM, the output files, virtio-fs, the state directory,
  // the overlay. Every failure runs them before it returns. What a step uses is declared before
  // the list, so it outlives the steps also when an exception unwinds the call.
  runtimeDirectory rt;
  virtioFSLaunch vfs;
  util::UniqueFd out, errf;
  util::Undo undo;

  // Registered before the image is created, so a partly made one is removed too.
  undo.Add([&] { return cleanupFirecrackerOverlay(storageRoot_, id); });
  // Zero means the request sets no limit of its own.
  const uint64_t disk = config.WritableLayerLimitBytes != 0 ? config.WritableLayerLimitBytes : defaultDisk_;
  auto overlay = createFirecrackerOverlay(storageRoot_, id, disk);
  if (!overlay) return undo.Run(overlay.error());
  const std::string state_dir = bundle->BundleDir + "/firecracker";
  if (auto err = makeFirecrackerDirExclusive(state_dir, 0700)) {
    return undo.Run(Errorf("create Firecracker state directory: %w", err));
  }
  // The image stays in the filestore, while the link lets the VMM open it by a short name relative
  // to its working directory.
  if (::symlink(overlay->c_str(), (state_dir + "/overlay.ext4").c_str()) != 0) {
    return undo.Run(Errorf("link Firecracker writable layer into runtime directory: %w",
                           Error::FromErrno(errno)));
  }
  if (auto err = makeRuntimeDirectory(id, state_dir, rt, undo)) return undo.Run(err);
  const std::string& api_path = rt.apiSocket;
  const std::string& vsock_path = rt.vsockSocket;
  if (auto err = removeFirecrackerSocket(api_path)) return undo.Run(err);
  if (auto err = removeFirecrackerSocket(vsock_path)) return undo.Run(err);

  if (auto err = prepareVirtioFS(plan->virtioFSExports, rt.virtioFSSocket, *storage_dir, vfs, undo)) {
    return undo.Run(err);
  }
  auto opened = openFirecrackerOutputs(config.Stdout, config.Stderr, undo);
  if (!opened) return undo.Run(opened.error());
  out = std::move(opened->out);
  errf = std::move(opened->err);
  // The unwinding closes the output files after the VM undo and before the virtio-fs undo; the
  // started programs keep their own copies.
  undo.Add([&]() -> Error {
    out.Reset();
    errf.Reset();
    return {};
  });
  // virtiofsd comes before the VMM because the VM configuration below names its socket, and the
  // VMM connects to it.
  if (auto err = startVirtioFS(ctx, config.CgroupPath, out.Get(), errf.Get(), vfs,
                               "attach virtiofsd to cgroup: %w")) {
    return undo.Run(err);
  }
  firecrackerPersistedState st;
  st.ID = id;
  st.BundlePath = bundle->BundleDir;
  st.APIPath = api_path;
  st.VsockPath = vsock_path;
  st.OverlayPath = *overlay;
  auto launched = launchVMM(config.CgroupPath, state_dir, out.Get(), errf.Get(), st, vfs, undo,
                            "start Firecracker VMM: %w", "attach Firecracker to cgroup: %w");
  if (!launched) return undo.Run(launched.error());
  auto inst = *launched;

  // One budget of 15 seconds covers the steps from waiting for the API to configuring the guest,
  // not 15 for each. It derives from the caller's context, so cancelling the request ends it
  // early.
  auto [bctx, cancel] = util::WithTimeout(ctx, std::chrono::seconds(15));
  util::ScopeGuard release([&] { cancel(); });
  // The budget is the first thing the unwinding releases (a copy of its cancel, which the
  // unwinding of an exception destroys before the list).
  undo.Add([cancel = cancel]() -> Error {
    cancel();
    return {};
  });
  auto api = newFirecrackerAPI(api_path);
  // The VMM creates its API socket some time after it starts, so the first request has to wait for
  // it.
  if (auto err = api.waitReady(bctx)) return undo.Run(err);
  auto size = machineSize(config.Resources, defaultVCPUs_, defaultMem_);
  if (!size) return undo.Run(size.error());
  inst->setVcpus(size->vcpus);
  inst->setMemoryMiB(size->memoryMiB);
  std::vector<firecrackerDrive> drives;
  // An empty path means the plan has no block device for the root; the overlay then comes first
  // instead of second.
  if (!plan->rootDrive.Path.empty()) drives.push_back(plan->rootDrive);
  drives.push_back({.ID = "overlay", .Path = "overlay.ext4", .ReadOnly = false,
                    .IOEngine = writableIOEngine_, .CacheType = writableCacheType_});
  drives.insert(drives.end(), plan->mountDrives.begin(), plan->mountDrives.end());
  if (auto err = configureFirecrackerVM(
          bctx, api, kernelPath_, initrdPath_, kernelArgs_, size->vcpus, size->memoryMiB,
          config.Network->Interface->Name, macText(config.Network->GuestHardwareAddr()),
          vsock_path, vfs.state ? vfs.state->SocketPath : "", drives)) {
    return undo.Run(err);
  }
  if (auto err = waitForFirecrackerAgent(bctx, vsock_path)) return undo.Run(err);
  if (auto err = requestFirecrackerAgentWaiting(bctx, vsock_path, firecrackerproto::MessageConfigure,
                                                plan->configure, kAgentRequestWait)) {
    return undo.Run(Errorf("configure Firecracker guest: %w", err));
  }
  // Marked before the second save, so the stored state tells a configured guest from one that was
  // merely launched.
  inst->markConfigured();
  if (auto err = persistInstance(*inst)) return undo.Run(err);
  startWaitGuest(programs(), inst);
  if (auto err = common::WriteSandboxRuntimeMarker(bundle->BundleDir, "firecracker")) {
    return undo.Run(Errorf("persist Firecracker runtime marker: %w", err));
  }
  // The instance and its waiters now own the processes. The output descriptors still close on
  // return, through their destructors.
  undo.Dismiss();
  logging::Infof("firecracker: started sandbox %s pid=%d vcpus=%d memory=%dMiB", id, st.PID,
                 size->vcpus, size->memoryMiB);
  return {};
}

}  // namespace corvalod::runtime::firecracker
