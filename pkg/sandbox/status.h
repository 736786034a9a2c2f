// The run state of one sandbox and its "status" file.
//
// The file is one compact JSON object, version "v1", written atomically with mode 0600 and only
// when the state really changes, so reconciling every sandbox on every housekeeping pass touches
// the disk only for the sandboxes whose state moved.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"
#include "pkg/runtime/runtime.h"

namespace corvalod::sandbox {

inline constexpr std::string_view kStatusFileName = "status";
inline constexpr std::string_view kStatusVersion = "v1";

// Returned by UpdateSyncIfVersion when the status moved on since the caller looked at it.
inline constexpr errord::Sentinel ErrStatusChanged{"status changed"};

struct Status {
  int64_t Pid = 0;
  std::string StartedAt;
  std::string FinishedAt;
  int32_t ExitCode = 0;
  bool OOMKilled = false;
  // A state that cannot be told; held in memory only, never stored.
  bool Unknown = false;
  std::optional<v1::LinuxSandboxResources> Resources;

  // The one rule for a sandbox's state, shared by the listing RPC and the metrics targets.
  v1::SandboxState State() const;
  // Compares everything but the huge-page limits and the unified map of the resources.
  bool Equal(const Status& other) const;
};

// Go-style "%+v" text of a status, for debug lines.
std::string FormatStatus(const Status& s);

// The stored form: the version followed by the status.
struct versionedStatus {
  std::string Version;
  Status status;

  v1::SandboxState State() const { return status.State(); }
  bool Equal(const versionedStatus& other) const {
    return Version == other.Version && status.Equal(other.status);
  }
};

// The compact JSON text of the status file for `s` (version "v1").
[[nodiscard]] errord::Result<std::string> EncodeStatus(const Status& s);
// Reads a status document: unknown keys are ignored, key names match without regard to case, a
// version other than "v1" is refused with "unsupported version".
[[nodiscard]] errord::Result<versionedStatus> DecodeStatus(std::string_view content);

using UpdateFunc = std::function<errord::Result<Status>(const Status&)>;

class StatusStorage {
 public:
  virtual ~StatusStorage() = default;
  // A copy of the current status.
  virtual Status Get() const = 0;
  // Applies `update` under the storage's lock and persists the result when it differs.
  [[nodiscard]] virtual errord::Error UpdateSync(const UpdateFunc& update) = 0;
  // A counter that moves on every change of the status. Housekeeping notes it before it asks
  // the runtimes, so that it can tell an exit recorded in the meantime.
  virtual uint64_t Version() const = 0;
  // UpdateSync, but only while Version() still equals `version`; otherwise ErrStatusChanged and
  // nothing happens.
  [[nodiscard]] virtual errord::Error UpdateSyncIfVersion(uint64_t version,
                                                          const UpdateFunc& update) = 0;
};

class statusStorage final : public StatusStorage {
 public:
  statusStorage(std::string path, Status status) : path_(std::move(path)), status_(std::move(status)) {}

  Status Get() const override;
  [[nodiscard]] errord::Error UpdateSync(const UpdateFunc& update) override;
  uint64_t Version() const override;
  [[nodiscard]] errord::Error UpdateSyncIfVersion(uint64_t version,
                                                  const UpdateFunc& update) override;

  const std::string& path() const { return path_; }

 private:
  errord::Error UpdateLocked(const UpdateFunc& update);

  mutable std::shared_mutex mu_;
  const std::string path_;
  Status status_;        // guarded by mu_
  uint64_t version_ = 0;  // guarded by mu_
};

// Reads "status" in `sandboxRoot`; a missing file gives a fresh status whose start is now.
[[nodiscard]] errord::Result<std::shared_ptr<StatusStorage>> LoadStatus(const std::string& sandboxRoot);

// A runtime's report of a sandbox applied to a status: "running" and "stopped" move it, no report
// or any other status leaves it as it is.
Status UpdateStatusByState(const runtime::State* state, const Status& status);

}  // namespace corvalod::sandbox
