// The sandbox network policy as network access control keeps it.
//
// A client sends its policy as the API message NetworkPolicy in one of two schemas: schema 1 (one
// default action, single ports, one IPv4 peer address) or schema 2 (per-direction defaults, port
// ranges, priorities, CIDR and domain peers). NormalizePolicy checks the message and turns it into
// the one internal form below, which the manager persists as JSON, the eBPF and iptables backends
// compile and the DNS admission consults. The numeric codes are shared with the backends and the
// eBPF datapath, so they never change.
//
// Domain names are compared in one normalised form everywhere in access control: trimmed, without
// one trailing dot, lower case, and converted to ASCII by the IDNA lookup rules (UTS #46).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/runtime/v1/api.h"
#include "pkg/errord/errord.h"

namespace corvalod::networkacl {

// Actions.
inline constexpr uint8_t actionAllow = 1;
inline constexpr uint8_t actionDeny = 2;
// Directions: ingress reaches the sandbox (the peer is the source), egress leaves it (the peer is
// the destination).
inline constexpr uint8_t directionIngress = 1;
inline constexpr uint8_t directionEgress = 2;
// Modes: stateless judges every packet on its own; stateful admits both directions of a
// connection the policy admitted.
inline constexpr uint8_t policyModeStateless = 1;
inline constexpr uint8_t policyModeStateful = 2;
// API schema 2 (0 means schema 1).
inline constexpr uint32_t networkPolicySchemaV2 = 2;
// Priority of every schema-1 rule and of a schema-2 rule that gives none.
inline constexpr uint32_t defaultRulePriority = 100;
// Most rules in one traffic policy: the capacity of one compiled policy.
inline constexpr int maxTrafficRules = 256;
// Most rules in one DNS policy: every DNS answer the proxy admits is judged by a scan of them
// under the access-control manager's exclusive lock.
inline constexpr int maxDNSRules = 256;

// Protocols are IP protocol numbers; 0 is any protocol.
inline constexpr uint8_t kProtocolAny = 0;
inline constexpr uint8_t kProtocolICMP = 1;
inline constexpr uint8_t kProtocolTCP = 6;
inline constexpr uint8_t kProtocolUDP = 17;

// One normalised traffic rule. Exactly one peer kind holds: PeerAny (PeerIP 0.0.0.0, prefix 0), an
// IPv4 network (PeerIP with its host bits cleared, PeerPrefix 0..32), or a domain (PeerDomain,
// egress-only rules). Ports appear only with TCP or UDP. A schema-1 rule keeps its single ports
// both in PeerPort/SandboxPort and as one-port ranges; a schema-2 rule only has ranges.
struct TrafficRule {
  uint8_t Action = 0;
  std::vector<uint8_t> Directions;  // [1], [2] or [1, 2]
  uint8_t Protocol = 0;
  std::array<uint8_t, 4> PeerIP{};  // network byte order
  uint8_t PeerPrefix = 0;
  bool PeerAny = false;
  std::string PeerDomain;  // normalised, without the "*." prefix
  bool PeerWildcard = false;  // PeerDomain matches its strict subdomains only
  uint16_t PeerPort = 0;
  uint16_t SandboxPort = 0;
  uint16_t PeerPortFirst = 0;
  uint16_t PeerPortLast = 0;
  uint16_t SandboxPortFirst = 0;
  uint16_t SandboxPortLast = 0;
  uint32_t Priority = 0;  // higher wins

  // The (first, last) port range of each side; (0, 0) means any port. A rule stored with only the
  // single-port field gives that port as a one-port range.
  std::pair<uint16_t, uint16_t> PeerPorts() const;
  std::pair<uint16_t, uint16_t> SandboxPorts() const;

  bool operator==(const TrafficRule&) const = default;
};

struct TrafficPolicy {
  uint8_t DefaultAction = 0;  // equal to IngressDefaultAction after normalisation
  uint8_t IngressDefaultAction = 0;
  uint8_t EgressDefaultAction = 0;
  uint8_t Mode = 0;
  std::vector<TrafficRule> Rules;  // request order, at most maxTrafficRules

  // The default action of a direction; a direction whose own default is 0 falls back to
  // DefaultAction (entries stored before per-direction defaults existed).
  uint8_t ActionFor(uint8_t direction) const;

  bool operator==(const TrafficPolicy&) const = default;
};

struct DNSRule {
  uint8_t Action = 0;
  std::string Name;  // normalised, without the "*." prefix
  bool Wildcard = false;  // strict subdomains of Name only

  bool operator==(const DNSRule&) const = default;
};

struct DNSPolicy {
  uint8_t DefaultAction = 0;
  std::vector<DNSRule> Rules;

  bool operator==(const DNSPolicy&) const = default;
};

struct Policy {
  uint32_t SchemaVersion = 0;  // 0 (schema 1) or networkPolicySchemaV2
  std::optional<TrafficPolicy> Traffic;  // absent: no traffic filtering
  std::optional<DNSPolicy> DNS;  // absent: every name may be resolved

  // True without a traffic and without a DNS part. A traffic part without rules is not empty.
  bool Empty() const;
  // True when the sandbox's DNS traffic has to go through the access-control proxy: the policy
  // has a DNS part or a traffic rule with a domain peer.
  bool NeedsDNSProxy() const;
  // The DNS admission decision for one question name: a matching DENY rule refuses at once, a
  // matching ALLOW rule admits, otherwise the DNS default decides. No DNS part admits everything.
  bool AllowDNS(std::string_view name) const;

  bool operator==(const Policy&) const = default;
};

// Checks an API policy and returns its normalised form. nullptr gives the empty Policy. The first
// failed check ends it; the error's text is meant for the client and the error also matches
// errord::ErrInvalidArgument.
[[nodiscard]] errord::Result<Policy> NormalizePolicy(const v1::NetworkPolicy* input);

// An IPv4 network: the address with its host bits cleared, and the prefix length.
struct IPv4Prefix {
  std::array<uint8_t, 4> ip{};
  uint8_t prefix = 0;
};

// An IPv4 address or CIDR ("/32" when no prefix is given); IPv6 text is refused, also the
// IPv4-mapped form.
[[nodiscard]] errord::Result<IPv4Prefix> normalizeCIDR(std::string_view text);

// A normalised domain pattern: "*.example.com" gives {"example.com", true}.
struct DomainPattern {
  std::string name;
  bool wildcard = false;
};

[[nodiscard]] errord::Result<DomainPattern> normalizeDomainPattern(std::string_view pattern);
// The ASCII (IDNA) form of a domain name in lower case, without a trailing dot.
[[nodiscard]] errord::Result<std::string> normalizeDomainName(std::string_view name);
// Whether `name` is `pattern` (wildcard false) or a strict subdomain of it (wildcard true).
// `pattern` is already normalised; an invalid name matches nothing.
bool domainMatches(std::string_view name, std::string_view pattern, bool wildcard);

// JSON form of the records, as the manager persists them. Zero values of the keys marked to be
// left out are not written. Reading ignores unknown keys and gives missing or null keys their
// zero value; a value of the wrong type throws nlohmann's type_error.
void to_json(nlohmann::ordered_json& j, const TrafficRule& rule);
void from_json(const nlohmann::ordered_json& j, TrafficRule& rule);
void to_json(nlohmann::ordered_json& j, const TrafficPolicy& traffic);
void from_json(const nlohmann::ordered_json& j, TrafficPolicy& traffic);
void to_json(nlohmann::ordered_json& j, const DNSRule& rule);
void from_json(const nlohmann::ordered_json& j, DNSRule& rule);
void to_json(nlohmann::ordered_json& j, const DNSPolicy& dns);
void from_json(const nlohmann::ordered_json& j, DNSPolicy& dns);
void to_json(nlohmann::ordered_json& j, const Policy& policy);
void from_json(const nlohmann::ordered_json& j, Policy& policy);

// The same without exceptions.
[[nodiscard]] errord::Result<Policy> PolicyFromJSON(const nlohmann::ordered_json& j);

}  // namespace corvalod::networkacl
