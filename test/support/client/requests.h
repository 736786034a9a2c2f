// The Start requests and network policies of the tests that run sandboxes through the daemon's
// API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/runtime/v1/api.h"

namespace corvalod::testsupport {

// The fields most sandboxes of the tests set; what is empty or 0 stays unset.
struct StartSpec {
  std::string id;
  std::string runtime = "runc";
  std::string localRootfs;  // a directory as the root filesystem; empty: the caller sets one
  std::vector<std::string> command;
  std::string cwd;
  double cpu = 0;     // "CPU", in millicores
  double memory = 0;  // "Memory", in MiB
  std::string stdoutPath;
  std::string stderrPath;
};

v1::StartRequest MakeStartRequest(const StartSpec& spec);

// A Start of the stand-in runtime ("runsc") whose command writes its pid to <dir>/<id>.pid and
// its output to <dir>/<id>.out, then sleeps; the root filesystem is <dir>/work, which must exist.
v1::StartRequest StandinGuestRequest(const std::string& dir, const std::string& id);

// The one peer a policy of OneEgressPolicy lets a sandbox reach, by address or by name.
struct EgressGrant {
  std::string cidr;    // e.g. "203.0.113.20/32"; empty: by name
  std::string domain;  // e.g. "svc.example"; empty: by address
  uint32_t port = 0;   // the peer's TCP port
  std::string dnsPattern;  // the one pattern DNS answers for
};

// A stateful network policy that denies all traffic both ways but egress TCP to the grant's peer
// and port, and every DNS question but those of the grant's pattern.
v1::NetworkPolicy OneEgressPolicy(const EgressGrant& grant);

}  // namespace corvalod::testsupport
