/*
 * Turns the daemon's protobuf answers into text for the terminal, along two paths. The JSON
 * builders copy a message field by field into an ordered object, which Dump then serialises. The
 * table builders collect rows of strings, the header first, and Table aligns them. Nothing here
 * keeps state, so the calls can come in any order. In JSON, times stay Unix seconds, while the
 * sandbox table shows them as local time.
 */
#include "cmd/corvalodctl/output.h"

#include <algorithm>
#include <vector>

#include "internal/util/strings.h"

namespace corvalod::ctl {
namespace {

nlohmann::ordered_json StringMap(const google::protobuf::Map<std::string, std::string>& map) {
  // Sorted, so two listings of one sandbox print alike.
  std::vector<std::pair<std::string, std::string>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  // Starts as an object, not null, so an empty map prints as {}. ordered_json keeps insertion
  // order, which is what carries the sort into the output.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, v] : entries) out[k] = v;
  return out;
}

std::string LocalTime(int64_t unix_seconds) {
  // Zero is what protobuf gives for a time that was not set, so it shows as a dash and not as
  // 1970.
  if (unix_seconds <= 0) return "-";
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm = {};
  // Fails when the year does not fit in tm; the raw seconds are shown then.
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unix_seconds);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

std::string StateText(v1::SandboxState state) {
  switch (state) {
    case v1::SANDBOX_STATE_RUNNING:
      return "running";
    case v1::SANDBOX_STATE_EXITED:
      return "exited";
    case v1::SANDBOX_STATE_UNKNOWN:
      return "unknown";
    // Protobuf can hand over an enum number that this client does not declare, so it is printed as
    // it came.
    default:
      return std::to_string(static_cast<int>(state));
  }
}

nlohmann::ordered_json SandboxJSON(const v1::SandboxStatus& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id();
  out["runtime"] = s.runtime();
  out["state"] = StateText(s.state());
  out["started_at"] = s.started_at();
  out["finished_at"] = s.finished_at();
  out["exit_code"] = s.exit_code();
  out["labels"] = StringMap(s.labels());
  out["metric_labels"] = StringMap(s.metric_labels());
  out["stdout"] = s.stdout();
  out["stderr"] = s.stderr();
  return out;
}

nlohmann::ordered_json StatsJSON(const v1::StatsResponse& s) {
  nlohmann::ordered_json out;
  out["cpu_usage_ns"] = s.cpu_usage_ns();
  out["cpu_user_ns"] = s.cpu_user_ns();
  out["cpu_kernel_ns"] = s.cpu_kernel_ns();
  out["memory_usage_bytes"] = s.memory_usage_bytes();
  out["memory_max_usage_bytes"] = s.memory_max_usage_bytes();
  out["memory_limit_bytes"] = s.memory_limit_bytes();
  return out;
}

nlohmann::ordered_json RuntimesJSON(const v1::ListAvailableRuntimesResponse& r) {
  // Made an array up front, so that no runtimes prints as [] and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& info : r.runtimes()) {
    nlohmann::ordered_json one;
    one["runtime_class"] = info.runtime_class();
    one["supports_checkpoint_restore"] = info.supports_checkpoint_restore();
    one["checkpoint_handoff_path"] = info.checkpoint_handoff_path();
    one["restore_env_path"] = info.restore_env_path();
    out.push_back(std::move(one));
  }
  return out;
}

// Works in two passes: the first finds each column's widest cell, the second pads to it. With rows
// {"ID","STATE"} and {"abc","x"} the first width is 3, so "ID" gets 3 - 2 + 2 = 3 spaces and "abc"
// gets 2. Rows may differ in length.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string SandboxTable(const v1::ListSandboxesResponse& listed) {
  std::vector<std::vector<std::string>> rows = {{"ID", "RUNTIME", "STATE", "STARTED", "EXIT"}};
  for (const auto& s : listed.sandboxes()) {
    rows.push_back({s.id(), s.runtime(), StateText(s.state()), LocalTime(s.started_at()),
                    s.state() == v1::SANDBOX_STATE_EXITED ? std::to_string(s.exit_code()) : "-"});
  }
  return Table(rows);
}

std::string RuntimesTable(const v1::ListAvailableRuntimesResponse& r) {
  std::vector<std::vector<std::string>> rows = {{"RUNTIME", "CHECKPOINT/RESTORE"}};
  for (const auto& info : r.runtimes()) {
    rows.push_back({info.runtime_class(), info.supports_checkpoint_restore() ? "yes" : "no"});
  }
  return Table(rows);
}

std::string Dump(const nlohmann::ordered_json& json) {
  // With the default handler, dump throws on invalid UTF-8. The false leaves non-ASCII text
  // readable instead of escaping it.
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace corvalod::ctl
