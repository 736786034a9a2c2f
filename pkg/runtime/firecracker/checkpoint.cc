// Checkpoint of a running micro-VM into a sealed checkpoint directory.
#include "pkg/runtime/firecracker/checkpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "internal/logging/logging.h"
#include "internal/util/cgroup_mode.h"
#include "internal/util/path.h"
#include "internal/util/scope_guard.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/firecracker/agent.h"
#include "pkg/runtime/firecracker/api.h"
#include "pkg/runtime/firecracker/handler.h"
#include "pkg/runtime/firecracker/snapshot.h"
#include "pkg/runtime/firecracker/storage.h"
#include "pkg/runtime/firecracker/virtiofs.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;
using namespace std::chrono_literals;

namespace {

// Picks the unit from the size of the value: 850000 ns gives "850µs", 1500000 ns gives "1.5ms" and
// 2500000000 ns gives "2.500s". Microseconds are cut to whole numbers, the larger units are
// rounded by the format.
std::string durationText(std::chrono::nanoseconds d) {
  const double us = double(d.count()) / 1e3;
  if (us < 1000) return errord::Sprintf("%dµs", int64_t(us));
  if (us < 1e6) return errord::Sprintf("%.1fms", us / 1e3);
  return errord::Sprintf("%.3fs", us / 1e6);
}

// Takes the earlier point first and cuts toward zero, so a phase of 1999 µs is logged as 1 ms and
// the logged phases can add up to slightly less than the total.
int64_t msSince(util::Clock::time_point a, util::Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

// ---- write-back ----

std::shared_ptr<checkpointWritebackScheduler> newCheckpointWritebackSchedulerWith(int workers, size_t depth,
                                                                                checkpointWritebackFunc fn) {
  auto s = std::make_shared<checkpointWritebackScheduler>();
  s->queue = std::make_shared<util::Channel<std::string>>(depth);
  for (int i = 0; i < workers; i++) {
    // Each worker holds the queue, not the scheduler. Capturing `s` here would make the scheduler
    // own threads that own it, and its destructor, which closes the queue, would not run.
    s->workers.emplace_back([queue = s->queue, fn] {
      for (;;) {
        // Waits without a deadline; an empty result is what ends the thread, and closing the queue
        // brings it about.
        auto path = queue->Receive(util::Background());
        if (!path) return;
        const auto start = util::Clock::now();
        // A failed write-back is logged and the worker goes on to the next path, since the
        // checkpoint itself does not depend on it.
        if (auto err = fn(*path)) {
          logging::Warnf("firecracker: start checkpoint memory writeback for %s: %v", *path, err);
        } else {
          logging::Debugf("firecracker: started checkpoint memory writeback for %s in %s", *path,
                          durationText(util::Clock::now() - start));
        }
      }
    });
  }
  return s;
}

Error startCheckpointMemoryWriteback(const std::string& path) {
  auto fd = util::OpenFd(path, O_RDWR | O_CLOEXEC);
  if (!fd) return fd.error();
  Error result;
  // Offset 0 with length 0 means the whole file up to its end. The WRITE flag alone submits dirty
  // pages and does not wait for them, so success says nothing about the data being on disk.
  if (::sync_file_range(fd->Get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    // The error is built before the descriptor is closed, because closing may change errno.
    result = Errorf("sync_file_range(WRITE): %w", Error::FromErrno(errno));
  }
  (void)fd->Close();
  return result;
}

void discardUnsealedFirecrackerCheckpoint(const firecrackerCheckpointFiles& f) {
  // A component that was not laid out has an empty path, as the virtio-fs state has for a sandbox
  // without virtio-fs. Unlinking a file that was not created yet fails harmlessly, so callers need
  // not know how far the checkpoint got.
  for (const std::string* p : {&f.State, &f.Memory, &f.Overlay, &f.VirtioFSState}) {
    if (!p->empty()) ::unlink(p->c_str());
  }
}

// ---- the checkpoint cgroup ----

Error ensureFirecrackerCheckpointCgroup() {
  const std::string dir = std::string(util::kCgroupMount) + "/" + firecrackerCheckpointCgroupName;
  for (;;) {
    // An existing directory counts as success, because all checkpoints on the host share this one
    // cgroup and it stays in place between them.
    if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return {};
    if (errno != EINTR) return Errorf("create Firecracker checkpoint cgroup: %w", Error::FromErrno(errno));
  }
}

Error withFirecrackerProcessInCheckpointCgroup(const std::string& sandbox_cgroup, int64_t pid,
                                               const std::function<Error()>& snapshot,
                                               const std::function<Error(const std::string&, int64_t)>& move,
                                               const std::function<Error()>& terminate) {
  const std::string checkpoint_cgroup = std::string("/") + firecrackerCheckpointCgroupName;
  // The cleaned form serves the comparisons alone; the moves below use the path as given. An empty
  // path bypasses CleanPath so that the check still sees it as empty.
  const std::string cleaned = sandbox_cgroup.empty() ? "" : util::CleanPath(sandbox_cgroup);
  // The VMM needs a cgroup of its own to return to. With the root or the checkpoint cgroup as its
  // home, the move there and back would not separate the snapshot's memory charge from anything.
  if (cleaned.empty() || cleaned == "/" || cleaned == checkpoint_cgroup) {
    return Errorf("Firecracker checkpoint requires a non-root sandbox cgroup");
  }
  // When this move fails the snapshot is not run, and the process is not moved again.
  if (auto err = move(checkpoint_cgroup, pid)) {
    return Errorf("move paused Firecracker VMM to checkpoint cgroup: %w", err);
  }
  // The snapshot's error is kept rather than returned at once, because the VMM has to be moved
  // back whether or not the snapshot worked.
  Error snap = snapshot();
  Error back = move(sandbox_cgroup, pid);
  if (!back) return snap;
  // A VMM that cannot return would go on running outside its sandbox's cgroup, so it is
  // terminated. This path returns an error even when the snapshot succeeded.
  Error moved = Errorf("move paused Firecracker VMM back to sandbox cgroup %s: %w", sandbox_cgroup, back);
  Error term;
  if (auto err = terminate()) term = Errorf("terminate Firecracker VMM after cgroup rollback failure: %w", err);
  return errord::Join(snap, moved, term);
}

Error Handler::withCheckpointSnapshotMemoryCharge(const std::string& cgroup, firecrackerInstance& inst,
                                                  const std::function<Error()>& snapshot,
                                                  const firecrackerPersistedState& s) {
  // Without a purely unified hierarchy the snapshot runs where the VMM already is, and neither the
  // checkpoint cgroup nor the cgroup path is looked at.
  if (util::HostCgroupLayout().mode != util::Unified) return snapshot();
  if (auto err = ensureFirecrackerCheckpointCgroup()) return err;
  const auto progs = programs();
  return withFirecrackerProcessInCheckpointCgroup(
      cgroup, s.PID, snapshot, [](const std::string& c, int64_t pid) { return attachFirecrackerProcess(c, pid); },
      [&]() -> Error {
        (void)stopInstance(progs, inst, true);  // whether the VMM is gone is looked at below
        // The process check decides, not the result of stopInstance: a stop that reported an error
        // but left no matching process counts as done. The API path and ID are compared along with
        // the pid, so a reused pid is not taken for the VMM.
        if (firecrackerProcessMatches(s.PID, progs.firecrackerPath, s.APIPath, s.ID)) {
          return Errorf("Firecracker VMM pid %d is still running", s.PID);
        }
        return {};
      });
}

Error Handler::finishCheckpointedSandbox(firecrackerInstance& inst, const std::string& id,
                                         const firecrackerPersistedState& s) {
  (void)stopInstance(programs(), inst, true);  // whether the VMM is gone is looked at below
  if (firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID)) {
    return Errorf("stop Firecracker sandbox %s after checkpoint", id);
  }
  // The exit is persisted when finish() accepts it and the instance is one to persist. A failure
  // to persist is logged and no more, as the checkpoint is sealed and the VMM gone by now.
  if (inst.finish({std::chrono::system_clock::now(), 0}) && inst.shouldPersist()) {
    if (auto err = persistInstance(inst)) logging::Warnf("firecracker: persist checkpoint exit state for %s: %v", id, err);
  }
  return {};
}

// ---- the checkpoint ----

Error Handler::Checkpoint(const util::Context& ctx, const CheckpointConfig& config) {
  const std::string& id = config.ID;
  const auto t0 = util::Clock::now();
  auto found = lookupInstance(id);
  if (!found) return found.error();
  auto inst = *found;
  // Held until the method returns, so operations on this instance that take the same mutex wait
  // for the whole checkpoint.
  std::lock_guard op(inst->operationMu);
  // The rest of the method reads this one copy of the state. Later changes to the instance, such
  // as a lost lineage or an adopted base, do not show in `s`.
  const auto s = inst->snapshot();
  if (s.Exited || !s.Configured || !firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID)) {
    return Errorf("Firecracker sandbox %s is not running", id);
  }
  if (s.VirtioFS && !firecrackerVirtioFSProcessMatches(s.VirtioFS.get(), virtiofsdPath_)) {
    return Errorf("Firecracker sandbox %s virtiofsd is not running", id);
  }
  auto api = newFirecrackerAPI(s.APIPath);
  auto requested = resolveRequestedSnapshotType(checkpointMode_, config.SnapshotType);
  if (!requested) return Errorf("Firecracker sandbox %s: %w", id, requested.error());
  // MiB to bytes: 512 MiB becomes 536870912. The cast comes first so that the shift is done in 64
  // bits.
  const int64_t memory = int64_t(s.MemoryMiB) << 20;
  auto decided = selectFirecrackerSnapshotTier(memory, s.BaseMemoryPath, s.BaseMemoryIncremental,
                                               s.BaseMemoryLineageLost, *requested);
  if (!decided) return decided.error();
  std::string tier = decided->tier;
  std::string base = decided->base;
  auto compat = buildCheckpointCompat(s.Vcpus, s.VirtioFS != nullptr);
  if (!compat) return compat.error();

  auto [files, layout_err] = prepareFirecrackerCheckpointV2(config.Directory, base, decided->layoutSize);
  if (layout_err) {
    // A layout with neither a base nor a preallocated size is already the plainest one, so there
    // is nothing to fall back to.
    if (base.empty() || decided->layoutSize < 1) {
      return Errorf("lay out Firecracker checkpoint for %s: %w", id, layout_err);
    }
    logging::Warnf("firecracker: incremental layout for %s failed, rebuilding from Full: %v", id, layout_err);
    // The incremental layout failed, so the base is given up and the layout is tried once more
    // without base or size. Tier and base are reset to match; otherwise the manifest would name a
    // base that this checkpoint does not build on.
    inst->markBaseMemoryLineageLost();
    std::tie(files, layout_err) = prepareFirecrackerCheckpointV2(config.Directory, "", 0);
    if (layout_err) return Errorf("lay out Firecracker checkpoint for %s: %w", id, layout_err);
    tier = firecrackerSnapshotFull;
    base.clear();
  }
  if (s.VirtioFS) files.VirtioFSState = config.Directory + "/" + firecrackerCheckpointVirtioFSName;

  const auto t1 = util::Clock::now();
  {
    // The guest has to answer this while it still runs, hence before the pause. Flush and the
    // optional shrink are best effort: a guest that fails or outlasts the wait is still
    // checkpointed.
    auto [fctx, cancel] = util::WithTimeout(ctx, kAgentFlushWait);
    if (auto err = requestFirecrackerAgentWaiting(fctx, s.VsockPath, firecrackerproto::MessageFlush, kAgentFlushWait)) {
      logging::Debugf("firecracker: guest flush before checkpointing %s skipped: %v", id, err);
    }
    cancel();
  }
  const auto t2 = util::Clock::now();
  if (shrinkBeforeCheckpoint_) {
    auto [sctx, cancel] = util::WithTimeout(ctx, kAgentFlushWait);
    if (auto err = requestFirecrackerAgentWaiting(sctx, s.VsockPath, firecrackerproto::MessageShrink, kAgentFlushWait)) {
      logging::Debugf("firecracker: guest shrink before checkpointing %s skipped: %v", id, err);
    }
    cancel();
  }
  if (auto err = api.request(ctx, "PATCH", "/vm", Json{{"state", "Paused"}})) {
    // The undo step is not registered yet, so this path removes the laid-out files itself and
    // sends no resume.
    discardUnsealedFirecrackerCheckpoint(files);
    return Errorf("pause Firecracker sandbox %s: %w", id, err);
  }

  // From here on a failure resumes the VM and tells the guest, unless the hand-off was released.
  util::Undo undo;
  undo.Add([&]() -> Error {
    // With the VMM gone there is nothing to resume, and the original error is passed on alone.
    if (!firecrackerProcessMatches(s.PID, binary_, s.APIPath, s.ID)) return {};
    // Detached from the caller's cancellation, since a cancelled request is one of the failures
    // that lead here and the VM must still be resumed. The 15 seconds cover both requests.
    auto [uctx, cancel] = util::WithTimeout(util::WithoutCancel(ctx), 15s);
    util::ScopeGuard done([&] { cancel(); });
    if (auto e = api.request(uctx, "PATCH", "/vm", Json{{"state", "Resumed"}})) {
      return Errorf("resume Firecracker sandbox %s after checkpoint failure: %w", id, e);
    }
    // Sent after the resume, because the agent inside a paused guest cannot answer.
    if (auto e = requestFirecrackerAgentWaiting(uctx, s.VsockPath, firecrackerproto::MessageCheckpoint,
                                                firecrackerproto::CheckpointRequest{.outcome = "error"},
                                                kAgentRequestWait)) {
      return Errorf("release Firecracker sandbox %s after checkpoint failure: %w", id, e);
    }
    return {};
  });

  const auto t3 = util::Clock::now();
  // Copied between pause and snapshot, while the guest cannot write, so that the writable layer
  // and the memory image describe the same moment.
  if (auto err = cloneFileOpts(s.OverlayPath, files.Overlay)) {
    discardUnsealedFirecrackerCheckpoint(files);
    return undo.Run(Errorf("snapshot Firecracker writable layer for %s: %w", id, err));
  }
  const auto t4 = util::Clock::now();
  bool attempted = false;
  Error snap = withCheckpointSnapshotMemoryCharge(
      config.CgroupPath, *inst,
      [&]() -> Error {
        attempted = true;
        return api.createSnapshot(ctx, files.State, files.Memory, files.VirtioFSState, tier);
      },
      s);
  if (snap) {
    // A failure before createSnapshot was called, such as a refused cgroup move, leaves the base
    // lineage as it was. Once the call was made the lineage is given up, even if the error came
    // from moving the VMM back.
    if (attempted) inst->markBaseMemoryLineageLost();
    discardUnsealedFirecrackerCheckpoint(files);
    return undo.Run(Errorf("create Firecracker %s snapshot for %s: %w", tier, id, snap));
  }
  const auto t5 = util::Clock::now();
  Error resume_err;
  // The VM resumes before the checkpoint is sealed, which keeps the digest work out of the pause.
  // A failed resume is remembered while sealing goes on. Once resumed, the undo step is dismissed
  // and later failures leave the VM running.
  if (config.LeaveRunning) {
    if (auto err = api.request(ctx, "PATCH", "/vm", Json{{"state", "Resumed"}})) {
      resume_err = Errorf("resume Firecracker sandbox %s: %w", id, err);
    } else {
      if (auto e = requestFirecrackerAgentWaiting(ctx, s.VsockPath, firecrackerproto::MessageCheckpoint,
                                                  firecrackerproto::CheckpointRequest{.outcome = "resume"},
                                                  kAgentRequestWait)) {
        logging::Warnf("firecracker: release checkpointed sandbox %s: %v", id, e);
      }
      undo.Dismiss();
    }
  }
  const auto t6 = util::Clock::now();
  struct stat mem {};
  if (::lstat(files.Memory.c_str(), &mem) != 0) {
    Error err = Error::FromErrno(errno);
    inst->markBaseMemoryLineageLost();
    discardUnsealedFirecrackerCheckpoint(files);
    return undo.Run(errord::Join(resume_err, Errorf("inspect Firecracker checkpoint memory for %s: %w", id, err)));
  }
  firecrackerCheckpointManifest manifest;
  manifest.SnapshotType = tier;
  manifest.MemorySize = mem.st_size;
  manifest.VirtioFS = s.VirtioFS != nullptr;
  manifest.Compat = *compat;
  // The base is recorded by the name of its directory, not by a full path: a base of /c/one/mem
  // gives "one".
  if (!base.empty()) manifest.BaseMemory = util::Base(util::Dir(base));
  if (auto err = finalizeFirecrackerCheckpointV2(ctx, manifest, files)) {
    inst->markBaseMemoryLineageLost();
    discardUnsealedFirecrackerCheckpoint(files);
    return undo.Run(errord::Join(resume_err, Errorf("seal Firecracker checkpoint for %s: %w", id, err)));
  }
  // Adopted after sealing, past the last place where the files are discarded, so the instance does
  // not end up with a deleted file as its base.
  adoptCheckpointMemory(*inst, files.Memory, false);
  if (auto err = persistInstance(*inst)) {
    logging::Warnf(
        "firecracker: persist adopted base for %s failed (recovery forces a Full snapshot after the next daemon "
        "restart): %v",
        id, err);
  }
  if (!writeback_->schedule(files.Memory)) {
    logging::Warnf("firecracker: checkpoint memory writeback queue is full; skip %s", files.Memory);
  }
  const auto t7 = util::Clock::now();
  const int64_t mib = int64_t(mem.st_size) >> 20;
  logging::Infof(
      "firecracker: checkpointed sandbox %s type=%s memory=%dMiB dir=%s phases: layout=%dms flush=%dms pause=%dms "
      "snapshot=%dms overlay=%dms resume=%dms seal=%dms total=%dms",
      id, tier, mib, config.Directory, msSince(t0, t1), msSince(t1, t2), msSince(t2, t3), msSince(t4, t5),
      msSince(t3, t4), msSince(t5, t6), msSince(t6, t7), msSince(t0, t7));
  if (config.LeaveRunning) {
    // The checkpoint stays sealed and adopted although an error is returned; running the undo
    // tries the resume a second time.
    if (resume_err) return undo.Run(resume_err);
    logging::Infof("firecracker: checkpointed sandbox %s type=%s memory=%dMiB dir=%s", id, tier, mib,
                   config.Directory);
    return {};
  }
  // If the VMM survived the stop, the undo resumes it and the caller gets the error. Otherwise the
  // undo is dismissed, as there is no VM left to resume.
  if (auto err = finishCheckpointedSandbox(*inst, id, s)) return undo.Run(err);
  undo.Dismiss();
  return {};
}

}  // namespace corvalod::runtime::firecracker
