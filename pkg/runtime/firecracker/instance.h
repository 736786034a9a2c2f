// One record per micro-VM: its persisted "state.json", its exit, and the tasks that watch it.
//
// The exit is recorded once (`finish`): the guest agent's report of the workload's exit wins
// when it comes before the VMM is reaped or within 250 ms after; otherwise the host's view of
// how the VMM ended decides. Before any signal, and at every poll, the VMM's identity in /proc
// (executable, API socket and sandbox ID on its command line) proves that the recorded pid is
// still this VM's VMM.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "internal/util/context.h"
#include "internal/util/process.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/virtiofs.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::runtime::firecracker {

// The record in "state.json", keys in this order.
struct firecrackerPersistedState {
  std::string ID;
  int64_t PID = 0;
  std::string BundlePath;
  std::string APIPath;
  std::string VsockPath;
  std::string OverlayPath;
  std::shared_ptr<const firecrackerVirtioFSState> VirtioFS;  // null: no share
  std::string CreatedAt;
  uint32_t MemoryMiB = 0;
  uint32_t Vcpus = 0;
  std::string BaseMemoryPath;
  bool BaseMemoryIncremental = false;
  bool BaseMemoryLineageLost = false;
  bool Configured = false;
  bool Exited = false;
  std::string ExitedAt;
  int64_t ExitCode = 0;
};

// The state file's text: two-space indentation, no final newline.
std::string encodeFirecrackerState(const firecrackerPersistedState& state);
// Lenient: unknown keys are ignored, missing ones stay zero.
[[nodiscard]] errord::Result<firecrackerPersistedState> decodeFirecrackerState(
    std::string_view text);
// RFC 3339 in the local zone with up to nine fraction digits, trailing zeros dropped.
std::string firecrackerTimeText(std::chrono::system_clock::time_point t);
// "<bundle>/firecracker/state.json".
std::string firecrackerStatePath(const std::string& bundle_path);

class firecrackerInstance {
 public:
  explicit firecrackerInstance(firecrackerPersistedState state) : state_(std::move(state)) {}

  firecrackerPersistedState snapshot() const;
  void markDeleting();
  void markConfigured();
  void setMemoryMiB(uint32_t size);
  void setVcpus(uint32_t count);
  void setBaseMemory(const std::string& path, bool incremental);
  void markBaseMemoryLineageLost();
  // Records the exit; true only for the call that recorded it.
  bool finish(const Exit& exit);
  Exit result() const;
  bool shouldPersist() const;

  // The one-shot `done` signal.
  bool done() const;
  // True once done; false when `ctx` ended first.
  bool waitDone(const util::Context& ctx) const;
  // True once done; false after `timeout`.
  bool waitDoneFor(std::chrono::milliseconds timeout) const;

  // Held by Delete and Checkpoint for their whole run; never taken while `mu_` is held.
  std::mutex operationMu;

 private:
  mutable std::shared_mutex mu_;
  firecrackerPersistedState state_;  // guarded by mu_
  Exit exit_;                        // guarded by mu_
  bool deleting_ = false;            // guarded by mu_
  std::once_flag doneOnce_;
  mutable std::mutex doneMu_;
  mutable std::condition_variable_any doneCv_;
  bool done_ = false;  // guarded by doneMu_
};

// What the exit paths need of the handler: the two program paths.
struct firecrackerPrograms {
  std::string firecrackerPath;
  std::string virtiofsdPath;
};

// Writes the state file (mode 0600, atomically).
[[nodiscard]] errord::Error persistInstance(const firecrackerInstance& instance);
// A read error keeps its errno (ENOENT for a missing file); "decode %s: %w" when it is no record.
[[nodiscard]] errord::Result<firecrackerPersistedState> readFirecrackerState(
    const std::string& bundle_path);

// Whether `pid` is, right now, the VMM run as `program` with this API socket and sandbox ID.
bool firecrackerProcessMatches(int64_t pid, const std::string& program,
                               const std::string& api_path, const std::string& sandbox_id);
// The kill(2) through which the VMM is signalled; tests put in one whose SIGKILL the VMM outlives,
// as a VMM in uninterruptible sleep does for as long as it sleeps.
using firecrackerKillFunc = int (*)(pid_t, int);
extern std::atomic<firecrackerKillFunc> firecrackerKill;
// How long killFirecrackerProcess waits for the VMM to end after SIGKILL (1 s); tests shorten it.
extern std::atomic<std::chrono::milliseconds> firecrackerKillWait;

// Nothing is sent (success) when the identity test fails; the whole group when the VMM leads it.
[[nodiscard]] errord::Error signalFirecrackerProcess(const firecrackerPersistedState& state,
                                                     const std::string& program, int sig);
// True once the VMM is gone; false when it is still there after `timeout` or when `ctx` ends.
// Waits on the VMM's pidfd.
bool waitFirecrackerProcess(const firecrackerPersistedState& state, const std::string& program,
                            std::chrono::milliseconds timeout,
                            const util::Context& ctx = util::Background());
// Sends the VMM SIGKILL (signalFirecrackerProcess) and waits firecrackerKillWait for it to end;
// false when it is still there (in uninterruptible sleep, say).
bool killFirecrackerProcess(const firecrackerPersistedState& state, const std::string& program);
// Stops the VMM (after a 2 s grace unless `force`), then cleans up the virtio-fs share. An error
// when the VMM is still there 1 s after SIGKILL (in uninterruptible sleep, say): it still holds
// the sandbox's TAP, cgroup and files.
[[nodiscard]] errord::Error stopInstance(const firecrackerPrograms& programs,
                                         firecrackerInstance& instance, bool force);
// Removes the sandbox's runtime directory under `runtime_root`, only when `api_path` lies in it.
[[nodiscard]] errord::Error cleanupRuntimeDirectory(const std::string& runtime_root,
                                                    const std::string& sandbox_id,
                                                    const std::string& api_path);
// The sandbox's exit code from the result of waiting for the VMM.
int firecrackerHostExitCode(const errord::Result<util::ExitStatus>& waited);

// The three tasks of a VM, each run on a thread the handler owns (Handler::startWait*); they hold
// the instance and a copy of the programs, never the handler. When `stop` (or `ctx`) ends they
// return and leave the processes running, for the next daemon to find.
void waitCommand(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                 std::unique_ptr<util::Process> command,
                 const util::Context& stop = util::Background());
void waitGuest(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
               util::Context ctx);
void waitVirtioFS(firecrackerPrograms programs, std::shared_ptr<firecrackerInstance> instance,
                  std::shared_ptr<firecrackerVirtioFSProcess> process,
                  const util::Context& stop = util::Background());

}  // namespace corvalod::runtime::firecracker
