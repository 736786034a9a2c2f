// What the client prints of the daemon's answers: tables for people, JSON for scripts.
//
// The JSON objects use the API's snake_case field names, with every field the daemon fills
// present (a running sandbox's exit_code 0 included), times as Unix seconds and a sandbox's state
// as "running", "exited" or "unknown" (an undeclared state as its number).
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "api/runtime/v1/api.h"

namespace corvalod::ctl {

// "running", "exited", "unknown", or the number of a state the API does not declare.
std::string StateText(v1::SandboxState state);

nlohmann::ordered_json SandboxJSON(const v1::SandboxStatus& sandbox);
nlohmann::ordered_json StatsJSON(const v1::StatsResponse& stats);
nlohmann::ordered_json RuntimesJSON(const v1::ListAvailableRuntimesResponse& runtimes);

// The table of ps: ID, RUNTIME, STATE, STARTED (local time), EXIT (of an exited sandbox).
std::string SandboxTable(const v1::ListSandboxesResponse& listed);
std::string RuntimesTable(const v1::ListAvailableRuntimesResponse& runtimes);

// Indented JSON and a newline; invalid UTF-8 from a label is replaced, never thrown on.
std::string Dump(const nlohmann::ordered_json& json);

// Columns of cells, each padded to its widest cell plus two spaces (the last one not padded).
std::string Table(const std::vector<std::vector<std::string>>& rows);

}  // namespace corvalod::ctl
