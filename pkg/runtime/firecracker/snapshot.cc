/*
 * Decides which kind of snapshot a checkpoint takes, tracks the memory file the next one builds
 * on, and ties checkpoints to the host stack they were made on. An empty type left by the mode
 * rule lets the tier choice pick for itself from the memory size, the base and the lineage flags.
 * Adoption sets that base, or marks it lost, which steers the next choice. The fingerprint stands
 * apart: it hashes the stack's files into a cache under a mutex and compares them with what a
 * checkpoint recorded.
 */
#include "pkg/runtime/firecracker/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "internal/logging/logging.h"
#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/runtime/firecracker/checkpoint_format.h"

namespace corvalod::runtime::firecracker {

using errord::Error;
using errord::Errorf;

// Incremental mode hands the request on unchecked, even when empty or unknown;
// selectFirecrackerSnapshotTier refuses unknown names later. Any other mode behaves as full: empty
// becomes "Full", and "SoftDirty" is an error.
errord::Result<std::string> resolveRequestedSnapshotType(const std::string& mode,
                                                         const std::string& requested) {
  if (mode == "incremental") return requested;
  if (requested.empty() || requested == firecrackerSnapshotFull) return std::string(firecrackerSnapshotFull);
  return errord::Unexpected(Errorf("snapshot type %q requires checkpoint_mode = %q (currently %q)", requested,
                                   "incremental", mode));
}

bool firecrackerBaseMemoryUsable(const std::string& path, int64_t memory_size) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == memory_size;
}

// First weakens the inputs, then decides. With a size of 4096 and a base file of 1 byte, the base
// is dropped and the lineage counts as lost: an empty request then gives Full, while SoftDirty and
// Incremental are refused.
errord::Result<firecrackerSnapshotTier> selectFirecrackerSnapshotTier(int64_t m, const std::string& base,
                                                                      bool incremental, bool lost,
                                                                      const std::string& requested) {
  std::string b = base;
  bool i = incremental;
  bool l = lost;
  // A size of 0 means there is nothing to compare with, so the base is left unchecked.
  if (m > 0 && !b.empty() && !firecrackerBaseMemoryUsable(b, m)) {
    b.clear();
    l = true;
  }
  // A lost lineage overrides even a base that is still intact on disk.
  if (l) {
    b.clear();
    i = false;
  }
  if (requested.empty()) {
    // Unlike a requested Full, this one hands the base on.
    if (m == 0) return firecrackerSnapshotTier{firecrackerSnapshotFull, b, false, 0};
    if (b.empty()) return firecrackerSnapshotTier{firecrackerSnapshotFull, "", false, 0};
    // A base adopted without the incremental flag supports SoftDirty only.
    if (!i) return firecrackerSnapshotTier{firecrackerSnapshotSoftDirty, b, false, m};
    return firecrackerSnapshotTier{firecrackerSnapshotIncremental, b, true, m};
  }
  if (requested == firecrackerSnapshotFull) return firecrackerSnapshotTier{firecrackerSnapshotFull, "", false, 0};
  if (requested == firecrackerSnapshotSoftDirty) {
    if (l) {
      return errord::Unexpected(Errorf(
          "Firecracker SoftDirty checkpoint has no usable base (lineage lost by a failed checkpoint or a daemon "
          "restart); take a Full checkpoint first"));
    }
    // The base may be empty here if none was ever lost; the layout then starts from a sparse file
    // of `m` bytes.
    return firecrackerSnapshotTier{firecrackerSnapshotSoftDirty, b, false, m};
  }
  if (requested == firecrackerSnapshotIncremental) {
    // A lost lineage has already cleared both values, so it needs no test of its own.
    if (!b.empty() && i) return firecrackerSnapshotTier{firecrackerSnapshotIncremental, b, true, m};
    return errord::Unexpected(
        Errorf("Firecracker Incremental checkpoint needs the pagemap base a restore establishes"));
  }
  return errord::Unexpected(Errorf("unsupported Firecracker snapshot type %q", requested));
}

// Reports no error to the caller: a bad file costs the next checkpoint its base, not the current
// operation. The logged error is empty when the path exists but is no regular file or has no
// bytes.
void adoptCheckpointMemory(firecrackerInstance& instance, const std::string& path, bool incremental) {
  struct stat st {};
  Error err;
  if (::lstat(path.c_str(), &st) != 0) err = Error::FromErrno(errno);
  if (!err && S_ISREG(st.st_mode) && st.st_size > 0) {
    instance.setBaseMemory(path, incremental);
    return;
  }
  logging::Warnf("firecracker: checkpoint base %s is not a usable regular file: %v", path, err);
  instance.markBaseMemoryLineageLost();
}

errord::Result<std::string> digestFirecrackerStackFile(const std::string& path) {
  auto fd = util::OpenFd(path, O_RDONLY | O_CLOEXEC);
  if (!fd) return errord::Unexpected(fd.error());
  firecrackerSHA256 h;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return errord::Unexpected(Error::FromErrno(errno));
    }
    if (n == 0) break;
    h.update(buf.data(), size_t(n));
  }
  return h.hex();
}

// The lock is held while hashing, so callers arriving together wait for one result instead of each
// reading the files.
errord::Result<firecrackerCheckpointCompat> firecrackerStackFingerprint::build(uint32_t vcpus, bool virtio_fs) {
  std::lock_guard lock(compatMu_);
  if (!compatDigests_) {
    // Filled in a local and cached only once complete, so a failed digest leaves nothing behind
    // and the next call starts over.
    firecrackerCheckpointCompat c;
    c.Arch = "amd64";
    auto vmm = digestFirecrackerStackFile(stack_.binary);
    if (!vmm) return errord::Unexpected(Errorf("digest Firecracker binary: %w", vmm.error()));
    c.Firecracker = *vmm;
    auto kernel = digestFirecrackerStackFile(stack_.kernel);
    if (!kernel) return errord::Unexpected(Errorf("digest Firecracker guest kernel: %w", kernel.error()));
    c.Kernel = *kernel;
    if (!stack_.initrd.empty()) {
      auto initrd = digestFirecrackerStackFile(stack_.initrd);
      if (!initrd) return errord::Unexpected(Errorf("digest Firecracker initrd: %w", initrd.error()));
      c.Initrd = *initrd;
    }
    compatDigests_ = c;
  }
  // Hashed on first need, so a host that never uses virtio-fs can lack the binary.
  if (virtio_fs && compatDigests_->VirtioFSD.empty()) {
    auto d = digestFirecrackerStackFile(stack_.virtiofsd);
    if (!d) return errord::Unexpected(Errorf("digest virtiofsd binary: %w", d.error()));
    compatDigests_->VirtioFSD = *d;
  }
  // Per-call values go into a copy. An earlier call may have cached the virtiofsd digest, which
  // must not appear in a fingerprint without virtio-fs.
  firecrackerCheckpointCompat out = *compatDigests_;
  if (!virtio_fs) out.VirtioFSD.clear();
  out.Vcpus = vcpus;
  out.KernelArgs = stack_.kernelArgs;
  return out;
}

Error firecrackerStackFingerprint::verify(const firecrackerCheckpointArtifact& artifact) {
  if (!artifact.Manifest || !artifact.Manifest->Compat) return {};
  const auto& recorded = *artifact.Manifest->Compat;
  // A recorded virtiofsd digest also asks for the local one; otherwise it would be compared with
  // an empty string and refused.
  auto local = build(recorded.Vcpus, artifact.Manifest->VirtioFS || !recorded.VirtioFSD.empty());
  if (!local) return local.error();
  std::vector<std::string> mismatched;
  for (const auto& [key, want, have] :
       {std::tuple<const char*, const std::string&, const std::string&>{"arch", recorded.Arch, local->Arch},
        {"firecracker", recorded.Firecracker, local->Firecracker},
        {"virtiofsd", recorded.VirtioFSD, local->VirtioFSD},
        {"kernel", recorded.Kernel, local->Kernel},
        {"initrd", recorded.Initrd, local->Initrd},
        {"kernel_args", recorded.KernelArgs, local->KernelArgs}}) {
    // The rule works one way: a checkpoint without an initrd digest passes on a host that has one,
    // but a recorded digest fails on a host without.
    if (!want.empty() && want != have) mismatched.push_back(key);
  }
  if (mismatched.empty()) return {};
  return Errorf("Firecracker checkpoint %s was built on an incompatible stack (mismatched: %s)",
                artifact.Files.State, util::JoinStrings(mismatched, ", "));
}

}  // namespace corvalod::runtime::firecracker
