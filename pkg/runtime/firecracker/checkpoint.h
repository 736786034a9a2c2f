// Pieces of a Firecracker checkpoint that stand apart from the handler: the write-back of new
// memory files, the removal of an unsealed checkpoint and the checkpoint cgroup of hosts whose
// cgroups are v2 alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/util/channel.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/checkpoint_format.h"

namespace corvalod::runtime::firecracker {

inline constexpr size_t checkpointWritebackDepth = 256;
inline constexpr int checkpointWritebackWorkers = 4;
inline constexpr char firecrackerCheckpointCgroupName[] = "corvalod-firecracker-checkpoint";

using checkpointWritebackFunc = std::function<errord::Error(const std::string& path)>;

// A bounded queue of memory files whose write-out is started in the background by its workers,
// which it owns: they finish the paths already queued and are joined when it goes.
class checkpointWritebackScheduler {
 public:
  ~checkpointWritebackScheduler() {
    if (queue) queue->Close();
    workers.clear();
  }
  // False when the queue is full; the path is then dropped. Never waits.
  bool schedule(const std::string& path) { return queue->TrySend(path); }
  std::shared_ptr<util::Channel<std::string>> queue;
  std::vector<std::jthread> workers;
};
std::shared_ptr<checkpointWritebackScheduler> newCheckpointWritebackSchedulerWith(
    int workers, size_t depth, checkpointWritebackFunc fn);
// Starts the write-out of the file's dirty pages without waiting for it.
[[nodiscard]] errord::Error startCheckpointMemoryWriteback(const std::string& path);

// Removes the components that are set; errors are ignored and the directory stays.
void discardUnsealedFirecrackerCheckpoint(const firecrackerCheckpointFiles& files);

// Makes the checkpoint cgroup at the top of the unified hierarchy.
[[nodiscard]] errord::Error ensureFirecrackerCheckpointCgroup();
// Moves the VMM into the checkpoint cgroup, runs `snapshot` and moves it back; when moving back
// fails the VMM is terminated. The three errors come back joined, in that order.
[[nodiscard]] errord::Error withFirecrackerProcessInCheckpointCgroup(
    const std::string& sandbox_cgroup, int64_t pid, const std::function<errord::Error()>& snapshot,
    const std::function<errord::Error(const std::string& cgroup, int64_t pid)>& move,
    const std::function<errord::Error()>& terminate);

// The components a restore uses: for an archive extracted into `state_dir` and `overlay`; for a
// directory its own files, verified, with a copy of its writable layer at `overlay`. With the
// memory size in bytes.
std::tuple<firecrackerCheckpointFiles, int64_t, errord::Error> instantiateFirecrackerCheckpoint(
    const util::Context& ctx, const firecrackerCheckpointArtifact& artifact, checkpointDigestCache& cache,
    const std::string& checkpoint_dir, const std::string& state_dir, const std::string& overlay);

}  // namespace corvalod::runtime::firecracker
