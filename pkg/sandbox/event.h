// Registry events: what moves a registered sandbox's monitor and status.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/runtime/v1/api.h"

namespace corvalod::sandbox {

using EventType = std::string;
inline constexpr std::string_view kEventCreate = "create";
inline constexpr std::string_view kEventExit = "exit";
inline constexpr std::string_view kEventDelete = "delete";

struct Event {
  EventType Type;
  std::string SandboxID;
  std::shared_ptr<const v1::SandboxMetadata> MetaData;  // "create" events
  int32_t Pid = 0;                                       // -1 in exit events
  std::chrono::system_clock::time_point ExitedAt{};     // exit events
  // The zone ExitedAt is written in; the host's local zone when absent.
  std::optional<int> ExitedAtUTCOffset;
  int32_t ExitCode = 0;
  bool OOMKilled = false;
  std::string Reason;
};

// Go-style "%+v" text of an event, for log lines.
std::string FormatEvent(const Event& e);

}  // namespace corvalod::sandbox
