// Checkpoint policy: which snapshot tier a checkpoint takes, the memory file the next
// SoftDirty or Incremental snapshot starts from, and the fingerprint of the host stack that a
// checkpoint records and a restore compares.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/runtime/firecracker/checkpoint_format.h"
#include "pkg/runtime/firecracker/instance.h"

namespace corvalod::runtime::firecracker {

inline constexpr char firecrackerSnapshotFull[] = "Full";
inline constexpr char firecrackerSnapshotSoftDirty[] = "SoftDirty";
inline constexpr char firecrackerSnapshotIncremental[] = "Incremental";

// The requested type under the handler's checkpoint mode ("full" or "incremental").
[[nodiscard]] errord::Result<std::string> resolveRequestedSnapshotType(const std::string& mode,
                                                                       const std::string& requested);

struct firecrackerSnapshotTier {
  std::string tier;
  std::string base;  // the memory file to lay out "memory" from; empty: none
  bool incremental = false;
  int64_t layoutSize = 0;  // a sparse "memory" of this size when there is no base
};
[[nodiscard]] errord::Result<firecrackerSnapshotTier> selectFirecrackerSnapshotTier(
    int64_t memory_size, const std::string& base, bool base_incremental, bool lineage_lost,
    const std::string& requested);

// A regular file (links not followed) of exactly `memory_size` bytes.
bool firecrackerBaseMemoryUsable(const std::string& path, int64_t memory_size);
// Takes `path` as the VM's base memory, or marks the lineage lost when it is no non-empty
// regular file. The caller persists the state.
void adoptCheckpointMemory(firecrackerInstance& instance, const std::string& path, bool incremental);
// The lowercase hex SHA-256 of a whole file.
[[nodiscard]] errord::Result<std::string> digestFirecrackerStackFile(const std::string& path);

// The files and settings of the host stack, as the handler is configured.
struct firecrackerStack {
  std::string binary;
  std::string kernel;
  std::string initrd;  // empty: none configured
  std::string kernelArgs;
  std::string virtiofsd;
};

// The stack's fingerprint, each file hashed once per handler: a file replaced on disk later is
// not noticed until the daemon starts again.
class firecrackerStackFingerprint {
 public:
  explicit firecrackerStackFingerprint(firecrackerStack stack) : stack_(std::move(stack)) {}
  // For a VM of `vcpus` vCPUs, with or without virtio-fs.
  [[nodiscard]] errord::Result<firecrackerCheckpointCompat> build(uint32_t vcpus, bool virtio_fs);
  // Refuses a checkpoint recorded on another VMM, virtiofsd, kernel, initrd or kernel command line;
  // an empty recorded value matches anything, and the vCPU count is not compared.
  [[nodiscard]] errord::Error verify(const firecrackerCheckpointArtifact& artifact);

 private:
  const firecrackerStack stack_;
  std::mutex compatMu_;
  std::optional<firecrackerCheckpointCompat> compatDigests_;  // guarded by compatMu_
};

}  // namespace corvalod::runtime::firecracker
