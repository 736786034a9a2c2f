// The persisted access-control state: one entry per sandbox, kept as one JSON document under the
// metadata-store key "networkACLState" ({"entries": {<sandbox ID>: <entry>, ...}}).
//
// The document is rewritten whole after every change, and read once when the manager is built.
// Older daemons and operators read it too, so the keys and their order never change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/policy.h"

namespace corvalod::networkacl {

// The metadata-store key of the document.
inline constexpr const char* kStateKey = "networkACLState";

// One IPv4 address admitted for one domain rule until a wall-clock expiry.
struct persistedDomainGrant {
  std::string Question;   // the DNS name the grant came from
  std::string IP;         // the granted address, dotted
  int64_t ExpiresAt = 0;  // nanoseconds since the Unix epoch
  uint16_t RuleIndex = 0;  // position of the domain rule in the traffic policy's Rules

  bool operator==(const persistedDomainGrant&) const = default;
};

// One sandbox's access-control state. The zero entry stands for "nothing installed".
struct persistedEntry {
  std::string IP;        // the sandbox's address, dotted
  std::string HostVeth;  // the host-side interface name
  int64_t IfIndex = 0;   // that interface's index when the entry was last bound
  uint64_t Generation = 0;
  networkacl::Policy Policy;
  std::vector<persistedDomainGrant> DomainGrants;
  bool Orphaned = false;  // being removed: clean its backend state, then delete it

  bool operator==(const persistedEntry&) const = default;
};

// The next policy generation: one more, and 1 again after the largest value (never 0, which only
// an entry registered with an empty policy has).
uint64_t nextGeneration(uint64_t generation);

void to_json(nlohmann::ordered_json& j, const persistedDomainGrant& grant);
void from_json(const nlohmann::ordered_json& j, persistedDomainGrant& grant);
void to_json(nlohmann::ordered_json& j, const persistedEntry& entry);
void from_json(const nlohmann::ordered_json& j, persistedEntry& entry);

// The document of `entries`.
[[nodiscard]] errord::Result<std::string> encodeState(
    const std::map<std::string, persistedEntry>& entries);
// The entries of a document; a document that is not the stored form fails (its text names why).
[[nodiscard]] errord::Result<std::map<std::string, persistedEntry>> decodeState(
    std::string_view data);

}  // namespace corvalod::networkacl
