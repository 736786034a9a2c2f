// An image's default process, as the image configuration gives it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::imageconfig {

// Taken from the image configuration unchanged: nothing is defaulted, joined or resolved. A plain
// value, so every copy is the caller's own.
struct Process {
  std::vector<std::string> Entrypoint;
  std::vector<std::string> Cmd;
  std::string Cwd;  // the working directory
  std::string User;

  bool operator==(const Process&) const = default;
};

// JSON keys "entrypoint", "cmd", "cwd" and "user", in this order, each left out when empty.
nlohmann::ordered_json ProcessToJson(const Process& process);
// Compact text of ProcessToJson, no HTML escaping; invalid UTF-8 is replaced, never refused.
std::string MarshalProcess(const Process& process);

// Reads the keys above; others are ignored, null counts as absent, a wrong type is an error.
[[nodiscard]] errord::Result<Process> ProcessFromJson(const nlohmann::json& doc);
[[nodiscard]] errord::Result<Process> UnmarshalProcess(std::string_view text);

}  // namespace corvalod::imageconfig
