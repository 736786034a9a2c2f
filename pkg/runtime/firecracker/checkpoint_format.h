// The on-disk form of a Firecracker checkpoint.
//
// Checkpoints are written as a directory (layout 2): "vmstate", "memory", "overlay.ext4",
// "virtiofs.state" with virtio-fs, and "manifest.json", written last, which seals the others with
// the digests of "vmstate" and "virtiofs.state". Restores also read the older layout 1: one tar
// archive "checkpoint.img" (gzip optional) holding "vmstate", "memory" and "overlay.ext4", whose
// components may be sparse (two private pax records after a format marker entry). Layout 1 is
// never written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "internal/util/context.h"
#include "internal/util/tar_reader.h"
#include "pkg/errord/errord.h"

namespace corvalod::runtime::firecracker {

inline constexpr int64_t firecrackerCheckpointMaxComponent = int64_t(1) << 44;  // 16 TiB
inline constexpr int firecrackerCheckpointVersion2 = 2;
inline constexpr size_t firecrackerCheckpointMaxExtents = size_t(1) << 20;
inline constexpr size_t checkpointDigestCacheMaxEntries = 1024;
inline constexpr size_t firecrackerCheckpointCopyChunk = size_t(1) << 20;

inline constexpr char firecrackerCheckpointManifestName[] = "manifest.json";
inline constexpr char firecrackerCheckpointArchiveName[] = "checkpoint.img";
inline constexpr char firecrackerCheckpointStateName[] = "vmstate";
inline constexpr char firecrackerCheckpointMemoryName[] = "memory";
inline constexpr char firecrackerCheckpointOverlayName[] = "overlay.ext4";
inline constexpr char firecrackerCheckpointVirtioFSName[] = "virtiofs.state";
inline constexpr char firecrackerCheckpointFormatMarker[] = ".corvalod-checkpoint-format";
inline constexpr char firecrackerSparseSizeRecord[] = "VOSTREL.corvalod.sparse.size";
inline constexpr char firecrackerSparseMapRecord[] = "VOSTREL.corvalod.sparse.map";

enum firecrackerCheckpointLayout {
  firecrackerCheckpointLayoutV1Archive = 1,
  firecrackerCheckpointLayoutV2Directory = 2,
};

// The host stack that took a checkpoint; empty or zero fields are left out of the manifest.
struct firecrackerCheckpointCompat {
  std::string Arch;
  std::string Firecracker;
  std::string VirtioFSD;
  std::string Kernel;
  std::string Initrd;
  uint32_t Vcpus = 0;
  std::string KernelArgs;
  bool operator==(const firecrackerCheckpointCompat&) const = default;
};

struct firecrackerCheckpointManifest {
  int64_t Version = 0;
  std::string SnapshotType;
  int64_t MemorySize = 0;
  std::string BaseMemory;
  bool VirtioFS = false;
  std::optional<firecrackerCheckpointCompat> Compat;
  std::string CreatedAt;
  std::map<std::string, std::string> Digests;
};

struct firecrackerCheckpointFiles {
  std::string State;
  std::string Memory;
  std::string Overlay;
  std::string VirtioFSState;  // empty without virtio-fs
};

struct firecrackerCheckpointArtifact {
  firecrackerCheckpointLayout Layout = firecrackerCheckpointLayoutV2Directory;
  std::string Dir;
  std::optional<firecrackerCheckpointManifest> Manifest;  // layout 2 only
  firecrackerCheckpointFiles Files;                       // layout 2 only
  std::string archivePath() const { return Dir + "/" + firecrackerCheckpointArchiveName; }
};

struct firecrackerSparseExtent {
  int64_t Offset = 0;
  int64_t Length = 0;
  bool operator==(const firecrackerSparseExtent&) const = default;
};

// The manifest's text: two-space indentation and one final newline.
[[nodiscard]] errord::Result<std::string> encodeFirecrackerCheckpointManifest(
    const firecrackerCheckpointManifest& manifest);
// Unknown keys are ignored; a value of the wrong type or a "created_at" that is no RFC 3339 time
// is an error.
[[nodiscard]] errord::Result<firecrackerCheckpointManifest> decodeFirecrackerCheckpointManifest(
    std::string_view text);

[[nodiscard]] errord::Error checkFirecrackerCheckpointDirVacant(const std::string& dir);
// Creates the directory (0700), checks that it is vacant and lays out "memory": a reflink copy of
// `base_memory`, or a sparse file of `memory_size` bytes. The paths come back also on failure.
std::pair<firecrackerCheckpointFiles, errord::Error> prepareFirecrackerCheckpointV2(
    const std::string& dir, const std::string& base_memory, int64_t memory_size);
// Fills in version, time and digests and writes "manifest.json" beside `files.State`.
[[nodiscard]] errord::Error finalizeFirecrackerCheckpointV2(const util::Context& ctx,
                                                            firecrackerCheckpointManifest manifest,
                                                            const firecrackerCheckpointFiles& files);
[[nodiscard]] errord::Result<firecrackerCheckpointManifest> readFirecrackerCheckpointManifest(
    const std::string& dir);
[[nodiscard]] errord::Result<firecrackerCheckpointArtifact> openFirecrackerCheckpoint(
    const std::string& dir);

// Digests of components that were hashed before, by path, size and modification time.
class checkpointDigestCache {
 public:
  [[nodiscard]] errord::Error verifyFirecrackerCheckpointDigests(
      const util::Context& ctx, const firecrackerCheckpointArtifact& artifact);
  size_t size() const;

 private:
  struct cachedCheckpointDigest {
    int64_t size = 0;
    int64_t modTimeNs = 0;
    std::string digest;
  };
  // Only with mu_ held.
  std::optional<std::string> lookup(const std::string& path, int64_t size, int64_t mod_time_ns) const;
  void remember(const std::string& path, int64_t size, int64_t mod_time_ns, std::string digest);

  mutable std::mutex mu_;
  std::optional<std::map<std::string, cachedCheckpointDigest>> entries_;  // guarded by mu_
};

// Incremental SHA-256 answered in lowercase hex: the checkpoint components' and the stack files'
// digests.
class firecrackerSHA256 {
 public:
  firecrackerSHA256();
  ~firecrackerSHA256();
  firecrackerSHA256(const firecrackerSHA256&) = delete;
  firecrackerSHA256& operator=(const firecrackerSHA256&) = delete;
  void update(const char* p, size_t n);
  // Ends the digest; call once.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

[[nodiscard]] errord::Result<std::string> digestFirecrackerCheckpointComponent(
    const util::Context& ctx, const std::string& name, const std::string& path);

[[nodiscard]] errord::Error validateFirecrackerCheckpointMetadata(const util::TarHeader& header,
                                                                  bool marker_seen);
struct firecrackerSparseHeader {
  int64_t length = 0;
  std::vector<firecrackerSparseExtent> extents;
  bool sparse = false;
};
[[nodiscard]] errord::Result<firecrackerSparseHeader> parseFirecrackerSparseHeader(
    const util::TarHeader& header);
// Writes "vmstate", "memory" and "overlay.ext4" of the archive to `dest`'s State, Memory and
// Overlay; every file it made is removed again when it fails.
[[nodiscard]] errord::Error extractFirecrackerCheckpointArchive(
    const util::Context& ctx, const std::string& archive, const firecrackerCheckpointFiles& dest);

// Reads up to n bytes (0 at the end); writes n bytes and returns how many it took.
using checkpointReader = std::function<errord::Result<size_t>(char* buf, size_t n)>;
using checkpointWriter = std::function<errord::Result<size_t>(const char* buf, size_t n)>;
// Copies in 1 MiB chunks, checking `ctx` before every read; the bytes written and the error.
std::pair<int64_t, errord::Error> copyFirecrackerCheckpoint(const util::Context& ctx,
                                                            const checkpointWriter& dst,
                                                            const checkpointReader& src);

}  // namespace corvalod::runtime::firecracker
