// Fault knobs of the fake Firecracker VMM and its fake guest agent, and their request log.
//
// The knobs are a JSON file named by $CORVALOD_FAKE_FIRECRACKER_CONTROL, read again at every
// request, so a test changes behaviour while a VM runs. Its top level is keyed by sandbox ID ("*"
// applies to every sandbox without an entry of its own):
//
//   {"sbox-1": {
//      "api": {"PUT /boot-source": {"status": 400, "body": "no", "delay_ms": 10, "hang": false,
//                                   "once": false, "hold_until": "/path"}},
//      "no_api_socket": false,        // never create the API socket
//      "agent_listen_delay_ms": 0,    // the agent answers the vsock bridge this long after boot
//      "ignore_sigterm": false,
//      "exit_after": "PUT /actions",  // exit with exit_code once that request was answered
//      "exit_code": 1,
//      "agent": {"Configure": {"refuse": "text", "hang": false, "delay_ms": 0, "drop": false}},
//      "handshake_reply": "OK 1\n",   // the bridge's answer to CONNECT instead of "OK <n>\n"
//      "wait_without_exit_code": false}}
//
// Every API request and agent message is appended as one JSON line to the file named by
// $CORVALOD_FAKE_FIRECRACKER_LOG: {"id","kind":"api","method","path","body"} and
// {"id","kind":"agent","type","payload"}.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvalod::fakes::firecracker {

inline constexpr char kControlEnv[] = "CORVALOD_FAKE_FIRECRACKER_CONTROL";
inline constexpr char kLogEnv[] = "CORVALOD_FAKE_FIRECRACKER_LOG";

struct Behaviour {
  std::optional<int> status;  // answer with this status and `body` instead of handling it
  std::string body;
  int delay_ms = 0;
  bool hang = false;
  bool once = false;  // the status answer only for the first such request of the process
  std::string hold_until;  // API only: the request is handled once this file exists
  // Agent messages only.
  std::optional<std::string> refuse;
  bool drop = false;
};

struct Knobs {
  std::map<std::string, Behaviour> api;    // "METHOD /path"; "PATCH /vm <state>" too
  std::map<std::string, Behaviour> agent;  // message type name
  bool no_api_socket = false;
  int agent_listen_delay_ms = 0;
  bool ignore_sigterm = false;
  std::string exit_after;
  int exit_code = 1;
  std::optional<std::string> handshake_reply;
  bool wait_without_exit_code = false;
};

// The knobs of sandbox `id` as the control file says now (none when there is no file or it does
// not parse; a file that does not parse is reported on standard error).
Knobs LoadKnobs(const std::string& id);

// Appends one line to the log, when one is set.
void AppendLog(const nlohmann::ordered_json& entry);

}  // namespace corvalod::fakes::firecracker
