/*
 * Checks how API network policies are validated and turned into the internal form, and how that
 * form answers questions and survives JSON. Most tests write a policy as protobuf text, run it
 * through Parse and NormalizePolicy, and compare the resulting fields or the exact refusal text.
 * Others call the CIDR and domain helpers directly, or build records by hand to reach states that
 * normalisation does not produce, such as a rule holding only a single port. The tests share no
 * state, so they can run in any order. Refusal texts are compared word for word because clients
 * see them, so rewording one in the implementation means changing it here too.
 */
#include "pkg/networkmanager/networkacl/policy.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvalod::networkacl {
namespace {

// A syntax error in the text is recorded as a non-fatal failure, since a gtest ASSERT cannot be
// used in a function that returns a value; the test then goes on with whatever was parsed. Enum
// fields may also be written as plain numbers, which is how the refusal cases send values such as
// default_action 7.
v1::NetworkPolicy Parse(const std::string& text) {
  v1::NetworkPolicy policy;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &policy)) << text;
  return policy;
}

// A schema-2 policy around one rule.
std::string V2(const std::string& rule) {
  // Both direction defaults are given because schema 2 refuses a policy that lacks either one.
  // With the frame valid, a refusal can only come from the rule passed in.
  return "schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_DENY "
         "egress_default_action: NETWORK_POLICY_ACTION_ALLOW rules { " +
         rule + " } }";
}

// A schema-1 policy around one rule.
std::string V1(const std::string& rule) {
  // Schema 1 takes the single default_action and must not carry the per-direction ones, so this
  // frame is not interchangeable with the one above.
  return "traffic { default_action: NETWORK_POLICY_ACTION_DENY rules { " + rule + " } }";
}

// The start of a valid rule that tests complete with the part under test. TCP permits ports and
// egress permits a domain peer, so neither check gets in the way. The trailing space separates the
// next field, and callers wrap this in std::string because two character pointers cannot be joined
// with +.
constexpr const char* kEgressTCP =
    "action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
    "protocol: NETWORK_PROTOCOL_TCP ";

// Three inputs that look alike but differ: no message at all, a message holding only a schema
// version, and a traffic part without rules. The first two are empty, yet the second still keeps
// its version 2.
TEST(NormalizePolicyTest, NoPolicyIsEmpty) {
  auto none = NormalizePolicy(nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Empty());
  EXPECT_EQ(none->SchemaVersion, 0u);

  v1::NetworkPolicy only_schema = Parse("schema_version: 2");
  auto policy = NormalizePolicy(&only_schema);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->Empty());
  EXPECT_FALSE(policy->NeedsDNSProxy());
  EXPECT_TRUE(policy->AllowDNS("anything.example"));
  EXPECT_EQ(policy->SchemaVersion, 2u);

  // A default action alone is already a filter, so dropping this part as empty would lose the
  // client's decision.
  v1::NetworkPolicy no_rules = Parse("traffic { default_action: NETWORK_POLICY_ACTION_ALLOW }");
  auto traffic_only = NormalizePolicy(&no_rules);
  ASSERT_TRUE(traffic_only.has_value());
  EXPECT_FALSE(traffic_only->Empty());
}

// Schema 1 in full: one default is copied to both directions, the mode falls to stateless when not
// given, and the blanks around the peer address are trimmed.
TEST(NormalizePolicyTest, SchemaOneRule) {
  v1::NetworkPolicy in = Parse(
      "traffic { default_action: NETWORK_POLICY_ACTION_DENY rules { "
      "action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_BOTH "
      "protocol: NETWORK_PROTOCOL_UDP peer { address: ' 10.1.2.3 ' port: 53 } sandbox_port: 5353 "
      "} }");
  auto policy = NormalizePolicy(&in);
  ASSERT_TRUE(policy.has_value()) << policy.error().Message();
  ASSERT_TRUE(policy->Traffic.has_value());
  const TrafficPolicy& t = *policy->Traffic;
  EXPECT_EQ(t.DefaultAction, actionDeny);
  EXPECT_EQ(t.IngressDefaultAction, actionDeny);
  EXPECT_EQ(t.EgressDefaultAction, actionDeny);
  EXPECT_EQ(t.Mode, policyModeStateless);
  ASSERT_EQ(t.Rules.size(), 1u);

  // The comparison covers all fields, so the ones left unset here are checked as well: PeerAny
  // must be false and PeerDomain empty.
  TrafficRule want;
  want.Action = actionAllow;
  // NETWORK_DIRECTION_BOTH becomes two entries. The vector comparison depends on order, so ingress
  // has to come first.
  want.Directions = {directionIngress, directionEgress};
  want.Protocol = kProtocolUDP;
  want.PeerIP = {10, 1, 2, 3};
  want.PeerPrefix = 32;
  want.PeerPort = 53;
  // The single port 53 is also stored as the range 53 to 53, so code that reads only ranges
  // handles both schemas.
  want.PeerPortFirst = 53;
  want.PeerPortLast = 53;
  want.SandboxPort = 5353;
  want.SandboxPortFirst = 5353;
  want.SandboxPortLast = 5353;
  want.Priority = defaultRulePriority;
  EXPECT_EQ(t.Rules[0], want);
}

// One schema-2 policy with the three peer kinds in turn: a CIDR, a wildcard domain and an empty
// peer. Rules must come out in request order, since they are checked by index.
TEST(NormalizePolicyTest, SchemaTwoRules) {
  v1::NetworkPolicy in = Parse(
      "schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_DENY "
      "egress_default_action: NETWORK_POLICY_ACTION_ALLOW "
      "rules { action: NETWORK_POLICY_ACTION_DENY direction: NETWORK_DIRECTION_INGRESS "
      "  protocol: NETWORK_PROTOCOL_TCP peer { cidr: '  10.1.2.3/8 ' port_range { first: 1000 "
      "  last: 2000 } } sandbox_port_range { first: 80 last: 80 } priority: 7 } "
      "rules { action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
      "  protocol: NETWORK_PROTOCOL_ANY peer { domain: ' *.Example.COM. ' } } "
      "rules { action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
      "  protocol: NETWORK_PROTOCOL_ICMP peer { } } "
      "} dns { default_action: NETWORK_POLICY_ACTION_DENY }");
  auto policy = NormalizePolicy(&in);
  ASSERT_TRUE(policy.has_value()) << policy.error().Message();
  const TrafficPolicy& t = *policy->Traffic;
  // Schema 2 refuses a single default, so this field is filled from the ingress one. The two
  // directions differ here on purpose: a copy of the egress value would show up as ALLOW.
  EXPECT_EQ(t.DefaultAction, actionDeny);
  EXPECT_EQ(t.IngressDefaultAction, actionDeny);
  EXPECT_EQ(t.EgressDefaultAction, actionAllow);
  EXPECT_EQ(t.Mode, policyModeStateful);
  ASSERT_EQ(t.Rules.size(), 3u);

  TrafficRule cidr;
  cidr.Action = actionDeny;
  cidr.Directions = {directionIngress};
  cidr.Protocol = kProtocolTCP;
  cidr.PeerIP = {10, 0, 0, 0};
  cidr.PeerPrefix = 8;
  // PeerPort and SandboxPort stay 0 for schema 2, even for the one-port range 80 to 80; the
  // comparison below would fail if they were filled.
  cidr.PeerPortFirst = 1000;
  cidr.PeerPortLast = 2000;
  cidr.SandboxPortFirst = 80;
  cidr.SandboxPortLast = 80;
  cidr.Priority = 7;
  EXPECT_EQ(t.Rules[0], cidr);

  TrafficRule domain;
  domain.Action = actionAllow;
  domain.Directions = {directionEgress};
  domain.Protocol = kProtocolAny;
  // The request text is ' *.Example.COM. '. Trimming, removing the trailing dot, lowering the case
  // and taking off the "*." leave example.com, and the wildcard moves into its own flag.
  domain.PeerDomain = "example.com";
  domain.PeerWildcard = true;
  domain.Priority = defaultRulePriority;
  EXPECT_EQ(t.Rules[1], domain);

  // An empty peer keeps "any peer".
  EXPECT_TRUE(t.Rules[2].PeerAny);
  EXPECT_EQ(t.Rules[2].Protocol, kProtocolICMP);
  EXPECT_EQ(t.Rules[2].Priority, defaultRulePriority);

  // Two separate reasons hold here, the DNS part and the domain rule, so this line does not show
  // that either one is enough alone. AllowDNSTest covers a policy with only a DNS part.
  EXPECT_TRUE(policy->NeedsDNSProxy());
  ASSERT_TRUE(policy->DNS.has_value());
  EXPECT_EQ(policy->DNS->DefaultAction, actionDeny);
}

// A missing mode depends on the schema: stateless for schema 1, stateful for schema 2. The second
// and fourth cases set the opposite mode explicitly and show that it overrides the default.
TEST(NormalizePolicyTest, Modes) {
  struct Case {
    std::string text;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"traffic { default_action: NETWORK_POLICY_ACTION_ALLOW }", policyModeStateless},
      {"traffic { default_action: NETWORK_POLICY_ACTION_ALLOW mode: TRAFFIC_POLICY_MODE_STATEFUL }",
       policyModeStateful},
      {"schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_ALLOW "
       "egress_default_action: NETWORK_POLICY_ACTION_ALLOW }",
       policyModeStateful},
      {"schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_ALLOW "
       "egress_default_action: NETWORK_POLICY_ACTION_ALLOW mode: TRAFFIC_POLICY_MODE_STATELESS }",
       policyModeStateless},
  };
  for (const Case& c : cases) {
    v1::NetworkPolicy in = Parse(c.text);
    auto policy = NormalizePolicy(&in);
    ASSERT_TRUE(policy.has_value()) << c.text << ": " << policy.error().Message();
    EXPECT_EQ(policy->Traffic->Mode, c.want) << c.text;
  }
}

// Tests both sides of each limit: 256 rules pass and 257 are refused. The numbers are written out
// instead of using the constants, so changing a limit makes this test fail.
TEST(NormalizePolicyTest, RuleLimit) {
  // The messages are built through setters because hundreds of rules in text would be unwieldy.
  // The rules are identical, so the size check below also shows that duplicates are kept, not
  // merged.
  auto with_rules = [](int n) {
    v1::NetworkPolicy in;
    in.mutable_traffic()->set_default_action(v1::NETWORK_POLICY_ACTION_DENY);
    for (int i = 0; i < n; i++) {
      v1::TrafficRule* rule = in.mutable_traffic()->add_rules();
      rule->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
      rule->set_direction(v1::NETWORK_DIRECTION_EGRESS);
      rule->set_protocol(v1::NETWORK_PROTOCOL_TCP);
    }
    // These rules have no peer and are still accepted in schema 1, unlike a rule whose peer is
    // present but has no address.
    return in;
  };
  v1::NetworkPolicy full = with_rules(256);
  auto ok = NormalizePolicy(&full);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Traffic->Rules.size(), 256u);

  v1::NetworkPolicy over = with_rules(257);
  auto refused = NormalizePolicy(&over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "traffic policy has 257 rules; maximum is 256");

  // Every DNS answer is judged by a scan of the DNS rules under the manager's exclusive lock: they
  // are bounded alike.
  auto with_dns_rules = [](int n) {
    v1::NetworkPolicy in;
    in.mutable_dns()->set_default_action(v1::NETWORK_POLICY_ACTION_DENY);
    for (int i = 0; i < n; i++) {
      v1::DNSRule* rule = in.mutable_dns()->add_rules();
      rule->set_action(v1::NETWORK_POLICY_ACTION_ALLOW);
      // Each pattern must be a valid name, or the full policy would be refused for its content and
      // not reach the size check.
      rule->set_pattern("host" + std::to_string(i) + ".example");
    }
    return in;
  };
  v1::NetworkPolicy dns_full = with_dns_rules(256);
  auto dns_ok = NormalizePolicy(&dns_full);
  ASSERT_TRUE(dns_ok.has_value()) << dns_ok.error().Message();
  EXPECT_EQ(dns_ok->DNS->Rules.size(), 256u);

  v1::NetworkPolicy dns_over = with_dns_rules(257);
  auto dns_refused = NormalizePolicy(&dns_over);
  ASSERT_FALSE(dns_refused.has_value());
  EXPECT_EQ(dns_refused.error().Message(), "DNS policy has 257 rules; maximum is 256");
  EXPECT_TRUE(errord::Is(dns_refused.error(), errord::ErrInvalidArgument));
}

// Every refusal, with the client's text. The rule index is zero-based: where a case puts its rule
// second, the text names rule 1.
TEST(NormalizePolicyTest, Refusals) {
  // A valid rule to place before a faulty one, so that the expected text has to name rule 1. A
  // message that always printed index 0 would then be caught.
  const std::string allow_v1_rule =
      "rules { action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
      "protocol: NETWORK_PROTOCOL_TCP } ";
  struct Case {
    std::string text;
    std::string want;
  };
  // Some inputs are chosen for subtle points. The range 0 to 0 is refused although (0, 0)
  // internally means any port, so an explicit range cannot turn into "any". A CIDR is trimmed and
  // gets "/32" before it is parsed, which is why "::1" is quoted as "::1/32"; a schema-1 address
  // is quoted as sent, blanks included. An empty peer means any peer in schema 2 but is an IPv4
  // error in schema 1. Inputs that break two rules fix the order of the checks, since only the
  // first failure is reported.
  const std::vector<Case> cases = {
      {"schema_version: 1", "network policy schema version must be 2 or omitted for v1"},
      {"schema_version: 3 dns { default_action: NETWORK_POLICY_ACTION_ALLOW }",
       "network policy schema version must be 2 or omitted for v1"},
      // Defaults.
      {"traffic { }", "traffic default action: action must be ALLOW or DENY"},
      {"traffic { default_action: 7 }", "traffic default action: action must be ALLOW or DENY"},
      {"traffic { default_action: NETWORK_POLICY_ACTION_ALLOW "
       "ingress_default_action: NETWORK_POLICY_ACTION_ALLOW }",
       "schema v2 traffic defaults require schema_version=2"},
      {"traffic { egress_default_action: NETWORK_POLICY_ACTION_DENY }",
       "schema v2 traffic defaults require schema_version=2"},
      {"schema_version: 2 traffic { default_action: NETWORK_POLICY_ACTION_ALLOW "
       "ingress_default_action: NETWORK_POLICY_ACTION_ALLOW "
       "egress_default_action: NETWORK_POLICY_ACTION_ALLOW }",
       "traffic default_action cannot be mixed with schema v2 defaults"},
      {"schema_version: 2 traffic { egress_default_action: NETWORK_POLICY_ACTION_ALLOW }",
       "traffic ingress default action: action must be ALLOW or DENY"},
      {"schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_ALLOW }",
       "traffic egress default action: action must be ALLOW or DENY"},
      {"traffic { default_action: NETWORK_POLICY_ACTION_ALLOW mode: 3 }",
       "traffic policy mode: mode must be STATELESS or STATEFUL"},
      // Rule basics, checked in order.
      {"traffic { default_action: NETWORK_POLICY_ACTION_ALLOW " + allow_v1_rule +
           "rules { direction: NETWORK_DIRECTION_EGRESS } }",
       "traffic rule 1 action: action must be ALLOW or DENY"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW protocol: NETWORK_PROTOCOL_TCP"),
       "traffic rule 0 direction: direction must be INGRESS, EGRESS, or BOTH"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW direction: 4 protocol: NETWORK_PROTOCOL_TCP"),
       "traffic rule 0 direction: direction must be INGRESS, EGRESS, or BOTH"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS"),
       "traffic rule 0 protocol: protocol must be ANY, TCP, UDP, or ICMP"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS protocol: 5"),
       "traffic rule 0 protocol: protocol must be ANY, TCP, UDP, or ICMP"},
      // Schema 2 rules.
      {V2(std::string(kEgressTCP) + "sandbox_port: 80"),
       "traffic rule 0 sandbox_port cannot be mixed with schema v2"},
      {V2(std::string(kEgressTCP) + "sandbox_port_range { first: 0 last: 10 }"),
       "traffic rule 0 sandbox port range: range must satisfy 1 <= first <= last <= 65535"},
      {V2(std::string(kEgressTCP) + "sandbox_port_range { first: 10 last: 5 }"),
       "traffic rule 0 sandbox port range: range must satisfy 1 <= first <= last <= 65535"},
      {V2(std::string(kEgressTCP) + "sandbox_port_range { first: 1 last: 65536 }"),
       "traffic rule 0 sandbox port range: range must satisfy 1 <= first <= last <= 65535"},
      {V2(std::string(kEgressTCP) + "peer { address: '10.0.0.1' }"),
       "traffic rule 0 v1 peer fields cannot be mixed with schema v2"},
      {V2(std::string(kEgressTCP) + "peer { port: 80 cidr: '10.0.0.1' }"),
       "traffic rule 0 v1 peer fields cannot be mixed with schema v2"},
      {V2(std::string(kEgressTCP) + "peer { port_range { first: 0 last: 0 } }"),
       "traffic rule 0 peer port range: range must satisfy 1 <= first <= last <= 65535"},
      {V2(std::string(kEgressTCP) + "peer { cidr: '10.0.0.0/8' domain: 'example.com' }"),
       "traffic rule 0 peer cannot contain both CIDR and domain"},
      {V2(std::string(kEgressTCP) + "peer { cidr: '::1' }"),
       "traffic rule 0 peer CIDR: \"::1/32\" is not an IPv4 address or CIDR"},
      {V2(std::string(kEgressTCP) + "peer { cidr: ' ::ffff:10.0.0.1/128 ' }"),
       "traffic rule 0 peer CIDR: \"::ffff:10.0.0.1/128\" is not an IPv4 address or CIDR"},
      {V2(std::string(kEgressTCP) + "peer { cidr: '10.0.0.0/33' }"),
       "traffic rule 0 peer CIDR: \"10.0.0.0/33\" is not an IPv4 address or CIDR"},
      {V2(std::string(kEgressTCP) + "peer { cidr: '10.0.0/8' }"),
       "traffic rule 0 peer CIDR: \"10.0.0/8\" is not an IPv4 address or CIDR"},
      {V2("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_BOTH "
          "protocol: NETWORK_PROTOCOL_TCP peer { domain: 'example.com' }"),
       "traffic rule 0 domain peer is valid only for egress"},
      {V2("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_INGRESS "
          "protocol: NETWORK_PROTOCOL_TCP peer { domain: 'example.com' }"),
       "traffic rule 0 domain peer is valid only for egress"},
      {V2(std::string(kEgressTCP) + "peer { domain: '*.' }"),
       "traffic rule 0 peer domain: domain pattern \"*.\" is invalid"},
      {V2("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
          "protocol: NETWORK_PROTOCOL_ANY sandbox_port_range { first: 80 last: 80 }"),
       "traffic rule 0 uses ports with a non-TCP/UDP protocol"},
      {V2("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
          "protocol: NETWORK_PROTOCOL_ICMP peer { port_range { first: 1 last: 2 } }"),
       "traffic rule 0 uses ports with a non-TCP/UDP protocol"},
      // Schema 1 rules.
      {V1(std::string(kEgressTCP) + "priority: 5"),
       "traffic rule 0 schema v2 fields require schema_version=2"},
      {V1(std::string(kEgressTCP) + "sandbox_port_range { first: 80 last: 80 }"),
       "traffic rule 0 schema v2 fields require schema_version=2"},
      {V1(std::string(kEgressTCP) + "sandbox_port: 65536"),
       "traffic rule 0 sandbox port 65536 exceeds 65535"},
      {V1(std::string(kEgressTCP) + "peer { address: '10.0.0.1' cidr: '10.0.0.0/8' }"),
       "traffic rule 0 schema v2 peer fields require schema_version=2"},
      {V1(std::string(kEgressTCP) + "peer { address: '10.0.0.1' domain: 'example.com' }"),
       "traffic rule 0 schema v2 peer fields require schema_version=2"},
      {V1(std::string(kEgressTCP) + "peer { address: '10.0.0.1' port_range { first: 1 last: 2 } }"),
       "traffic rule 0 schema v2 peer fields require schema_version=2"},
      {V1(std::string(kEgressTCP) + "peer { address: '::ffff:10.0.0.1' }"),
       "traffic rule 0 peer address \"::ffff:10.0.0.1\" is not IPv4"},
      {V1(std::string(kEgressTCP) + "peer { }"), "traffic rule 0 peer address \"\" is not IPv4"},
      {V1(std::string(kEgressTCP) + "peer { address: ' 10.0.0.256' }"),
       "traffic rule 0 peer address \" 10.0.0.256\" is not IPv4"},
      {V1(std::string(kEgressTCP) + "peer { address: '10.0.0.0/8' }"),
       "traffic rule 0 peer address \"10.0.0.0/8\" is not IPv4"},
      {V1(std::string(kEgressTCP) + "peer { address: '10.0.0.1' port: 70000 }"),
       "traffic rule 0 peer port 70000 exceeds 65535"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
          "protocol: NETWORK_PROTOCOL_ANY peer { address: '10.0.0.1' port: 53 }"),
       "traffic rule 0 uses ports with a non-TCP/UDP protocol"},
      {V1("action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
          "protocol: NETWORK_PROTOCOL_ICMP sandbox_port: 22"),
       "traffic rule 0 uses ports with a non-TCP/UDP protocol"},
      // DNS.
      {"dns { }", "DNS default action: action must be ALLOW or DENY"},
      {"dns { default_action: NETWORK_POLICY_ACTION_DENY rules { action: "
       "NETWORK_POLICY_ACTION_ALLOW pattern: 'a.example' } rules { pattern: 'b.example' } }",
       "DNS rule 1 action: action must be ALLOW or DENY"},
      {"dns { default_action: NETWORK_POLICY_ACTION_DENY rules { action: "
       "NETWORK_POLICY_ACTION_ALLOW pattern: ' *.-bad.example ' } }",
       "DNS rule 0: domain pattern \" *.-bad.example \" is invalid"},
      // A bad DNS part is reported only after the traffic part passed.
      {"traffic { } dns { }", "traffic default action: action must be ALLOW or DENY"},
  };
  // The text is added to each message because all cases share these few lines. A policy that is
  // wrongly accepted ends the whole test, since it has no error to read.
  for (const Case& c : cases) {
    v1::NetworkPolicy in = Parse(c.text);
    auto policy = NormalizePolicy(&in);
    ASSERT_FALSE(policy.has_value()) << c.text;
    EXPECT_EQ(policy.error().Message(), c.want) << c.text;
    // The text is for the client, while callers rely on the error's kind. Each refusal has to
    // carry both.
    EXPECT_TRUE(errord::IsInvalidArgument(policy.error())) << c.text;
  }
}

// The outer limits of a range: a single port with first equal to last, and the full span from 1 to
// 65535.
TEST(NormalizePolicyTest, PortRangesAccepted) {
  v1::NetworkPolicy in = Parse(V2(std::string(kEgressTCP) +
                                  "sandbox_port_range { first: 80 last: 80 } "
                                  "peer { port_range { first: 1 last: 65535 } }"));
  auto policy = NormalizePolicy(&in);
  ASSERT_TRUE(policy.has_value()) << policy.error().Message();
  const TrafficRule& rule = policy->Traffic->Rules[0];
  EXPECT_EQ(rule.SandboxPorts(), (std::pair<uint16_t, uint16_t>{80, 80}));
  EXPECT_EQ(rule.PeerPorts(), (std::pair<uint16_t, uint16_t>{1, 65535}));
  // A peer that holds only a port range names no address, so it still counts as any peer while its
  // ports restrict the match.
  EXPECT_TRUE(rule.PeerAny);
  EXPECT_EQ(rule.PeerPort, 0);
}

// Normalisation must clear host bits instead of refusing them, so that two spellings of one
// network give the same record.
TEST(NormalizeCIDRTest, Cases) {
  struct Case {
    std::string in;
    std::array<uint8_t, 4> ip;
    uint8_t prefix;
  };
  // The /31 case cuts inside a byte: the last byte 3 is binary 11, and clearing its lowest bit
  // gives 2. The /12 case keeps the top four bits of the second byte, so 16 stays and 255 and 1
  // become 0. A /0 clears the whole address, and a missing prefix counts as 32.
  const std::vector<Case> ok = {
      {" 10.1.2.3/8 ", {10, 0, 0, 0}, 8},
      {"192.168.7.9", {192, 168, 7, 9}, 32},
      {"172.16.255.1/12", {172, 16, 0, 0}, 12},
      {"8.8.8.8/0", {0, 0, 0, 0}, 0},
      {"10.1.2.3/31", {10, 1, 2, 2}, 31},
  };
  for (const Case& c : ok) {
    auto got = normalizeCIDR(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->ip, c.ip) << c.in;
    EXPECT_EQ(got->prefix, c.prefix) << c.in;
  }
  // Near misses that a loose parser might take: a slash with nothing after it, a negative prefix,
  // a leading zero in a byte, a fifth byte and a second prefix.
  for (std::string bad : {"", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.01", "1.2.3.4.5", "fe80::1",
                          "10.0.0.1/8/8", "a.b.c.d"}) {
    auto got = normalizeCIDR(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    // Only the ending is compared, because the quoted text can differ from the input, as when
    // "/32" is added.
    EXPECT_TRUE(got.error().Message().ends_with(" is not an IPv4 address or CIDR")) << bad;
  }
}

TEST(DomainTest, NormalizePattern) {
  struct Case {
    std::string in;
    std::string name;
    bool wildcard;
  };
  // Underscore labels pass because service names use them, and "ab--cd" passes despite hyphens in
  // its third and fourth places. The sharp s keeps its own encoded form and is not turned into
  // "ss", which would be a different domain. A label of 63 characters is the longest allowed.
  const std::vector<Case> ok = {
      {"  *.API.Example.COM.  ", "api.example.com", true},
      {"example.com", "example.com", false},
      {"_sip._tcp.example.com", "_sip._tcp.example.com", false},
      {"ab--cd.example", "ab--cd.example", false},
      {"B\u00fccher.example", "xn--bcher-kva.example", false},
      {"*.fa\u00df.de", "xn--fa-hia.de", true},
      {"\uff21\uff22\uff23.com", "abc.com", false},  // full-width letters
      {"\u00a0example.com\u3000", "example.com", false},  // Unicode blanks are trimmed
      {std::string(63, 'a') + ".com", std::string(63, 'a') + ".com", false},
  };
  for (const Case& c : ok) {
    auto got = normalizeDomainPattern(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->name, c.name) << c.in;
    EXPECT_EQ(got->wildcard, c.wildcard) << c.in;
  }

  // The wildcard is accepted only as one whole leading label with a name after it, so "*",
  // "a*.com" and "*.*.com" fail. Only one trailing dot is removed, which leaves "a.com.." with an
  // empty label. The long name has four labels of 63 plus three dots, 255 characters, so it fails
  // on total length although each label is within its limit.
  const std::vector<std::string> bad = {
      "*.", "*", "", "  ", "a..com", ".com", "-a.com", "a-.com", std::string(64, 'a') + ".com",
      "a*.com", "*.*.com", "a?.com", "a b.com", "a/b.com", "a.com..",
      // A name over 253 characters.
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
          std::string(63, 'd'),
      // IDNA refusals: a joiner out of context, a bidi violation, invalid UTF-8, a blank inside a
      // non-ASCII name, and a character that STD3 forbids.
      "a\u200db\u00fc.com", "\u05d0a.com", "\xff.com", "b\u00fc cher.com", "a\u2260b.com",
      "b\u00fc\uff3fc.com",
  };
  for (const std::string& in : bad) {
    auto got = normalizeDomainPattern(in);
    ASSERT_FALSE(got.has_value()) << in;
    // The error quotes the pattern as given, before trimming, and cuts it after 64 bytes. The
    // input of 64 letters plus ".com" is 68 bytes, so the text shows the letters followed by
    // "...".
    EXPECT_EQ(got.error().Message(),
              errord::Sprintf("domain pattern %q is invalid",
                              in.size() > 64 ? in.substr(0, 64) + "..." : in));
  }

  // A plain name fails for the same reason as a pattern would, but the message says "domain name",
  // so the two entry points can be told apart.
  auto name = normalizeDomainName("-x.com");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().Message(), "domain name \"-x.com\" is invalid");
}

// The name is normalised during the match and the pattern is not, so the patterns here are already
// in final form.
TEST(DomainTest, Matches) {
  struct Case {
    std::string name;
    std::string pattern;
    bool wildcard;
    bool want;
  };
  // A wildcard has to match at a label boundary: "badexample.com" ends in "example.com" but has no
  // dot before it. The pattern's own name is not its subdomain. "bad..example.com" has the right
  // ending but an empty label, so it is invalid and matches nothing.
  const std::vector<Case> cases = {
      {"Example.COM.", "example.com", false, true},
      {"a.example.com", "example.com", false, false},
      {"a.example.com", "example.com", true, true},
      {"b.a.example.com", "example.com", true, true},
      {"example.com", "example.com", true, false},
      {"badexample.com", "example.com", true, false},
      {"b\u00fccher.example", "xn--bcher-kva.example", false, true},
      {"bad..example.com", "example.com", true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domainMatches(c.name, c.pattern, c.wildcard), c.want)
        << c.name << " " << c.pattern << " " << c.wildcard;
  }
}

// The ALLOW rule is listed first and covers b.example.com, so an admission that stopped at the
// first match would let that name through.
TEST(AllowDNSTest, RulesAndDefault) {
  v1::NetworkPolicy in = Parse(
      "dns { default_action: NETWORK_POLICY_ACTION_DENY "
      "rules { action: NETWORK_POLICY_ACTION_ALLOW pattern: '*.example.com' } "
      "rules { action: NETWORK_POLICY_ACTION_DENY pattern: 'B.Example.com' } }");
  auto policy = NormalizePolicy(&in);
  ASSERT_TRUE(policy.has_value()) << policy.error().Message();
  EXPECT_TRUE(policy->NeedsDNSProxy());
  // The DENY rule comes later but still wins.
  EXPECT_FALSE(policy->AllowDNS("b.example.com"));
  EXPECT_FALSE(policy->AllowDNS("B.EXAMPLE.COM."));
  EXPECT_TRUE(policy->AllowDNS("a.example.com"));
  // The wildcard does not cover example.com itself, so no rule matches and the DENY default
  // decides.
  EXPECT_FALSE(policy->AllowDNS("example.com"));
  EXPECT_FALSE(policy->AllowDNS("other.org"));
  // An invalid name matches no rule and falls to the default; here that refuses it, even though
  // its ending looks like the allowed domain.
  EXPECT_FALSE(policy->AllowDNS("bad..example.com"));

  // Built by hand, so the rule name has to be in normalised form already. The reversed default
  // shows that a DENY rule without a wildcard blocks that exact name and leaves sub.blocked.org to
  // the default.
  DNSPolicy allow_by_default{actionAllow, {DNSRule{actionDeny, "blocked.org", false}}};
  Policy p;
  p.DNS = allow_by_default;
  EXPECT_TRUE(p.AllowDNS("other.org"));
  EXPECT_FALSE(p.AllowDNS("blocked.org"));
  EXPECT_TRUE(p.AllowDNS("sub.blocked.org"));
}

// Covers the fallbacks for records that did not come from NormalizePolicy, where some fields may
// still be 0.
TEST(ModelTest, Helpers) {
  TrafficPolicy t;
  t.DefaultAction = actionDeny;
  // The ingress default is left at 0, so ingress falls back to DefaultAction while egress uses its
  // own value.
  t.EgressDefaultAction = actionAllow;
  EXPECT_EQ(t.ActionFor(directionIngress), actionDeny);
  EXPECT_EQ(t.ActionFor(directionEgress), actionAllow);

  TrafficRule stored;
  stored.PeerPort = 53;
  EXPECT_EQ(stored.PeerPorts(), (std::pair<uint16_t, uint16_t>{53, 53}));
  EXPECT_EQ(stored.SandboxPorts(), (std::pair<uint16_t, uint16_t>{0, 0}));
  // With both forms set, the range wins: the result is 8000 to 9000, not 8080 to 8080.
  stored.SandboxPort = 8080;
  stored.SandboxPortFirst = 8000;
  stored.SandboxPortLast = 9000;
  EXPECT_EQ(stored.SandboxPorts(), (std::pair<uint16_t, uint16_t>{8000, 9000}));

  // A traffic part alone does not call for the DNS proxy; it takes a domain peer. The values are
  // positional, in the order of the struct's fields, so reordering those would change this policy
  // without a compile error.
  Policy no_domain;
  no_domain.Traffic = TrafficPolicy{actionAllow, actionAllow, actionAllow, policyModeStateless,
                                    {TrafficRule{.Action = actionAllow, .PeerAny = true}}};
  EXPECT_FALSE(no_domain.NeedsDNSProxy());
}

// Pins the stored form, key by key. Entries are persisted, so a renamed key or a changed encoding
// would make existing ones read back differently.
TEST(PolicyJSONTest, RoundTripAndKeys) {
  v1::NetworkPolicy in = Parse(
      "schema_version: 2 traffic { ingress_default_action: NETWORK_POLICY_ACTION_DENY "
      "egress_default_action: NETWORK_POLICY_ACTION_ALLOW "
      "rules { action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_BOTH "
      "  protocol: NETWORK_PROTOCOL_TCP peer { cidr: '10.1.0.0/16' } } "
      "rules { action: NETWORK_POLICY_ACTION_ALLOW direction: NETWORK_DIRECTION_EGRESS "
      "  protocol: NETWORK_PROTOCOL_TCP peer { domain: '*.example.com' port_range { first: 443 "
      "  last: 443 } } } } "
      "dns { default_action: NETWORK_POLICY_ACTION_DENY rules { action: "
      "NETWORK_POLICY_ACTION_ALLOW pattern: 'example.com' } }");
  auto policy = NormalizePolicy(&in);
  ASSERT_TRUE(policy.has_value()) << policy.error().Message();

  nlohmann::ordered_json j = *policy;
  // The ordered JSON type keeps keys in the order they were written, which makes comparing the
  // whole text possible. Directions are written as one string and the address as an array of four
  // numbers. The second rule leaves out its zero prefix but still writes its all-zero address, and
  // a DNS rule writes its wildcard even when false.
  EXPECT_EQ(j.dump(),
            R"({"schema_version":2,"traffic":{"default_action":2,"ingress_default_action":2,)"
            R"("egress_default_action":1,"mode":2,"rules":[)"
            R"({"action":1,"directions":"AQI=","protocol":6,"peer_ip":[10,1,0,0],"peer_prefix":16,)"
            R"("priority":100},)"
            R"({"action":1,"directions":"Ag==","protocol":6,"peer_ip":[0,0,0,0],)"
            R"("peer_domain":"example.com","peer_wildcard":true,"peer_port_first":443,)"
            R"("peer_port_last":443,"priority":100}]},)"
            R"("dns":{"default_action":2,"rules":[{"action":1,"name":"example.com","wildcard":false}]}})");

  // Goes through text and back instead of reusing the object, so the values are read with the
  // types that parsing gives them, as they would be from storage.
  auto back = PolicyFromJSON(nlohmann::ordered_json::parse(j.dump()));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, *policy);
  EXPECT_EQ(back->Traffic->Rules[0].Directions, (std::vector<uint8_t>{1, 2}));

  // Version 0 and absent parts are left out, so an empty policy stores no keys.
  EXPECT_EQ(nlohmann::ordered_json(Policy{}).dump(), "{}");
}

// Reading is tolerant about which keys are present and strict about their types and ranges.
TEST(PolicyJSONTest, LenientAndStrictReading) {
  // Unknown keys are ignored, missing and null ones read as zero; an entry stored with only the
  // single-port fields keeps working.
  auto old = PolicyFromJSON(nlohmann::ordered_json::parse(
      R"({"traffic":{"default_action":2,"rules":[{"action":1,"directions":"Ag==","protocol":17,)"
      R"("peer_ip":[10,0,0,1],"peer_prefix":32,"peer_port":53,"future":true}]},"dns":null,"x":1})"));
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_FALSE(old->DNS.has_value());
  const TrafficRule& rule = old->Traffic->Rules[0];
  EXPECT_EQ(rule.PeerPorts(), (std::pair<uint16_t, uint16_t>{53, 53}));
  // The default priority of 100 is set by normalisation, not by reading, so an entry without the
  // key has 0.
  EXPECT_EQ(rule.Priority, 0u);
  // Only default_action is stored here, so the egress default reads as 0 and the fallback gives
  // DENY.
  EXPECT_EQ(old->Traffic->ActionFor(directionEgress), actionDeny);

  // Each text is valid JSON, so parse succeeds and the refusal has to come from PolicyFromJSON.
  // The modes 300 and -1 do not fit in a uint8_t; a plain cast would silently turn them into 44
  // and 255. An address given as a string and a wildcard given as a number are refused, not
  // converted.
  for (std::string bad : {R"({"schema_version":"2"})", R"({"traffic":[]})",
                          R"({"traffic":{"mode":300}})", R"({"traffic":{"mode":-1}})",
                          R"({"traffic":{"rules":[{"directions":"A"}]}})",
                          R"({"traffic":{"rules":[{"peer_ip":"CgAAAQ=="}]}})",
                          R"({"dns":{"rules":[{"wildcard":1}]}})", R"([])"}) {
    auto got = PolicyFromJSON(nlohmann::ordered_json::parse(bad));
    EXPECT_FALSE(got.has_value()) << bad;
  }
}

}  // namespace
}  // namespace corvalod::networkacl
