// The OCI image manager's own key/value file ("metadata.db" in its "oci" directory): one record
// per unpacked layer, per chain lower directory, per mounted image and per mount being made, and
// the stable directory names of layers ("l%d") and chains ("c%d").
//
// Every operation is one transaction; each write commits and syncs before it returns. The file is
// held open, under its exclusive flock, from openMetadataStore to close, so no second process (or
// second store in this process) works on it meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/imagemanager/imageconfig/process.h"

namespace corvalod::oci {

inline constexpr errord::Sentinel ErrLayerNotFound{"layer not found"};
inline constexpr errord::Sentinel ErrChainNotFound{"chain not found"};

// JSON: "digest", "path", "size_bytes", "ref_count", "ref_zero_at_unix", "last_used_unix".
struct LayerRecord {
  std::string Digest;
  std::string Path;
  int64_t SizeBytes = 0;
  int64_t RefCount = 0;
  int64_t RefZeroAtUnix = 0;
  int64_t LastUsedUnix = 0;

  bool operator==(const LayerRecord&) const = default;
};

// JSON: "chain_id", "path", "ref_count", "ref_zero_at_unix", "last_used_unix".
struct ChainRecord {
  std::string ChainID;
  std::string Path;
  int64_t RefCount = 0;
  int64_t RefZeroAtUnix = 0;
  int64_t LastUsedUnix = 0;

  bool operator==(const ChainRecord&) const = default;
};

// Lists held in an optional are written as null when never set and [] when set but empty; the
// plain lists and the process are left out when empty.
struct OciMountRecord {
  std::string ImageURL;
  std::string MountID;
  std::string MountPath;
  std::optional<std::vector<std::string>> LayerDigests;
  std::vector<std::string> ChainIDs;
  std::optional<std::vector<std::string>> LowerDirs;
  std::vector<std::string> Env;
  std::optional<imageconfig::Process> ImageProcess;
  int64_t CreatedAtUnix = 0;

  bool operator==(const OciMountRecord&) const = default;
};

struct OciMountTxnRecord {
  std::string ImageURL;
  std::string MountID;
  std::string MountPath;
  std::optional<std::vector<std::string>> LayerDigests;
  std::vector<std::string> ChainIDs;
  std::optional<std::vector<std::string>> LowerDirs;
  int64_t CreatedAtUnix = 0;

  bool operator==(const OciMountTxnRecord&) const = default;
};

// The record encodings, exactly as stored.
std::string MarshalLayerRecord(const LayerRecord& r);
std::string MarshalChainRecord(const ChainRecord& r);
std::string MarshalMountRecord(const OciMountRecord& r);
std::string MarshalMountTxnRecord(const OciMountTxnRecord& r);

// Thread safety: every operation may be called from any thread. Read-only transactions share a
// reader lock; a read-write transaction holds it exclusively (the file is opened without LMDB's
// own lock table, which the file lock makes unnecessary).
class metadataStore {
 public:
  ~metadataStore();
  metadataStore(const metadataStore&) = delete;
  metadataStore& operator=(const metadataStore&) = delete;

  // Closes the file and releases its lock; nothing when it is closed already.
  [[nodiscard]] errord::Error close();

  [[nodiscard]] errord::Error putLayer(const LayerRecord& r);
  [[nodiscard]] errord::Result<std::optional<LayerRecord>> getLayer(const std::string& digest);
  [[nodiscard]] errord::Result<std::string> getOrCreateLayerDir(const std::string& digest);
  [[nodiscard]] errord::Result<LayerRecord> incrementLayerRef(const std::string& digest, int64_t now);
  [[nodiscard]] errord::Result<LayerRecord> decrementLayerRef(const std::string& digest, int64_t now);
  [[nodiscard]] errord::Result<std::vector<LayerRecord>> listLayers();
  [[nodiscard]] errord::Error deleteLayer(const std::string& digest);

  [[nodiscard]] errord::Error putChain(const ChainRecord& r);
  [[nodiscard]] errord::Result<std::optional<ChainRecord>> getChain(const std::string& chainID);
  [[nodiscard]] errord::Result<std::string> getOrCreateChainDir(const std::string& chainID);
  [[nodiscard]] errord::Result<ChainRecord> incrementChainRef(const std::string& chainID, int64_t now);
  [[nodiscard]] errord::Result<ChainRecord> decrementChainRef(const std::string& chainID, int64_t now);
  [[nodiscard]] errord::Result<std::vector<ChainRecord>> listChains();
  [[nodiscard]] errord::Error deleteChain(const std::string& chainID);

  [[nodiscard]] errord::Error putMount(const OciMountRecord& r);
  [[nodiscard]] errord::Result<std::optional<OciMountRecord>> getMount(const std::string& imageURL);
  [[nodiscard]] errord::Result<std::vector<OciMountRecord>> listMounts();
  [[nodiscard]] errord::Error deleteMount(const std::string& imageURL);

  [[nodiscard]] errord::Error putMountTxn(const OciMountTxnRecord& r);
  [[nodiscard]] errord::Result<std::vector<OciMountTxnRecord>> listMountTxns();
  [[nodiscard]] errord::Error deleteMountTxn(const std::string& imageURL);

  // The raw bytes stored under `key` in `bucket`, or none (tests and diagnostics).
  [[nodiscard]] errord::Result<std::optional<std::string>> rawValue(const std::string& bucket,
                                                                   const std::string& key);

  // Stores `value` as it stands under `key` in `bucket` (tests and repairs).
  [[nodiscard]] errord::Error putRaw(const std::string& bucket, const std::string& key,
                                     const std::string& value);

  struct Impl;

 private:
  friend errord::Result<std::unique_ptr<metadataStore>> openMetadataStore(const std::string& path);
  explicit metadataStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens or creates the file (0600) and its buckets: "failed to open oci metadata db: %w" (also when
// another holder has the file locked) or "failed to init oci metadata db buckets: %w".
[[nodiscard]] errord::Result<std::unique_ptr<metadataStore>> openMetadataStore(const std::string& path);

}  // namespace corvalod::oci
