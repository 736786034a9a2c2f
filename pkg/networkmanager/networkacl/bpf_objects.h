// The access-control eBPF object: its embedded bytes, and its programs and maps once loaded.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/bpf/acl_records.h"

struct bpf_object;
struct bpf_program;
struct bpf_map;

namespace corvalod::networkacl {

inline constexpr const char* kACLPinDir = "/sys/fs/bpf/corvalod/networkacl";

std::span<const uint8_t> NetworkaclObjectBytes();

// The handles of the loaded object, bound by name. Closing releases the object's descriptors;
// pins stay.
struct bpfObjects {
  bpf_program* EgressProgram = nullptr;   // corvalod_acl_egress
  bpf_program* IngressProgram = nullptr;  // corvalod_acl_ingress
  bpf_map* LegacyPolicies = nullptr;      // POLICY_MAP
  bpf_map* LegacyRules = nullptr;         // RULE_MAP
  bpf_map* Policies = nullptr;            // POLICY_V2_MAP
  bpf_map* DomainPolicies = nullptr;      // DOMAIN_V2_MAP
  bpf_map* Connections = nullptr;         // CONN_V2_MAP
  bpf_map* Fragments = nullptr;           // FRAGMENT_MAP
  bpf_map* Config = nullptr;              // CONFIG_MAP

  bpfObjects() = default;
  bpfObjects(const bpfObjects&) = delete;
  bpfObjects& operator=(const bpfObjects&) = delete;
  bpfObjects(bpfObjects&& other) noexcept;
  bpfObjects& operator=(bpfObjects&& other) noexcept;
  ~bpfObjects();

  [[nodiscard]] errord::Error close();

 private:
  friend errord::Result<bpfObjects> loadNetworkaclObjects(const std::string& pinDir);
  bpf_object* object_ = nullptr;
};

// Parses and loads the embedded object. With a pin directory each map pinned there under its name
// is reused (an incompatible one fails the load) and a missing one is created and pinned; with an
// empty one nothing is pinned. Failures: "read embedded network ACL object: %w" and "load
// embedded network ACL object: %w".
errord::Result<bpfObjects> loadNetworkaclObjects(const std::string& pinDir);

int programFd(const bpf_program* program);
int mapFd(const bpf_map* map);

}  // namespace corvalod::networkacl
