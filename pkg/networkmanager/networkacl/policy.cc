/*
 * Turns the network policy message a client sends into the normalised Policy, answers questions
 * about that policy and converts it to and from JSON. NormalizePolicy checks the schema version,
 * then hands the traffic and DNS parts to their own normalisers, which bring rules, ports, CIDRs
 * and domain patterns into one canonical form or refuse the whole policy at the first bad value.
 * Matching and DNS decisions later compare against those canonical names, so a pattern has to pass
 * through normalizeDomainPattern before domainMatches sees it. The JSON functions check only the
 * kinds and number ranges of fields and don't repeat the normalisation. Nothing here keeps state
 * between calls.
 */
#include "pkg/networkmanager/networkacl/policy.h"

#include <idn2.h>

#include <cstdlib>
#include <limits>
#include <memory>

#include "internal/util/base64.h"
#include "internal/util/client_text.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/networkacl/ipv4.h"
#include "pkg/networkmanager/networkacl/json_fields.h"

namespace corvalod::networkacl {

namespace {

using errord::Error;
using errord::Errorf;
using errord::Result;
using errord::Unexpected;

// Upper-case letters fail this test, so callers lower-case the text first. The dot is included so
// that a whole name can be tested, not just one label.
bool IsLDH(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Names that the IDNA rules refuse may still be accepted when they only use these characters:
// service names such as "_sip._tcp.example.com" are ordinary DNS names.
bool IsFallbackDomainChar(char c) { return IsLDH(c) || c == '_'; }

bool IsASCII(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // pass as ASCII.
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The IDNA lookup conversion of UTS #46 (non-transitional mapping, STD3 character rules, hyphen,
// joiner and bidi checks, Punycode), or nothing when the name does not pass it. `s` is already
// lower-cased in its ASCII letters.
std::optional<std::string> ToASCII(const std::string& s) {
  if (IsASCII(s)) {
    // For ASCII the mapping is the identity on lower-case letters, digits, hyphens and dots, and
    // STD3 refuses every other character.
    for (char c : s) {
      // An underscore ends up here too. The empty result isn't final for such a name, because
      // normalizeDomainName then tries its wider fallback character set.
      if (!IsLDH(c)) return std::nullopt;
    }
    return s;
  }
  // libidn2's STD3 mode drops characters it should refuse ("a b" becomes "ab"), which would turn
  // one name into another. So STD3 is enforced here: on the ASCII characters of the input, on
  // the three non-ASCII characters that STD3 alone disallows (U+2260, U+226E, U+226F, each
  // composed from an ASCII symbol), and on the converted output, which catches characters that
  // the mapping turns into ASCII symbols.
  for (char c : s) {
    // This also refuses an embedded NUL byte, so the c_str() passed to libidn2 below covers the
    // whole name and not a shortened one.
    if (static_cast<unsigned char>(c) < 0x80 && !IsLDH(c)) return std::nullopt;
  }
  for (std::string_view bad : {"\u2260", "\u226e", "\u226f"}) {
    if (s.find(bad) != std::string::npos) return std::nullopt;
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(s.c_str(), &out, IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is checked, so the buffer is freed on each return path
  // below. The deleter isn't run when out stayed null.
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string ascii(out);
  ascii = util::ToLower(ascii);
  for (char c : ascii) {
    if (!IsLDH(c)) return std::nullopt;
  }
  return ascii;
}

// UNSPECIFIED and numbers outside the enum both reach the default branch, so an action the client
// left out is an error and never silently becomes allow or deny. The cast to int lets the switch
// take such unknown numbers.
Result<uint8_t> normalizeAction(v1::NetworkPolicyAction action) {
  switch (static_cast<int>(action)) {
    case v1::NETWORK_POLICY_ACTION_ALLOW:
      return actionAllow;
    case v1::NETWORK_POLICY_ACTION_DENY:
      return actionDeny;
    default:
      return Unexpected(Error::New("action must be ALLOW or DENY"));
  }
}

// A missing range gives {0, 0}, which can't be confused with a real one because port 0 is refused.
// A single port is written as first equal to last, so 443 to 443 is valid while 443 to 80 is
// refused.
Result<std::pair<uint16_t, uint16_t>> normalizePortRange(const v1::PortRange* range) {
  if (range == nullptr) return std::pair<uint16_t, uint16_t>{0, 0};
  uint32_t first = range->first();
  uint32_t last = range->last();
  // Checked on the 32-bit values before they are narrowed; 65537 would otherwise turn into port 1.
  if (first < 1 || first > 65535 || last < 1 || last > 65535 || first > last) {
    return Unexpected(Error::New("range must satisfy 1 <= first <= last <= 65535"));
  }
  return std::pair<uint16_t, uint16_t>{static_cast<uint16_t>(first), static_cast<uint16_t>(last)};
}

// Normalises one rule under the given schema, where anything but v2 means v1. Each branch refuses
// the fields that belong to the other schema instead of ignoring them, so a client that mixes
// versions gets an error and not a rule that means less than it wrote. The index i serves only the
// error texts.
Result<TrafficRule> normalizeTrafficRule(const v1::TrafficRule& in, int i, uint32_t schema) {
  TrafficRule rule;
  // The rule starts out matching any peer; only a parsed address, CIDR or domain below clears the
  // flag.
  rule.PeerAny = true;
  rule.Priority = defaultRulePriority;

  auto action = normalizeAction(in.action());
  if (!action) return Unexpected(Errorf("traffic rule %d action: %w", i, action.error()));
  rule.Action = *action;

  switch (static_cast<int>(in.direction())) {
    case v1::NETWORK_DIRECTION_INGRESS:
      rule.Directions = {directionIngress};
      break;
    case v1::NETWORK_DIRECTION_EGRESS:
      rule.Directions = {directionEgress};
      break;
    case v1::NETWORK_DIRECTION_BOTH:
      rule.Directions = {directionIngress, directionEgress};
      break;
    default:
      return Unexpected(Errorf("traffic rule %d direction: %w", i,
                               Error::New("direction must be INGRESS, EGRESS, or BOTH")));
  }

  switch (static_cast<int>(in.protocol())) {
    case v1::NETWORK_PROTOCOL_ANY:
      rule.Protocol = kProtocolAny;
      break;
    case v1::NETWORK_PROTOCOL_TCP:
      rule.Protocol = kProtocolTCP;
      break;
    case v1::NETWORK_PROTOCOL_UDP:
      rule.Protocol = kProtocolUDP;
      break;
    case v1::NETWORK_PROTOCOL_ICMP:
      rule.Protocol = kProtocolICMP;
      break;
    default:
      return Unexpected(Errorf("traffic rule %d protocol: %w", i,
                               Error::New("protocol must be ANY, TCP, UDP, or ICMP")));
  }

  if (schema == networkPolicySchemaV2) {
    if (in.sandbox_port() != 0) {
      return Unexpected(Errorf("traffic rule %d sandbox_port cannot be mixed with schema v2", i));
    }
    auto sandbox_range =
        normalizePortRange(in.has_sandbox_port_range() ? &in.sandbox_port_range() : nullptr);
    if (!sandbox_range) {
      return Unexpected(Errorf("traffic rule %d sandbox port range: %w", i, sandbox_range.error()));
    }
    rule.SandboxPortFirst = sandbox_range->first;
    rule.SandboxPortLast = sandbox_range->second;
    // Priority 0 counts as not given and keeps defaultRulePriority, so a client can't ask for 0
    // itself.
    if (in.priority() != 0) rule.Priority = in.priority();
    if (in.has_peer()) {
      const v1::NetworkEndpoint& peer = in.peer();
      if (!peer.address().empty() || peer.port() != 0) {
        return Unexpected(Errorf("traffic rule %d v1 peer fields cannot be mixed with schema v2", i));
      }
      auto peer_range = normalizePortRange(peer.has_port_range() ? &peer.port_range() : nullptr);
      if (!peer_range) {
        return Unexpected(Errorf("traffic rule %d peer port range: %w", i, peer_range.error()));
      }
      // The ports are stored before the address is looked at, so a peer with a port range but
      // neither CIDR nor domain stays "any peer" limited to those ports.
      rule.PeerPortFirst = peer_range->first;
      rule.PeerPortLast = peer_range->second;
      // Both texts are trimmed first, so one made only of spaces counts as absent in schema v2.
      // The v1 branch below tests the raw fields and refuses such text.
      std::string_view cidr = util::TrimSpace(peer.cidr());
      std::string_view domain = util::TrimSpace(peer.domain());
      if (!cidr.empty() && !domain.empty()) {
        return Unexpected(Errorf("traffic rule %d peer cannot contain both CIDR and domain", i));
      }
      if (!cidr.empty()) {
        auto network = normalizeCIDR(cidr);
        if (!network) return Unexpected(Errorf("traffic rule %d peer CIDR: %w", i, network.error()));
        rule.PeerIP = network->ip;
        rule.PeerPrefix = network->prefix;
        rule.PeerAny = false;
      } else if (!domain.empty()) {
        // The direction list must be exactly egress. BOTH is refused as well, since it expands to
        // a list that contains ingress.
        if (rule.Directions != std::vector<uint8_t>{directionEgress}) {
          return Unexpected(Errorf("traffic rule %d domain peer is valid only for egress", i));
        }
        auto pattern = normalizeDomainPattern(domain);
        if (!pattern) return Unexpected(Errorf("traffic rule %d peer domain: %w", i, pattern.error()));
        rule.PeerDomain = pattern->name;
        rule.PeerWildcard = pattern->wildcard;
        rule.PeerAny = false;
      }
    }
  } else {
    if (in.priority() != 0 || in.has_sandbox_port_range()) {
      return Unexpected(Errorf("traffic rule %d schema v2 fields require schema_version=2", i));
    }
    if (in.sandbox_port() > 65535) {
      return Unexpected(Errorf("traffic rule %d sandbox port %d exceeds 65535", i, in.sandbox_port()));
    }
    if (in.sandbox_port() != 0) {
      auto port = static_cast<uint16_t>(in.sandbox_port());
      // A v1 port is kept in the single-port field and also as a range of one: 8080 gives
      // SandboxPort 8080, first 8080 and last 8080. Code that reads only the range therefore
      // handles both schemas. The v2 branch leaves the single-port field untouched.
      rule.SandboxPort = port;
      rule.SandboxPortFirst = port;
      rule.SandboxPortLast = port;
    }
    if (in.has_peer()) {
      const v1::NetworkEndpoint& peer = in.peer();
      if (!peer.cidr().empty() || !peer.domain().empty() || peer.has_port_range()) {
        return Unexpected(Errorf("traffic rule %d schema v2 peer fields require schema_version=2", i));
      }
      // IPv4-mapped IPv6 text denotes an IPv4 address too, but the backends only ever see the
      // dotted form, so only that form is accepted.
      std::optional<std::array<uint8_t, 4>> ip;
      if (peer.address().find(':') == std::string::npos) ip = parseDottedACLIPv4(util::TrimSpace(peer.address()));
      if (!ip) {
        return Unexpected(Errorf("traffic rule %d peer address %q is not IPv4", i,
                                 util::ClientText(peer.address())));
      }
      if (peer.port() > 65535) {
        return Unexpected(Errorf("traffic rule %d peer port %d exceeds 65535", i, peer.port()));
      }
      rule.PeerIP = *ip;
      // A v1 peer is one host, so its prefix covers all 32 bits.
      rule.PeerPrefix = 32;
      rule.PeerAny = false;
      if (peer.port() != 0) {
        auto port = static_cast<uint16_t>(peer.port());
        rule.PeerPort = port;
        rule.PeerPortFirst = port;
        rule.PeerPortLast = port;
      }
    }
  }

  // Testing only the first port is enough, because a range that was given starts at 1 or higher.
  // Protocol ANY is refused together with ports too, not only ICMP.
  if ((rule.PeerPortFirst != 0 || rule.SandboxPortFirst != 0) && rule.Protocol != kProtocolTCP &&
      rule.Protocol != kProtocolUDP) {
    return Unexpected(Errorf("traffic rule %d uses ports with a non-TCP/UDP protocol", i));
  }
  return rule;
}

Result<TrafficPolicy> normalizeTraffic(const v1::TrafficPolicy& in, uint32_t schema) {
  // The limit is tested before any rule is converted, so an oversized policy costs no work and no
  // reservation.
  if (in.rules_size() > maxTrafficRules) {
    return Unexpected(
        Errorf("traffic policy has %d rules; maximum is %d", in.rules_size(), maxTrafficRules));
  }
  TrafficPolicy traffic;
  // Schema v2 needs both per-direction defaults and v1 needs the single one. In either case all
  // three fields are filled afterwards, so readers don't have to look at the schema.
  if (schema == networkPolicySchemaV2) {
    if (in.default_action() != v1::NETWORK_POLICY_ACTION_UNSPECIFIED) {
      return Unexpected(Error::New("traffic default_action cannot be mixed with schema v2 defaults"));
    }
    auto ingress = normalizeAction(in.ingress_default_action());
    if (!ingress) return Unexpected(Errorf("traffic ingress default action: %w", ingress.error()));
    auto egress = normalizeAction(in.egress_default_action());
    if (!egress) return Unexpected(Errorf("traffic egress default action: %w", egress.error()));
    traffic.IngressDefaultAction = *ingress;
    traffic.EgressDefaultAction = *egress;
    // With v2 the common default just mirrors ingress. ActionFor turns to it only when the field
    // of the asked direction is 0.
    traffic.DefaultAction = *ingress;
  } else {
    if (in.ingress_default_action() != v1::NETWORK_POLICY_ACTION_UNSPECIFIED ||
        in.egress_default_action() != v1::NETWORK_POLICY_ACTION_UNSPECIFIED) {
      return Unexpected(Error::New("schema v2 traffic defaults require schema_version=2"));
    }
    auto action = normalizeAction(in.default_action());
    if (!action) return Unexpected(Errorf("traffic default action: %w", action.error()));
    traffic.DefaultAction = *action;
    traffic.IngressDefaultAction = *action;
    traffic.EgressDefaultAction = *action;
  }

  switch (static_cast<int>(in.mode())) {
    case v1::TRAFFIC_POLICY_MODE_UNSPECIFIED:
      // An omitted mode depends on the schema: stateful for v2, stateless for v1. Either schema
      // may still name the other mode explicitly.
      traffic.Mode = schema == networkPolicySchemaV2 ? policyModeStateful : policyModeStateless;
      break;
    case v1::TRAFFIC_POLICY_MODE_STATELESS:
      traffic.Mode = policyModeStateless;
      break;
    case v1::TRAFFIC_POLICY_MODE_STATEFUL:
      traffic.Mode = policyModeStateful;
      break;
    default:
      return Unexpected(
          Errorf("traffic policy mode: %w", Error::New("mode must be STATELESS or STATEFUL")));
  }

  traffic.Rules.reserve(in.rules_size());
  for (int i = 0; i < in.rules_size(); i++) {
    auto rule = normalizeTrafficRule(in.rules(i), i, schema);
    // Passed on unchanged because normalizeTrafficRule has already put the rule's index in the
    // text.
    if (!rule) return Unexpected(rule.error());
    traffic.Rules.push_back(std::move(*rule));
  }
  return traffic;
}

// Takes no schema because DNS policies have the same form in both versions. Rules keep the
// client's order and duplicates stay; AllowDNS gives the same answer whatever their order.
Result<DNSPolicy> normalizeDNS(const v1::DNSPolicy& in) {
  if (in.rules_size() > maxDNSRules) {
    return Unexpected(Errorf("DNS policy has %d rules; maximum is %d", in.rules_size(), maxDNSRules));
  }
  DNSPolicy dns;
  auto action = normalizeAction(in.default_action());
  if (!action) return Unexpected(Errorf("DNS default action: %w", action.error()));
  dns.DefaultAction = *action;
  dns.Rules.reserve(in.rules_size());
  for (int i = 0; i < in.rules_size(); i++) {
    const v1::DNSRule& in_rule = in.rules(i);
    auto rule_action = normalizeAction(in_rule.action());
    if (!rule_action) return Unexpected(Errorf("DNS rule %d action: %w", i, rule_action.error()));
    auto pattern = normalizeDomainPattern(in_rule.pattern());
    if (!pattern) return Unexpected(Errorf("DNS rule %d: %w", i, pattern.error()));
    dns.Rules.push_back(DNSRule{*rule_action, std::move(pattern->name), pattern->wildcard});
  }
  return dns;
}

}  // namespace

// Falls back to the single port when no range is set, so a decoded record that holds only
// peer_port 53 gives {53, 53}. A result of {0, 0} means that the rule names no peer port.
std::pair<uint16_t, uint16_t> TrafficRule::PeerPorts() const {
  if (PeerPortFirst == 0 && PeerPort != 0) return {PeerPort, PeerPort};
  return {PeerPortFirst, PeerPortLast};
}

// Works as PeerPorts does, for the sandbox's side.
std::pair<uint16_t, uint16_t> TrafficRule::SandboxPorts() const {
  if (SandboxPortFirst == 0 && SandboxPort != 0) return {SandboxPort, SandboxPort};
  return {SandboxPortFirst, SandboxPortLast};
}

// Any direction other than directionIngress is answered as egress. An action of 0 counts as unset,
// as in a decoded record without the per-direction fields, and gives way to the common default.
uint8_t TrafficPolicy::ActionFor(uint8_t direction) const {
  uint8_t action = direction == directionIngress ? IngressDefaultAction : EgressDefaultAction;
  return action != 0 ? action : DefaultAction;
}

bool Policy::Empty() const { return !Traffic.has_value() && !DNS.has_value(); }

// A DNS policy needs the proxy even when it has no rules, because its default action still has to
// be applied. Without one, a single traffic rule with a domain peer is enough.
bool Policy::NeedsDNSProxy() const {
  if (DNS.has_value()) return true;
  if (!Traffic.has_value()) return false;
  for (const TrafficRule& rule : Traffic->Rules) {
    if (!rule.PeerDomain.empty()) return true;
  }
  return false;
}

// Deny wins over allow whatever the rule order. With allow "*.example.com", deny "bad.example.com"
// and default deny, "a.example.com" is allowed, "bad.example.com" is refused even if the allow
// rule comes first, and "other.org" falls to the default. Without a DNS policy every name is
// allowed.
bool Policy::AllowDNS(std::string_view name) const {
  if (!DNS.has_value()) return true;
  bool allowed = false;
  for (const DNSRule& rule : DNS->Rules) {
    if (!domainMatches(name, rule.Name, rule.Wildcard)) continue;
    // Returning here is final, whereas an allow is only remembered, because a later rule may still
    // deny the name.
    if (rule.Action == actionDeny) return false;
    if (rule.Action == actionAllow) allowed = true;
  }
  return allowed || DNS->DefaultAction == actionAllow;
}

// No input gives an empty policy, which is not an error. The traffic and DNS parts stay unset when
// the client left them out, and Policy::Empty relies on that.
errord::Result<Policy> NormalizePolicy(const v1::NetworkPolicy* input) {
  if (input == nullptr) return Policy{};
  // Every refusal is the client's fault; the sentinel rides along without changing the text the
  // client reads.
  auto invalid = [](const Error& err) {
    return Unexpected(Error::Wrap(err.Message(), {err, errord::ErrInvalidArgument}));
  };
  uint32_t schema = input->schema_version();
  // Version 0 is how an omitted field reads and stands for v1; an explicit 1 is refused.
  if (schema != 0 && schema != networkPolicySchemaV2) {
    return invalid(Error::New("network policy schema version must be 2 or omitted for v1"));
  }
  Policy policy;
  policy.SchemaVersion = schema;
  if (input->has_traffic()) {
    auto traffic = normalizeTraffic(input->traffic(), schema);
    if (!traffic) return invalid(traffic.error());
    policy.Traffic = std::move(*traffic);
  }
  if (input->has_dns()) {
    auto dns = normalizeDNS(input->dns());
    if (!dns) return invalid(dns.error());
    policy.DNS = std::move(*dns);
  }
  return policy;
}

errord::Result<IPv4Prefix> normalizeCIDR(std::string_view text) {
  std::string value(util::TrimSpace(text));
  if (value.find('/') == std::string::npos) value += "/32";
  auto not_ipv4 = [&] {
    return Unexpected(Errorf("%q is not an IPv4 address or CIDR", util::ClientText(value)));
  };
  if (value.find(':') != std::string::npos) return not_ipv4();
  size_t slash = value.find('/');
  // The slash is always found, because "/32" was appended when the text had none. A second slash
  // lands in the length part and fails the digit test below.
  auto ip = parseDottedACLIPv4(std::string_view(value).substr(0, slash));
  if (!ip) return not_ipv4();
  std::string_view bits = std::string_view(value).substr(slash + 1);
  if (bits.empty()) return not_ipv4();
  unsigned prefix = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return not_ipv4();
    prefix = prefix * 10 + static_cast<unsigned>(c - '0');
    // Tested after every digit, so a long run of digits is refused before the number can overflow.
    if (prefix > 32) return not_ipv4();
  }
  // A prefix length always gives a contiguous mask, so the "not an IPv4 CIDR" refusal for
  // non-contiguous masks cannot arise from this text form.
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  IPv4Prefix out;
  out.prefix = static_cast<uint8_t>(prefix);
  for (int i = 0; i < 4; i++) {
    out.ip[i] = static_cast<uint8_t>((*ip)[i] & static_cast<uint8_t>(mask >> (24 - 8 * i)));
  }
  return out;
}

// Only one leading "*." is taken as the wildcard. The remainder must be an ordinary name, so "*",
// "*.", "a.*.com" and "*.*.com" are all refused by normalizeDomainName. The error quotes the
// client's own pattern, not the trimmed and lower-cased one.
errord::Result<DomainPattern> normalizeDomainPattern(std::string_view pattern) {
  std::string value(util::TrimSpace(pattern));
  value = util::ToLower(value);
  DomainPattern out;
  std::string_view rest = value;
  if (rest.starts_with("*.")) {
    out.wildcard = true;
    rest.remove_prefix(2);
  }
  auto name = normalizeDomainName(rest);
  if (!name) return Unexpected(Errorf("domain pattern %q is invalid", util::ClientText(pattern)));
  out.name = std::move(*name);
  return out;
}

errord::Result<std::string> normalizeDomainName(std::string_view name) {
  auto invalid = [&] { return Unexpected(Errorf("domain name %q is invalid", util::ClientText(name))); };
  std::string value(util::TrimSpace(name));
  // Only one trailing dot, the DNS root, is dropped. "example.com.." keeps one and fails on its
  // empty last label.
  if (!value.empty() && value.back() == '.') value.pop_back();
  value = util::ToLower(value);
  if (value.empty() || value.find_first_of("*?") != std::string::npos) return invalid();

  std::string ascii;
  if (auto converted = ToASCII(value)) {
    ascii = std::move(*converted);
  } else {
    // Any non-ASCII byte fails here, so a name that libidn2 refused can't slip through
    // unconverted. What this path accepts is an ASCII name with at least one underscore.
    for (char c : value) {
      if (!IsFallbackDomainChar(c)) return invalid();
    }
    ascii = value;
  }

  // The length limits apply to the converted name, because Punycode can be longer than the text
  // the client wrote.
  if (ascii.size() > 253) return invalid();
  std::string_view rest = ascii;
  for (;;) {
    size_t dot = rest.find('.');
    // On the last label dot is npos and substr takes all that is left, so that label is checked
    // before the loop ends. "a..b" fails on the empty middle label.
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return invalid();
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  ascii = util::ToLower(ascii);
  return ascii;
}

// Only name is normalised here; pattern must already be in normal form. A name that can't be
// normalised matches nothing.
bool domainMatches(std::string_view name, std::string_view pattern, bool wildcard) {
  auto normalized = normalizeDomainName(name);
  if (!normalized) return false;
  std::string_view n = *normalized;
  if (!wildcard) return n == pattern;
  // A wildcard covers names at any depth below the pattern but not the pattern itself. For
  // "example.com", "a.example.com" matches because the character before the suffix is a dot, while
  // "notexample.com" has a "t" there. The size test comes first and keeps the index from wrapping
  // below zero.
  return n.size() > pattern.size() && n.ends_with(pattern) &&
         n[n.size() - pattern.size() - 1] == '.';
}

// ---- JSON ----

using nlohmann::ordered_json;
using namespace json_fields;

// Leaves out most fields that are zero, false or empty. from_json starts from a default
// TrafficRule, so the round trip holds only while the struct's defaults equal the values omitted
// here.
void to_json(ordered_json& j, const TrafficRule& rule) {
  j = ordered_json::object();
  j["action"] = rule.Action;
  // The direction bytes are written as one Base64 string; the JSON library would write the vector
  // as an array of numbers. Bytes 1 and 2 would read "AQI=". from_json expects this string form,
  // so both must change together.
  j["directions"] = util::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(rule.Directions.data()), rule.Directions.size()));
  j["protocol"] = rule.Protocol;
  j["peer_ip"] = ordered_json::array({rule.PeerIP[0], rule.PeerIP[1], rule.PeerIP[2], rule.PeerIP[3]});
  if (rule.PeerPrefix != 0) j["peer_prefix"] = rule.PeerPrefix;
  if (rule.PeerAny) j["peer_any"] = true;
  if (!rule.PeerDomain.empty()) j["peer_domain"] = rule.PeerDomain;
  if (rule.PeerWildcard) j["peer_wildcard"] = true;
  if (rule.PeerPort != 0) j["peer_port"] = rule.PeerPort;
  if (rule.SandboxPort != 0) j["sandbox_port"] = rule.SandboxPort;
  if (rule.PeerPortFirst != 0) j["peer_port_first"] = rule.PeerPortFirst;
  if (rule.PeerPortLast != 0) j["peer_port_last"] = rule.PeerPortLast;
  if (rule.SandboxPortFirst != 0) j["sandbox_port_first"] = rule.SandboxPortFirst;
  if (rule.SandboxPortLast != 0) j["sandbox_port_last"] = rule.SandboxPortLast;
  j["priority"] = rule.Priority;
}

void from_json(const ordered_json& j, TrafficRule& rule) {
  // Resets the target first, because the field readers leave it alone for a missing key and old
  // values would survive.
  rule = TrafficRule{};
  if (j.is_null()) return;
  RequireObject(j, "traffic rule");
  GetUnsigned(j, "action", rule.Action);
  if (const ordered_json* v = Member(j, "directions")) {
    if (!v->is_string()) TypeError(*v, "\"directions\" must be a Base64 string");
    auto bytes = util::Base64Decode(v->get_ref<const std::string&>());
    // TypeError throws and doesn't return, so bytes holds a value on the next line.
    if (!bytes) TypeError(*v, "\"directions\" is not valid Base64");
    rule.Directions.assign(bytes->begin(), bytes->end());
  }
  GetUnsigned(j, "protocol", rule.Protocol);
  if (const ordered_json* v = Member(j, "peer_ip")) {
    if (!v->is_array()) TypeError(*v, "\"peer_ip\" must be an array of four numbers");
    // Like a fixed-size array in Go: missing elements stay zero, extra ones are ignored.
    for (size_t i = 0; i < v->size() && i < rule.PeerIP.size(); i++) {
      // A number above 255 or a null element throws here instead of being cut down to a byte.
      rule.PeerIP[i] = ReadUnsigned<uint8_t>((*v)[i], "peer_ip");
    }
  }
  GetUnsigned(j, "peer_prefix", rule.PeerPrefix);
  GetBool(j, "peer_any", rule.PeerAny);
  GetString(j, "peer_domain", rule.PeerDomain);
  GetBool(j, "peer_wildcard", rule.PeerWildcard);
  GetUnsigned(j, "peer_port", rule.PeerPort);
  GetUnsigned(j, "sandbox_port", rule.SandboxPort);
  GetUnsigned(j, "peer_port_first", rule.PeerPortFirst);
  GetUnsigned(j, "peer_port_last", rule.PeerPortLast);
  GetUnsigned(j, "sandbox_port_first", rule.SandboxPortFirst);
  GetUnsigned(j, "sandbox_port_last", rule.SandboxPortLast);
  GetUnsigned(j, "priority", rule.Priority);
}

void to_json(ordered_json& j, const TrafficPolicy& traffic) {
  j = ordered_json::object();
  if (traffic.DefaultAction != 0) j["default_action"] = traffic.DefaultAction;
  j["ingress_default_action"] = traffic.IngressDefaultAction;
  j["egress_default_action"] = traffic.EgressDefaultAction;
  if (traffic.Mode != 0) j["mode"] = traffic.Mode;
  if (!traffic.Rules.empty()) {
    ordered_json rules = ordered_json::array();
    for (const TrafficRule& rule : traffic.Rules) rules.push_back(rule);
    j["rules"] = std::move(rules);
  }
}

void from_json(const ordered_json& j, TrafficPolicy& traffic) {
  // The reset also empties Rules, which GetList would otherwise append to.
  traffic = TrafficPolicy{};
  if (j.is_null()) return;
  RequireObject(j, "traffic policy");
  GetUnsigned(j, "default_action", traffic.DefaultAction);
  GetUnsigned(j, "ingress_default_action", traffic.IngressDefaultAction);
  GetUnsigned(j, "egress_default_action", traffic.EgressDefaultAction);
  GetUnsigned(j, "mode", traffic.Mode);
  GetList(j, "rules", traffic.Rules);
}

void to_json(ordered_json& j, const DNSRule& rule) {
  j = ordered_json::object();
  j["action"] = rule.Action;
  j["name"] = rule.Name;
  j["wildcard"] = rule.Wildcard;
}

// The name is taken as stored, without normalisation. domainMatches compares it byte for byte, so
// a record has to hold the normal form.
void from_json(const ordered_json& j, DNSRule& rule) {
  rule = DNSRule{};
  if (j.is_null()) return;
  RequireObject(j, "DNS rule");
  GetUnsigned(j, "action", rule.Action);
  GetString(j, "name", rule.Name);
  GetBool(j, "wildcard", rule.Wildcard);
}

void to_json(ordered_json& j, const DNSPolicy& dns) {
  j = ordered_json::object();
  j["default_action"] = dns.DefaultAction;
  if (!dns.Rules.empty()) {
    ordered_json rules = ordered_json::array();
    for (const DNSRule& rule : dns.Rules) rules.push_back(rule);
    j["rules"] = std::move(rules);
  }
}

void from_json(const ordered_json& j, DNSPolicy& dns) {
  dns = DNSPolicy{};
  if (j.is_null()) return;
  RequireObject(j, "DNS policy");
  GetUnsigned(j, "default_action", dns.DefaultAction);
  GetList(j, "rules", dns.Rules);
}

// An unset part gets no key, while a part that is set but has no rules is still written as an
// object. This keeps "no DNS policy" apart from "a DNS policy with only a default action", which
// AllowDNS and NeedsDNSProxy treat differently.
void to_json(ordered_json& j, const Policy& policy) {
  j = ordered_json::object();
  if (policy.SchemaVersion != 0) j["schema_version"] = policy.SchemaVersion;
  if (policy.Traffic.has_value()) j["traffic"] = *policy.Traffic;
  if (policy.DNS.has_value()) j["dns"] = *policy.DNS;
}

void from_json(const ordered_json& j, Policy& policy) {
  policy = Policy{};
  if (j.is_null()) return;
  RequireObject(j, "network policy");
  GetUnsigned(j, "schema_version", policy.SchemaVersion);
  // A missing or null key leaves the optional unset. The part is decoded into a local first and
  // moved in only once it is complete.
  if (const ordered_json* v = Member(j, "traffic")) {
    TrafficPolicy traffic;
    from_json(*v, traffic);
    policy.Traffic = std::move(traffic);
  }
  if (const ordered_json* v = Member(j, "dns")) {
    DNSPolicy dns;
    from_json(*v, dns);
    policy.DNS = std::move(dns);
  }
}

// Turns the exceptions of the JSON readers into an error result. The policy is local to the try
// block, so a failure halfway never hands out a partly filled one.
errord::Result<Policy> PolicyFromJSON(const ordered_json& j) {
  try {
    Policy policy;
    from_json(j, policy);
    return policy;
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("decode network policy: %s", e.what()));
  }
}

}  // namespace corvalod::networkacl
