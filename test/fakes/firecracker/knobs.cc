/*
 * Turns the JSON control file into a Knobs value and appends request records to the log file.
 * LoadKnobs looks up the variable and reads the file anew on each call, with no state kept in
 * between, so an edit counts from the next call on. Both public functions return quietly when
 * their variable is unset or empty.
 */
#include "test/fakes/firecracker/knobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvalod::fakes::firecracker {
namespace {

// `status` and `refuse` are set only when their key is present, so an explicit 0 or "" stays
// distinct from no entry. A value of the wrong type throws, and LoadKnobs catches it.
Behaviour behaviourFrom(const nlohmann::json& j) {
  Behaviour b;
  if (j.contains("status")) b.status = j["status"].get<int>();
  b.body = j.value("body", "");
  b.delay_ms = j.value("delay_ms", 0);
  b.hang = j.value("hang", false);
  b.once = j.value("once", false);
  b.hold_until = j.value("hold_until", "");
  if (j.contains("refuse")) b.refuse = j["refuse"].get<std::string>();
  b.drop = j.value("drop", false);
  return b;
}

}  // namespace

Knobs LoadKnobs(const std::string& id) {
  Knobs k;
  const char* path = std::getenv(kControlEnv);
  if (path == nullptr || *path == '\0') return k;
  std::ifstream in(path);
  if (!in) return k;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto all = nlohmann::json::parse(ss.str());
    nlohmann::json j;
    // An entry of its own replaces "*" as a whole; the two are not merged. With {"*":
    // {"exit_code": 3}, "a": {}}, sandbox "a" gets exit_code 1.
    if (all.contains(id)) {
      j = all[id];
    } else if (all.contains("*")) {
      j = all["*"];
    } else {
      return k;
    }
    if (j.contains("api")) {
      for (auto& [key, v] : j["api"].items()) k.api[key] = behaviourFrom(v);
    }
    if (j.contains("agent")) {
      for (auto& [key, v] : j["agent"].items()) k.agent[key] = behaviourFrom(v);
    }
    k.no_api_socket = j.value("no_api_socket", false);
    k.agent_listen_delay_ms = j.value("agent_listen_delay_ms", 0);
    k.ignore_sigterm = j.value("ignore_sigterm", false);
    k.exit_after = j.value("exit_after", "");
    k.exit_code = j.value("exit_code", 1);
    if (j.contains("handshake_reply")) k.handshake_reply = j["handshake_reply"].get<std::string>();
    k.wait_without_exit_code = j.value("wait_without_exit_code", false);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "fake firecracker: control file %s: %s\n", path, e.what());
    // A fresh Knobs, because `k` may be half filled when a later key throws.
    return Knobs{};
  }
  return k;
}

void AppendLog(const nlohmann::ordered_json& entry) {
  const char* path = std::getenv(kLogEnv);
  if (path == nullptr || *path == '\0') return;
  const std::string line =
      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line: appends of several writers never interleave within a line.
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace corvalod::fakes::firecracker
