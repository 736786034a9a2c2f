// Restore: a sandbox's micro-VM started from a checkpoint instead of booted.
#include <sys/stat.h>
#include <unistd.h>

#include "internal/firecrackerproto/protocol.h"
#include "internal/logging/logging.h"
#include "internal/util/scope_guard.h"
#include "pkg/runtime/firecracker/agent.h"
#include "pkg/runtime/firecracker/api.h"
#include "pkg/runtime/firecracker/checkpoint.h"
#include "pkg/runtime/firecracker/handler.h"
#include "pkg/runtime/firecracker/snapshot.h"
#include "pkg/runtime/firecracker/storage.h"
#include "pkg/runtime/firecracker/virtiofs.h"
#include "pkg/runtime/internal/common/runtime_marker.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

namespace {

// Signed 64-bit, like the file sizes it is used with: 1 << 20 is 1048576 bytes. Both layouts must
// pass a check against it, so the later division into MemoryMiB leaves no remainder.
constexpr int64_t kMiB = int64_t(1) << 20;

// The cast drops fractions of a millisecond, so 1.9 ms counts as 1 and the logged phases may add
// up to slightly less than the total.
int64_t msBetween(util::Clock::time_point a, util::Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

// Gives the paths the VMM loads from, the memory size in bytes and an error. An archive is
// unpacked into `state_dir`; a directory checkpoint is used where it lies, and only its overlay is
// copied. On failure the size is 0 and the paths may be half filled, so the error must be looked
// at first.
std::tuple<firecrackerCheckpointFiles, int64_t, Error> instantiateFirecrackerCheckpoint(
    const util::Context& ctx, const firecrackerCheckpointArtifact& a, checkpointDigestCache& cache,
    const std::string& checkpoint_dir, const std::string& state_dir, const std::string& overlay) {
  firecrackerCheckpointFiles files;
  switch (a.Layout) {
    case firecrackerCheckpointLayoutV1Archive: {
      // These are the targets for the unpacking, so they must be set before the extraction call.
      files.State = state_dir + "/" + firecrackerCheckpointStateName;
      files.Memory = state_dir + "/" + firecrackerCheckpointMemoryName;
      files.Overlay = overlay;
      if (auto err = extractFirecrackerCheckpointArchive(ctx, a.archivePath(), files)) return {files, 0, err};
      struct stat st {};
      // lstat does not follow links: a symlink would be measured by the length of its target path,
      // not by the memory it points to.
      if (::lstat(files.Memory.c_str(), &st) != 0) {
        return {files, 0, Errorf("inspect restored Firecracker memory: %w", Error::FromErrno(errno))};
      }
      // Zero is a multiple of every size, hence the separate test for an empty file. 134217728
      // bytes (128 MiB) pass; one byte more leaves a remainder of 1 and is refused.
      if (st.st_size < 1 || st.st_size % kMiB != 0) {
        return {files, 0, Errorf("Firecracker checkpoint memory size %d is not MiB-aligned", int64_t(st.st_size))};
      }
      return {files, st.st_size, {}};
    }
    case firecrackerCheckpointLayoutV2Directory: {
      // The digests are checked before the overlay is cloned, so a damaged checkpoint is refused
      // before its writable layer is set up.
      if (auto err = cache.verifyFirecrackerCheckpointDigests(ctx, a)) {
        return {files, 0, Errorf("verify Firecracker checkpoint %s: %w", checkpoint_dir, err)};
      }
      if (auto err = cloneFileOpts(a.Files.Overlay, overlay)) {
        return {files, 0, Errorf("instantiate Firecracker writable layer: %w", err)};
      }
      // The directory layout takes the size from the manifest, so such an artifact must carry one.
      const int64_t size = a.Manifest->MemorySize;
      if (size < 1 || size % kMiB != 0) {
        return {files, 0, Errorf("Firecracker checkpoint memory size %d is not MiB-aligned", size)};
      }
      // Everything but the overlay keeps the artifact's own path, including the virtio-fs state,
      // which the archive layout leaves unset. The VM must write to its own overlay, so that path
      // is replaced after the copy, not before.
      files = a.Files;
      files.Overlay = overlay;
      return {files, size, {}};
    }
  }
  // Both cases return, so only a layout with neither value gets here.
  return {files, 0, Errorf("unsupported Firecracker checkpoint layout %d", int(a.Layout))};
}

// Runs in a fixed order: check the checkpoint against this host, set up storage and sockets, start
// virtiofsd and the VMM, load the snapshot, reconfigure the guest through its agent, then record
// the sandbox. Once the overlay undo is registered, each error return goes through `undo.Run`, and
// a new step must do the same.
Error Handler::Restore(const util::Context& ctx, const StartConfig& config) {
  const std::string& id = config.ID;
  const auto t0 = util::Clock::now();
  auto artifact = openFirecrackerCheckpoint(config.CheckpointDir);
  if (!artifact) return Errorf("open Firecracker checkpoint %s: %w", config.CheckpointDir, artifact.error());
  // An artifact without a manifest counts as having no virtio-fs.
  const bool checkpoint_fs = artifact->Manifest && artifact->Manifest->VirtioFS;
  if (checkpoint_fs && !virtioFSEnabled_) {
    return Errorf("Firecracker checkpoint contains virtio-fs but virtiofs_enabled is false");
  }
  if (auto err = verifyCheckpointCompat(*artifact)) {
    return Errorf("refuse Firecracker restore from %s: %w", config.CheckpointDir, err);
  }
  if (auto err = checkStartConfig(config)) return err;
  const auto t1 = util::Clock::now();
  if (!ociLoader_) return Errorf("generate Firecracker restore OCI metadata: %w", Errorf("no bundle loader"));
  auto bundle = ociLoader_->GenerateOci({.SandboxID = id, .Config = config, .CgroupPath = config.CgroupPath});
  if (!bundle) return Errorf("generate Firecracker restore OCI metadata: %w", bundle.error());
  auto plan = prepareFirecrackerStorage(&bundle->Spec, virtioFSEnabled_, config);
  if (!plan) return plan.error();
  // Both sides are booleans and must agree: a checkpoint with virtio-fs needs at least one export
  // in the plan, and one without it needs none.
  if (checkpoint_fs != !plan->virtioFSExports.empty()) {
    return Errorf("Firecracker checkpoint virtio-fs layout does not match the restore rootfs and mounts");
  }
  auto storage_dir = createFirecrackerStorageDirectory(storageRoot_, id);
  if (!storage_dir) return storage_dir.error();

  // The undo steps, newest first, as in Start; what they use is declared before them.
  runtimeDirectory rt;
  virtioFSLaunch vfs;
  util::Undo undo;
  // Registered first, so it runs last, after the steps that the helpers taking `undo` add later.
  undo.Add([&] { return cleanupFirecrackerOverlay(storageRoot_, id); });
  const std::string state_dir = bundle->BundleDir + "/firecracker";
  // Mode 0700 keeps other users out; for an archive, the guest's whole memory is unpacked here.
  if (auto err = makeFirecrackerDirExclusive(state_dir, 0700)) {
    return undo.Run(Errorf("create Firecracker restore state directory: %w", err));
  }
  if (auto err = makeRuntimeDirectory(id, state_dir, rt, undo)) return undo.Run(err);
  // These are references into `rt`, which must stay unchanged while they are in use.
  const std::string& api_path = rt.apiSocket;
  const std::string& vsock_path = rt.vsockSocket;
  if (auto err = prepareVirtioFS(plan->virtioFSExports, rt.virtioFSSocket, *storage_dir, vfs, undo)) {
    return undo.Run(err);
  }
  const auto t2 = util::Clock::now();
  auto [files, memory_size, inst_err] = instantiateFirecrackerCheckpoint(
      ctx, *artifact, digestCache_, config.CheckpointDir, state_dir, *storage_dir + "/overlay.ext4");
  if (inst_err) return undo.Run(inst_err);
  if (::symlink(files.Overlay.c_str(), (state_dir + "/overlay.ext4").c_str()) != 0) {
    return undo.Run(Errorf("link restored Firecracker writable layer: %w", Error::FromErrno(errno)));
  }
  const auto t3 = util::Clock::now();
  auto outputs = openFirecrackerOutputs(config.Stdout, config.Stderr, undo);
  if (!outputs) return undo.Run(outputs.error());
  // `outputs` owns both descriptors, and they close when Restore returns.
  const util::UniqueFd& out = outputs->out;
  const util::UniqueFd& errf = outputs->err;
  // virtiofsd comes before the VMM because the snapshot load below is given its socket.
  if (auto err = startVirtioFS(ctx, config.CgroupPath, out.Get(), errf.Get(), vfs,
                               "attach restored virtiofsd to cgroup: %w")) {
    return undo.Run(err);
  }
  firecrackerPersistedState st;
  st.ID = id;
  st.BundlePath = bundle->BundleDir;
  st.APIPath = api_path;
  st.VsockPath = vsock_path;
  st.OverlayPath = files.Overlay;
  st.MemoryMiB = uint32_t(memory_size / kMiB);
  // Without recorded compat data the vCPU count keeps its default.
  if (artifact->Manifest && artifact->Manifest->Compat) st.Vcpus = artifact->Manifest->Compat->Vcpus;
  auto launched = launchVMM(config.CgroupPath, state_dir, out.Get(), errf.Get(), st, vfs, undo,
                            "start Firecracker restore VMM: %w",
                            "attach restored Firecracker to cgroup: %w");
  if (!launched) return undo.Run(launched.error());
  auto inst = *launched;
  auto api = newFirecrackerAPI(api_path);
  {
    // The inner block keeps this `cancel` apart from the one declared further down. Calling it
    // before the error check ends the timeout on both paths.
    auto [rctx, cancel] = util::WithTimeout(ctx, 15s);
    Error err = api.waitReady(rctx);
    cancel();
    if (err) return undo.Run(err);
  }
  const auto t4 = util::Clock::now();
  // The load runs under the caller's context with no limit of its own, unlike the agent steps
  // after it. An empty socket path means no virtio-fs.
  if (auto err = api.loadSnapshot(ctx, files.State, files.Memory, *storage_dir + "/memory.live",
                                  config.Network->Interface->Name, vsock_path,
                                  vfs.state ? vfs.state->SocketPath : "", files.VirtioFSState)) {
    return undo.Run(Errorf("load Firecracker checkpoint for %s: %w", id, err));
  }
  const auto t5 = util::Clock::now();
  // One 15 s limit covers the agent wait and both requests: if the agent takes 10 s to answer, 5 s
  // are left for the rest.
  auto [actx, cancel] = util::WithTimeout(ctx, 15s);
  util::ScopeGuard release([&] { cancel(); });
  if (auto err = waitForFirecrackerAgent(actx, vsock_path)) return undo.Run(err);
  // The network is set before the checkpoint notice, since the notice is what releases the sandbox
  // to run on.
  if (auto err = requestFirecrackerAgentWaiting(actx, vsock_path, firecrackerproto::MessageSetNetwork,
                                                plan->configure.network, kAgentRequestWait)) {
    return undo.Run(Errorf("configure restored Firecracker network: %w", err));
  }
  firecrackerproto::CheckpointRequest notice{.outcome = "restore", .environment = plan->configure.process.env};
  if (auto err = requestFirecrackerAgentWaiting(actx, vsock_path, firecrackerproto::MessageCheckpoint, notice,
                                                kAgentRequestWait)) {
    return undo.Run(Errorf("release restored Firecracker sandbox: %w", err));
  }
  inst->markConfigured();
  // Adoption changes only the instance in memory, so it must come before persistInstance. Passing
  // `true` lets the next checkpoint be Incremental. An unusable file does not fail the restore; it
  // only marks the lineage lost.
  adoptCheckpointMemory(*inst, files.Memory, true);
  if (auto err = persistInstance(*inst)) return undo.Run(err);
  startWaitGuest(programs(), inst);
  if (auto err = common::WriteSandboxRuntimeMarker(bundle->BundleDir, "firecracker")) {
    return undo.Run(Errorf("persist Firecracker restore runtime marker: %w", err));
  }
  // The marker was the last step that can fail. From here the undo steps would tear down a running
  // sandbox.
  undo.Dismiss();
  const auto t6 = util::Clock::now();
  logging::Infof(
      "firecracker: restored sandbox %s pid=%d phases: open=%dms prepare=%dms instantiate=%dms vmm_ready=%dms "
      "load=%dms agent=%dms total=%dms",
      id, st.PID, msBetween(t0, t1), msBetween(t1, t2), msBetween(t2, t3), msBetween(t3, t4), msBetween(t4, t5),
      msBetween(t5, t6), msBetween(t0, t6));
  return {};
}

}  // namespace corvalod::runtime::firecracker
