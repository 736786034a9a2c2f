// The files through which the runc shim reports a container's life to the daemon.
//
// The shim and the daemon share nothing but the bundle directory: the daemon writes the shim's
// pid, the shim writes the container's init pid once it runs and, when the container has ended
// (or never started), one exit record. Every file is replaced atomically, so a reader sees either
// nothing or the whole file.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errord/errord.h"

namespace corvalod::runtime::runc {

// The only exit record version this daemon writes and reads.
inline constexpr int ExitVersion = 1;

inline constexpr char kExitFile[] = "runc-exit.json";
inline constexpr char kInitPidFile[] = "runc-init.pid";
inline constexpr char kShimPidFile[] = "runc-shim.pid";
// Present when the shim starts: the daemon still has to write the sandbox's CPU limit once the
// container exists. The daemon releases the start by renaming the hold to kStartReleaseFile,
// and the shim runs `runc start` only on that release (within 10 s): a hold gone without it (the
// bundle removed under the shim) or one it cannot look at gives the start up.
inline constexpr char kStartHoldFile[] = "runc-start.hold";
inline constexpr char kStartReleaseFile[] = "runc-start.release";
// Written by `runc create` (its --pid-file) once the container exists.
inline constexpr char kCreatePidFile[] = "runc-create.pid";

// The content of "runc-exit.json". JSON members, in order: "version", "started", "exit_code",
// "exited_at" (RFC 3339 with fractional seconds), "runtime_error" (left out when empty).
struct ExitRecord {
  int Version = ExitVersion;
  bool Started = false;  // the container's process had started
  int ExitCode = 0;
  std::chrono::system_clock::time_point ExitedAt;
  std::string RuntimeError;  // runc's own failure, when runc failed to create or start it

  bool operator==(const ExitRecord&) const = default;
};

// The record's JSON text (compact, no trailing newline).
std::string EncodeExit(const ExitRecord& record);
// Decodes a record of any version; a malformed document or time is an error.
[[nodiscard]] errord::Result<ExitRecord> DecodeExit(std::string_view data);

// Reads and decodes the record at `path`. A read error keeps its errno (ENOENT for a missing
// file); a record of another version fails with "unsupported runc exit record version %d".
[[nodiscard]] errord::Result<ExitRecord> ReadExit(const std::string& path);
// Replaces the record at `path` atomically, mode 0644.
[[nodiscard]] errord::Error WriteExit(const std::string& path, const ExitRecord& record);

// Parses RFC 3339 with an optional fraction (up to nine digits kept) and "Z" or a numeric offset.
[[nodiscard]] errord::Result<std::chrono::system_clock::time_point> ParseRFC3339(
    std::string_view text);

}  // namespace corvalod::runtime::runc
