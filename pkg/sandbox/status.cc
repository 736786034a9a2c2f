/*
 * Keeps a sandbox's status in memory and in a JSON checkpoint, and works out its state from the
 * stored fields. LoadStatus builds the storage from the file through DecodeStatus; later changes
 * go through UpdateLocked, which encodes and writes the new status before replacing the one in
 * memory. One lock guards the status and its version counter, which lets a caller update only if
 * nothing changed since it last looked. UpdateStatusByState merges what a runtime reports into a
 * status without touching any storage.
 */
#include "pkg/sandbox/status.h"

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/fsutil.h"
#include "internal/util/rfc3339.h"
#include "pkg/errord/format.h"

namespace corvalod::sandbox {
namespace {

using ordered_json = nlohmann::ordered_json;

// Two absent values are equal and an absent one differs from a present one, even if that one is
// all zeros. A field not compared here does not count as a change, so an update touching only that
// field is dropped by UpdateLocked.
bool ResourcesEqual(const std::optional<v1::LinuxSandboxResources>& a,
                    const std::optional<v1::LinuxSandboxResources>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  return a->cpu_period() == b->cpu_period() && a->cpu_quota() == b->cpu_quota() &&
         a->cpu_shares() == b->cpu_shares() && a->cpuset_cpus() == b->cpuset_cpus() &&
         a->cpuset_mems() == b->cpuset_mems() &&
         a->memory_limit_in_bytes() == b->memory_limit_in_bytes() &&
         a->memory_swap_limit_in_bytes() == b->memory_swap_limit_in_bytes() &&
         a->oom_score_adj() == b->oom_score_adj();
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* JSONTypeName(const ordered_json& v) {
  switch (v.type()) {
    case ordered_json::value_t::string:
      return "string";
    case ordered_json::value_t::boolean:
      return "bool";
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned:
    case ordered_json::value_t::number_float:
      return "number";
    case ordered_json::value_t::array:
      return "array";
    case ordered_json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Words the error the way Go's JSON reader does. Numbers carry their value, as in "number 1.5",
// while other types give only their name.
errord::Error TypeError(const ordered_json& v, std::string_view field, std::string_view type) {
  std::string what = JSONTypeName(v);
  if (v.is_number()) what += " " + v.dump();
  return errord::Errorf("json: cannot unmarshal %s into Go struct field versionedStatus.%s of type %s",
                        what, field, type);
}

// The JSON parser stores non-negative integers as unsigned and negative ones as signed, hence two
// branches. The unsigned branch checks only hi, which is enough while lo is not above zero, as
// with both callers. For an int32 field 3000000000 exceeds 2147483647 and is an error, and so is
// 1.0, because floats match neither branch.
errord::Result<int64_t> ReadInt(const ordered_json& v, std::string_view field, std::string_view type,
                                int64_t lo, int64_t hi) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t x = v.get<int64_t>();
    if (x >= lo && x <= hi) return x;
  } else if (v.is_number_unsigned()) {
    uint64_t x = v.get<uint64_t>();
    if (x <= static_cast<uint64_t>(hi)) return static_cast<int64_t>(x);
  }
  return errord::Unexpected(TypeError(v, field, type));
}

}  // namespace

// The order of the tests matters: Unknown overrides everything, and a finish time means exited
// even when StartedAt is "0". Only a status that passes all three tests counts as running.
v1::SandboxState Status::State() const {
  if (Unknown) return v1::SANDBOX_STATE_UNKNOWN;
  if (!FinishedAt.empty()) return v1::SANDBOX_STATE_EXITED;
  if (StartedAt == "0") return v1::SANDBOX_STATE_UNKNOWN;
  return v1::SANDBOX_STATE_RUNNING;
}

// UpdateLocked uses this to skip writes, so a new Status field must be added here or changes to it
// alone are never saved.
bool Status::Equal(const Status& other) const {
  return Pid == other.Pid && StartedAt == other.StartedAt && FinishedAt == other.FinishedAt &&
         ExitCode == other.ExitCode && OOMKilled == other.OOMKilled && Unknown == other.Unknown &&
         ResourcesEqual(Resources, other.Resources);
}

std::string FormatStatus(const Status& s) {
  std::string res = "<nil>";
  if (s.Resources) res = "{" + api::DebugText(*s.Resources) + "}";
  return errord::Sprintf("{Pid:%d StartedAt:%s FinishedAt:%s ExitCode:%d OOMKilled:%t Unknown:%t Resources:%s}",
                         s.Pid, s.StartedAt, s.FinishedAt, s.ExitCode, s.OOMKilled, s.Unknown, res);
}

// Unknown is not written, so it does not survive a restart. A new persistent field needs a line
// here and a matching branch in DecodeStatus.
errord::Result<std::string> EncodeStatus(const Status& s) {
  try {
    ordered_json doc = ordered_json::object();
    doc["Version"] = kStatusVersion;
    doc["Pid"] = s.Pid;
    doc["StartedAt"] = s.StartedAt;
    doc["FinishedAt"] = s.FinishedAt;
    doc["ExitCode"] = s.ExitCode;
    // Left out when false; DecodeStatus then keeps the field's default.
    if (s.OOMKilled) doc["oom_killed"] = true;
    if (s.Resources) {
      doc["Resources"] = api::ToPlainJSON(*s.Resources);
    } else {
      doc["Resources"] = nullptr;
    }
    // The replace handler substitutes invalid UTF-8 in a string instead of throwing, so one bad
    // byte cannot block a checkpoint.
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
}

errord::Result<versionedStatus> DecodeStatus(std::string_view content) {
  ordered_json doc;
  try {
    doc = ordered_json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return errord::Unexpected(errord::Error::New(e.what()));
  }
  if (!doc.is_object()) {
    return errord::Unexpected(errord::Errorf(
        "json: cannot unmarshal %s into Go value of type sandbox.versionedStatus", JSONTypeName(doc)));
  }
  versionedStatus out;
  // Go's reader matches an exact key first and otherwise any key equal without regard to case.
  auto match = [](std::string_view key, std::string_view name) { return EqualFoldASCII(key, name); };
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const ordered_json& v = it.value();
    // As in Go, null leaves a plain field at its default rather than being a type error; for the
    // optional Resources it means absent, which is how EncodeStatus writes it.
    if (v.is_null()) {
      if (match(key, "Resources")) out.status.Resources.reset();
      continue;
    }
    if (match(key, "Version") || match(key, "StartedAt") || match(key, "FinishedAt")) {
      std::string field = match(key, "Version") ? "Version" : match(key, "StartedAt") ? "StartedAt" : "FinishedAt";
      if (!v.is_string()) return errord::Unexpected(TypeError(v, field, "string"));
      std::string text = v.get<std::string>();
      if (field == "Version") out.Version = std::move(text);
      else if (field == "StartedAt") out.status.StartedAt = std::move(text);
      else out.status.FinishedAt = std::move(text);
    } else if (match(key, "Pid")) {
      // The full int64 range is allowed here, so only a non-integer or a value above the int64
      // maximum is rejected.
      auto x = ReadInt(v, "Pid", "int", std::numeric_limits<int64_t>::min(),
                       std::numeric_limits<int64_t>::max());
      if (!x) return errord::Unexpected(x.error());
      out.status.Pid = *x;
    } else if (match(key, "ExitCode")) {
      auto x = ReadInt(v, "ExitCode", "int32", std::numeric_limits<int32_t>::min(),
                       std::numeric_limits<int32_t>::max());
      if (!x) return errord::Unexpected(x.error());
      out.status.ExitCode = static_cast<int32_t>(*x);
    } else if (match(key, "oom_killed")) {
      if (!v.is_boolean()) return errord::Unexpected(TypeError(v, "oom_killed", "bool"));
      out.status.OOMKilled = v.get<bool>();
    } else if (match(key, "Resources")) {
      if (!v.is_object()) {
        return errord::Unexpected(TypeError(v, "Resources", "v1.LinuxSandboxResources"));
      }
      auto res = api::FromPlainJSON<v1::LinuxSandboxResources>(v);
      if (!res) return errord::Unexpected(res.error());
      out.status.Resources = std::move(*res);
    }
  }
  // Checked after the loop because the version may appear anywhere in the object. A type error in
  // another field is therefore reported before a version mismatch.
  if (out.Version != kStatusVersion) return errord::Unexpected(errord::Error::New("unsupported version"));
  return out;
}

Status statusStorage::Get() const {
  std::shared_lock lock(mu_);
  return status_;
}

uint64_t statusStorage::Version() const {
  std::shared_lock lock(mu_);
  return version_;
}

// The exclusive lock is held while update runs and the file is written. The callback must not call
// back into the same storage, since the lock is not recursive, and readers wait until the write
// ends.
errord::Error statusStorage::UpdateSync(const UpdateFunc& update) {
  std::unique_lock lock(mu_);
  return UpdateLocked(update);
}

errord::Error statusStorage::UpdateSyncIfVersion(uint64_t version, const UpdateFunc& update) {
  std::unique_lock lock(mu_);
  // Compared under the same lock that covers the update, so no other writer can slip in between.
  // If a caller read version 4 and another update made it 5, the callback is not run.
  if (version_ != version) return ErrStatusChanged;
  return UpdateLocked(update);
}

// Needs mu_ held exclusively. The callback returns a new status instead of editing the current
// one, so every early return leaves both status_ and version_ as they were.
errord::Error statusStorage::UpdateLocked(const UpdateFunc& update) {
  auto next = update(status_);
  if (!next) return next.error();
  // An unchanged status costs no write and keeps the version, so callers waiting on
  // UpdateSyncIfVersion are not turned away for nothing.
  if (next->Equal(status_)) return {};
  auto data = EncodeStatus(*next);
  if (!data) return errord::Errorf("failed to encode status: %w", data.error());
  // The file is written before memory changes: after a failed write readers still see the old
  // status, and they never see one whose write reported an error.
  if (auto err = util::Os().WriteFile(path_, *data, 0600)) {
    return errord::Errorf("failed to checkpoint status to %q: %w", path_, err);
  }
  logging::Debugf("updateSync changed new status: %+v, old status: %+v",
                                FormatStatus(*next), FormatStatus(status_));
  status_ = std::move(*next);
  ++version_;
  return {};
}

errord::Result<std::shared_ptr<StatusStorage>> LoadStatus(const std::string& sandboxRoot) {
  std::string path = sandboxRoot + "/" + std::string(kStatusFileName);
  auto read = util::ReadFile(path);
  if (!read) {
    // Only a missing file means a new sandbox. Other read errors are returned, since a fresh
    // status would hide one that may exist on disk. The fresh status stays in memory until the
    // first update that changes it.
    if (errord::IsErrno(read.error(), ENOENT)) {
      Status fresh;
      fresh.StartedAt = util::FormatRFC3339(std::chrono::system_clock::now());
      return std::shared_ptr<StatusStorage>(std::make_shared<statusStorage>(path, std::move(fresh)));
    }
    return errord::Unexpected(errord::Errorf("failed to read status from %q: %w", path, read.error()));
  }
  const std::string& content = *read;
  auto decoded = DecodeStatus(content);
  if (!decoded) {
    return errord::Unexpected(errord::Errorf("failed to decode status %q: %w", content, decoded.error()));
  }
  decoded->status.Unknown = false;
  return std::shared_ptr<StatusStorage>(std::make_shared<statusStorage>(path, std::move(decoded->status)));
}

// A null state, or one that is neither running nor stopped, returns the status unchanged. The
// result is a copy, so it can serve as the value an update callback returns.
Status UpdateStatusByState(const runtime::State* state, const Status& status) {
  if (state == nullptr) return status;
  Status out = status;
  if (state->Status == "running") {
    out.Pid = state->InitProcessPid;
    out.StartedAt = state->Created;
    // Clearing the finish time is what lets State report running again, as a leftover one would
    // still read as exited. The exit code goes back to -1 because no exit has been seen.
    out.FinishedAt.clear();
    out.ExitCode = -1;
    out.Unknown = false;
  } else if (state->Status == "stopped") {
    out.Pid = state->InitProcessPid;
    out.StartedAt = state->Created;
    out.Unknown = false;
    // A finish time already recorded is closer to the real exit than the current time, so it is
    // kept. One must be set in any case, or State would not report the sandbox as exited. The exit
    // code is left as it was.
    if (out.FinishedAt.empty()) out.FinishedAt = util::FormatRFC3339Nano(std::chrono::system_clock::now());
  }
  return out;
}

}  // namespace corvalod::sandbox
