// The iptables backend's names, hook rules, rule compilation and set content, without iptables.

#include <gtest/gtest.h>

#include "internal/util/strings.h"
#include "pkg/networkmanager/networkacl/iptables_backend.h"

namespace corvalod::networkacl {
namespace {

// Appears as 0A000002, its four bytes in upper-case hex, in each chain or set name expected for
// this sandbox.
const std::array<uint8_t, 4> kSandbox{10, 0, 0, 2};
const std::array<uint8_t, 4> kBridge{10, 0, 0, 1};

// Joins the arguments of each rule with single spaces so that expectations read like iptables
// command text. Rule order is kept, because the comparisons depend on it.
std::vector<std::string> Lines(const std::vector<ruleSpec>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(util::JoinStrings(r, " "));
  return out;
}

// Starts from a rule that matches any peer. A caller that wants the peer address or domain to show
// up in a compiled rule clears PeerAny first, as the Policies test does.
TrafficRule Rule(uint8_t action, std::vector<uint8_t> dirs, uint8_t proto, uint32_t priority = 100) {
  TrafficRule r;
  r.Action = action;
  r.Directions = std::move(dirs);
  r.Protocol = proto;
  r.PeerAny = true;
  r.Priority = priority;
  return r;
}

// Only the egress default varies. Ingress stays on allow, which is why ingress chains below end in
// "-j RETURN" even when actionDeny is passed.
Policy Traffic(uint8_t mode, uint8_t egressDefault, std::vector<TrafficRule> rules,
               uint32_t schema = networkPolicySchemaV2) {
  Policy p;
  p.SchemaVersion = schema;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = actionAllow;
  t.EgressDefaultAction = egressDefault;
  t.Mode = mode;
  t.Rules = std::move(rules);
  p.Traffic = t;
  return p;
}

TEST(IPTablesNamesTest, ChainsSetsAndHooks) {
  // The generation is written as eight hex digits, so 3 becomes 00000003. The stable names carry
  // no generation and stay the same across generation switches.
  auto n = iptablesChainNames(kSandbox, 3);
  EXPECT_EQ(n.stableEgress, "ZR-A-0A000002-E");
  EXPECT_EQ(n.stableIngress, "ZR-A-0A000002-I");
  EXPECT_EQ(n.genEgress, "ZR-G-0A000002-00000003-E");
  EXPECT_EQ(n.genIngress, "ZR-G-0A000002-00000003-I");
  // Only the low 32 bits of the generation reach the name: 2^32 + 3 gives the same chain as 3.
  // Generations that far apart cannot be told apart by name.
  auto wrapped = iptablesChainNames(kSandbox, (uint64_t{1} << 32) + 3);
  EXPECT_EQ(wrapped.genEgress, n.genEgress);
  // The name is a letter, the address, the low 32 bits of the generation and a two-digit rule
  // index: S, 0A000005, 00000003, 02. The last argument switches the letter from S to T and leaves
  // the rest alone.
  EXPECT_EQ(domainSetName({10, 0, 0, 5}, 3, 2, false), "S0A0000050000000302");
  EXPECT_EQ(domainSetName({10, 0, 0, 5}, 3, 2, true), "T0A0000050000000302");
  EXPECT_EQ(domainSetName({10, 0, 0, 5}, (uint64_t{7} << 32) | 7, 4, false), "S0A0000050000000704");
  EXPECT_EQ(iptablesPortRange(443, 443), "443");
  EXPECT_EQ(iptablesPortRange(1000, 2000), "1000:2000");
  // A target is returned only for a bare jump in the named chain. An extra match such as "-p tcp",
  // or a rule of another chain, yields nothing.
  EXPECT_EQ(stableRuleTarget("-A ZR-A-0A000002-E -j ZR-ACL-DROP", "ZR-A-0A000002-E"), "ZR-ACL-DROP");
  EXPECT_FALSE(stableRuleTarget("-A ZR-A-0A000002-E -p tcp -j DROP", "ZR-A-0A000002-E"));
  EXPECT_FALSE(stableRuleTarget("-A OTHER -j DROP", "ZR-A-0A000002-E"));
  // An IPv4-mapped IPv6 address is unwrapped to its four bytes, while a genuine IPv6 address is
  // refused.
  EXPECT_EQ(parseACLIPv4("::ffff:10.0.0.2"), kSandbox);
  EXPECT_FALSE(parseACLIPv4("2001:db8::2"));

  // Chain, rule and order are all compared. Each jump on the sandbox address is followed by a drop
  // for packets on the same tap that carry a different address, so a changed source address does
  // not let traffic skip the policy chains.
  std::vector<std::string> hooks;
  for (const auto& h : aclIPTablesHooks("10.0.0.2", "tap0", n.stableEgress, n.stableIngress)) {
    hooks.push_back(h.chain + " " + util::JoinStrings(h.rule, " "));
  }
  EXPECT_EQ(hooks, (std::vector<std::string>{
                       "FORWARD -s 10.0.0.2 -j ZR-A-0A000002-E",
                       "FORWARD -m physdev --physdev-in tap0 ! -s 10.0.0.2 -j DROP",
                       "INPUT -s 10.0.0.2 -j ZR-A-0A000002-E",
                       "INPUT -m physdev --physdev-in tap0 ! -s 10.0.0.2 -j DROP",
                       "FORWARD -d 10.0.0.2 -j ZR-A-0A000002-I",
                       "FORWARD -m physdev --physdev-out tap0 ! -d 10.0.0.2 -j DROP",
                       "OUTPUT -d 10.0.0.2 -j ZR-A-0A000002-I",
                       "OUTPUT -m physdev --physdev-is-bridged --physdev-out tap0 ! -d 10.0.0.2 -j DROP",
                   }));
}

TEST(IPTablesCompileTest, Policies) {
  // Has no traffic policy, so everything except DNS falls through to the final RETURN. DNS is
  // accepted only to or from the bridge address, and the drop for port 53 has to follow that
  // exception.
  Policy dnsOnly;
  dnsOnly.SchemaVersion = networkPolicySchemaV2;
  dnsOnly.DNS = DNSPolicy{actionAllow, {}};

  TrafficRule web = Rule(actionAllow, {directionEgress}, kProtocolTCP);
  web.PeerAny = false;
  web.PeerIP = {1, 2, 3, 0};
  web.PeerPrefix = 24;
  web.PeerPortFirst = web.PeerPortLast = 443;

  // Lists both directions on purpose: it compiles to a set match in the egress chain, and the
  // check after the loop expects none in the ingress chain.
  TrafficRule domain = Rule(actionAllow, {directionEgress, directionIngress}, kProtocolTCP);
  domain.PeerAny = false;
  domain.PeerDomain = "svc.example";
  // Used in both directions to show the mirroring: in egress the peer is -d with --dport 1000:2000
  // and the sandbox port is --sport 53, in ingress all three swap. Prefix 0 compiles to "/0" under
  // schema V2 but to a single host when the schema number is 0.
  TrafficRule both = Rule(actionDeny, {directionIngress, directionEgress}, kProtocolUDP, 50);
  both.PeerAny = false;
  both.PeerIP = {10, 1, 2, 3};
  both.PeerPrefix = 0;
  both.PeerPortFirst = 1000;
  both.PeerPortLast = 2000;
  both.SandboxPortFirst = both.SandboxPortLast = 53;

  // Connections accepted in the egress chain are marked 0xa5c10001, those in the ingress chain
  // 0xa5c10002. Each chain lets ORIGINAL packets pass on its own mark and REPLY packets on the
  // other one. The masks leave the other chain's low bit alone: setting 0xa5c10002/0xffff0002 on
  // 0xa5c10001 gives 0xa5c10003, which matches both tests.
  const std::string stateIn =
      "-m conntrack --ctstate ESTABLISHED,RELATED --ctdir ORIGINAL -m connmark --mark "
      "0xa5c10002/0xffff0002 -j RETURN";
  // In the equal-priority case the ICMP deny moves ahead of the allow rules at 100, and the rule
  // at 50 comes last, so higher numbers go first. Listing egress twice still gives one ICMP line.
  // The domain rule is third after sorting, yet its set ends in 01, its index in the policy's own
  // list. That policy has no DNS section; its domain rule brings in the port 53 lines.
  const struct {
    const char* what;
    Policy policy;
    uint8_t direction;
    std::vector<std::string> want;
  } cases[] = {
      {"DNS only", dnsOnly, directionEgress,
       {"-p tcp -d 10.0.0.1 --dport 53 -j RETURN", "-p tcp --dport 53 -j DROP",
        "-p udp -d 10.0.0.1 --dport 53 -j RETURN", "-p udp --dport 53 -j DROP", "-j RETURN"}},
      {"DNS only, ingress", dnsOnly, directionIngress,
       {"-p tcp -s 10.0.0.1 --sport 53 -j RETURN", "-p tcp --sport 53 -j DROP",
        "-p udp -s 10.0.0.1 --sport 53 -j RETURN", "-p udp --sport 53 -j DROP", "-j RETURN"}},
      {"stateless", Traffic(policyModeStateless, actionDeny, {web}), directionEgress,
       {"-p tcp -d 1.2.3.0/24 --dport 443 -j RETURN", "-j DROP"}},
      {"stateless ingress", Traffic(policyModeStateless, actionDeny, {web}), directionIngress,
       {"-j RETURN"}},
      {"stateful", Traffic(policyModeStateful, actionDeny, {web}), directionEgress,
       {"-m conntrack --ctstate INVALID -j DROP",
        "-m conntrack --ctstate ESTABLISHED,RELATED --ctdir ORIGINAL -m connmark --mark "
        "0xa5c10001/0xffff0001 -j RETURN",
        "-m conntrack --ctstate ESTABLISHED,RELATED --ctdir REPLY -m connmark --mark "
        "0xa5c10002/0xffff0002 -j RETURN",
        "-p tcp -d 1.2.3.0/24 --dport 443 -m conntrack --ctstate NEW -j CONNMARK --set-xmark "
        "0xa5c10001/0xffff0001",
        "-p tcp -d 1.2.3.0/24 --dport 443 -j RETURN", "-j DROP"}},
      {"stateful ingress default", Traffic(policyModeStateful, actionDeny, {}), directionIngress,
       {"-m conntrack --ctstate INVALID -j DROP", stateIn,
        "-m conntrack --ctstate ESTABLISHED,RELATED --ctdir REPLY -m connmark --mark "
        "0xa5c10001/0xffff0001 -j RETURN",
        "-m conntrack --ctstate NEW -j CONNMARK --set-xmark 0xa5c10002/0xffff0002", "-j RETURN"}},
      {"deny first at equal priority, domain set by index, mirrored both",
       Traffic(policyModeStateless, actionAllow,
               {Rule(actionAllow, {directionEgress}, kProtocolAny), domain,
                Rule(actionDeny, {directionEgress, directionEgress}, kProtocolICMP), both}),
       directionEgress,
       {"-p tcp -d 10.0.0.1 --dport 53 -j RETURN", "-p tcp --dport 53 -j DROP",
        "-p udp -d 10.0.0.1 --dport 53 -j RETURN", "-p udp --dport 53 -j DROP", "-p icmp -j DROP",
        "-j RETURN", "-p tcp -m set --match-set S0A0000020000000701 dst -j RETURN",
        "-p udp -d 10.1.2.3/0 --dport 1000:2000 --sport 53 -j DROP", "-j RETURN"}},
      {"schema 1 prefix 0 is a host", Traffic(policyModeStateless, actionAllow, {both}, 0),
       directionIngress, {"-p udp -s 10.1.2.3 --sport 1000:2000 --dport 53 -j DROP", "-j RETURN"}},
  };
  // Each policy is compiled with generation 7, the source of 00000007 in the expected set name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Lines(compileACLRules(c.policy, c.direction, 7, kSandbox, kBridge)), c.want);
  }
  // The domain rule stays out of the ingress chain.
  auto ingress = Lines(compileACLRules(Traffic(policyModeStateless, actionAllow, {domain}),
                                       directionIngress, 7, kSandbox, kBridge));
  for (const auto& line : ingress) EXPECT_EQ(line.find("match-set"), std::string::npos) << line;
}

TEST(IPTablesSetsTest, GrantContent) {
  // Placed second in the policy below, so grants must carry rule index 1 to reach it. Index 0 is a
  // rule without a domain.
  TrafficRule domain = Rule(actionAllow, {directionEgress}, kProtocolTCP);
  domain.PeerDomain = "svc.example";
  persistedEntry e;
  e.IP = "10.0.0.2";
  e.Policy = Traffic(policyModeStateful, actionDeny,
                     {Rule(actionAllow, {directionEgress}, kProtocolTCP), domain});
  e.DomainGrants = {{"svc.example", "192.0.2.1", 100, 1}, {"svc.example", "192.0.2.1", 300, 1},
                    {"svc.example", "192.0.2.2", 50, 1},  {"svc.example", "192.0.2.3", 500, 0},
                    {"svc.example", "192.0.2.4", 500, 9}};
  auto sets = compileIPSetGrants(e, 60);
  ASSERT_TRUE(sets.has_value());
  EXPECT_EQ(*sets, (std::map<int, std::map<std::string, int64_t>>{{1, {{"192.0.2.1", 300}}}}));
  // One IPv6 grant fails the whole call; it is not skipped like the stale ones.
  e.DomainGrants.push_back({"svc.example", "2001:db8::1", 500, 1});
  EXPECT_EQ(compileIPSetGrants(e, 60).error().Message(),
            "persisted domain grant IP \"2001:db8::1\" is not IPv4");
}

// The element changes of a grant update: adds with the time left rounded up to whole seconds and
// capped at an hour, deletes only for elements the kernel may still hold, nothing when the
// latest expiry of a (rule, address) did not move.
TEST(IPTablesSetsTest, ElementChangesOfAGrantUpdate) {
  TrafficRule domain = Rule(actionAllow, {directionEgress}, kProtocolTCP);
  domain.PeerDomain = "svc.example";
  persistedEntry base;
  base.IP = "10.0.0.2";
  base.Generation = 7;
  base.Policy = Traffic(policyModeStateful, actionDeny,
                        {Rule(actionAllow, {directionEgress}, kProtocolTCP), domain});
  // Expiries are in nanoseconds, while the element timeouts expected below are in whole seconds.
  const int64_t s = 1'000'000'000, now = 1000 * s;
  // Address 0A000002, generation 00000007 and rule index 01, matching the base entry and its
  // domain rule.
  const std::string set = "S0A0000020000000701";
  using G = std::vector<persistedDomainGrant>;
  struct Case {
    const char* what;
    G before, after;
    std::vector<ipsetElement> want;
  };
  // Half a second becomes 1, since truncation would give 0, which ipset takes as no timeout at
  // all. Because of that rounding an element can outlive its grant by up to a second, so a grant
  // that ended half a second ago still needs a delete and one that ended 5 seconds ago does not.
  // With ends at 60 and 5 seconds the maximum stays 60, so nothing is sent.
  const Case cases[] = {
      {"new address", {}, {{"svc.example", "192.0.2.1", now + 30 * s, 1}},
       {{set, {192, 0, 2, 1}, 30, false}}},
      {"time left rounded up", {}, {{"svc.example", "192.0.2.1", now + s / 2, 1}},
       {{set, {192, 0, 2, 1}, 1, false}}},
      {"capped at an hour", {}, {{"svc.example", "192.0.2.1", now + 7200 * s, 1}},
       {{set, {192, 0, 2, 1}, 3600, false}}},
      {"extended", {{"svc.example", "192.0.2.1", now + 10 * s, 1}},
       {{"svc.example", "192.0.2.1", now + 60 * s, 1}}, {{set, {192, 0, 2, 1}, 60, false}}},
      {"unchanged", {{"svc.example", "192.0.2.1", now + 10 * s, 1}},
       {{"svc.example", "192.0.2.1", now + 10 * s, 1}}, {}},
      {"another question, an earlier end: the set keeps the later one",
       {{"a.example", "192.0.2.1", now + 60 * s, 1}},
       {{"a.example", "192.0.2.1", now + 60 * s, 1}, {"svc.example", "192.0.2.1", now + 5 * s, 1}},
       {}},
      {"taken back", {{"svc.example", "192.0.2.1", now + 10 * s, 1}}, {},
       {{set, {192, 0, 2, 1}, 0, true}}},
      {"swept within the second the kernel may keep it",
       {{"svc.example", "192.0.2.1", now - s / 2, 1}}, {}, {{set, {192, 0, 2, 1}, 0, true}}},
      {"swept long after the kernel dropped it", {{"svc.example", "192.0.2.1", now - 5 * s, 1}}, {},
       {}},
      {"rule without a domain", {}, {{"svc.example", "192.0.2.1", now + 30 * s, 0}}, {}},
  };
  // Both entries are copies of the same base, so the grants are the only difference the function
  // can react to.
  for (const Case& c : cases) {
    persistedEntry before = base, after = base;
    before.DomainGrants = c.before;
    after.DomainGrants = c.after;
    auto changes = domainSetChanges(before, after, now);
    ASSERT_TRUE(changes.has_value()) << c.what;
    EXPECT_EQ(*changes, c.want) << c.what;
  }
  persistedEntry bad = base;
  bad.DomainGrants = {{"svc.example", "2001:db8::1", now + s, 1}};
  EXPECT_EQ(domainSetChanges(base, bad, now).error().Message(),
            "persisted domain grant IP \"2001:db8::1\" is not IPv4");
  // With -exist, adding an element that is already present renews its timeout, which is how an
  // extended grant is applied, and deleting one that has already expired is not an error.
  EXPECT_EQ(ipsetElementCommands({{set, {192, 0, 2, 1}, 30, false}, {set, {192, 0, 2, 2}, 0, true}}),
            (std::vector<std::vector<std::string>>{
                {"add", set, "192.0.2.1", "timeout", "30", "-exist"},
                {"del", set, "192.0.2.2", "-exist"}}));
}

}  // namespace
}  // namespace corvalod::networkacl

namespace corvalod::networkacl {
namespace {

// A live table that only lists, answers -C from a fixed answer, and records what is applied.
class ListedTable final : public iptablesClient {
 public:
  explicit ListedTable(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  errord::Error Append(const std::string&, const std::string&, const ruleSpec&) override { return unexpected(); }
  errord::Result<bool> ChainExists(const std::string&, const std::string&) override { return errord::Unexpected(unexpected()); }
  errord::Error ClearChain(const std::string&, const std::string&) override { return unexpected(); }
  errord::Error Delete(const std::string&, const std::string&, const ruleSpec&) override { return unexpected(); }
  errord::Error DeleteChain(const std::string&, const std::string&) override { return unexpected(); }
  errord::Error DeleteIfExists(const std::string&, const std::string&, const ruleSpec&) override { return unexpected(); }
  // Records the question and gives the preset answer whatever the rule is, so the test can see
  // exactly when the batch turned to the live table.
  errord::Result<bool> Exists(const std::string&, const std::string&, const ruleSpec& r) override {
    asked.push_back(util::JoinStrings(r, " "));
    return liveAnswer;
  }
  errord::Error Insert(const std::string&, const std::string&, int, const ruleSpec&) override { return unexpected(); }
  errord::Result<std::vector<std::string>> List(const std::string&, const std::string&) override { return errord::Unexpected(unexpected()); }
  errord::Result<std::vector<std::string>> ListChains(const std::string&) override { return errord::Unexpected(unexpected()); }
  errord::Error NewChain(const std::string&, const std::string&) override { return unexpected(); }
  // Returns the same listing even after ApplyBatch, which only records its commands.
  errord::Result<std::vector<std::string>> ListTable(const std::string& table) override {
    EXPECT_EQ(table, "filter");
    return lines_;
  }
  // Keeps each call as its own entry, so one commit can be told from several.
  errord::Error ApplyBatch(const std::string&, const std::vector<std::string>& c) override {
    applied.push_back(c);
    return {};
  }

  bool liveAnswer = false;
  std::vector<std::string> asked;
  std::vector<std::vector<std::string>> applied;

 private:
  // Fails the test by itself as well as returning an error, so a forbidden call shows even if the
  // batch swallows the error.
  errord::Error unexpected() {
    ADD_FAILURE() << "the batch wrote to or listed the live table";
    return errord::Error::New("unexpected");
  }
  std::vector<std::string> lines_;
};

// The batch answers from its snapshot as iptables would after the queued commands, refuses what
// iptables would refuse, and hands every command over only at Commit.
TEST(IPTablesBatchTest, SnapshotQueueAndCommit) {
  // Written the way iptables lists rules, with /32 on host addresses and its own order of matches,
  // which differs from how the backend spells the same rules.
  ListedTable live({"-P INPUT ACCEPT", "-P FORWARD ACCEPT", "-N ZR-A-0A000002-E",
                    "-N ZR-G-0A000002-00000001-E", "-N ZR-ACL-DROP",
                    "-A FORWARD -s 10.0.0.2/32 -j ZR-A-0A000002-E",
                    "-A FORWARD ! -d 10.0.0.2/32 -m physdev --physdev-out tap0 --physdev-is-bridged -j DROP",
                    "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000001-E", "-A ZR-A-0A000002-E -j RETURN",
                    "-A ZR-ACL-DROP -j DROP"});
  // The batch goes back to the live table for some Exists calls and at Commit, so that object must
  // outlive it.
  auto b = iptablesBatch::Begin(live, "filter");
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto& batch = **b;
  const std::string stable = "ZR-A-0A000002-E", oldGen = "ZR-G-0A000002-00000001-E",
                    newGen = "ZR-G-0A000002-00000002-E";

  EXPECT_TRUE(*batch.ChainExists("filter", stable));
  EXPECT_FALSE(*batch.ChainExists("filter", newGen));
  // Hook rules in the listing's spelling are found without asking iptables.
  EXPECT_TRUE(*batch.Exists("filter", "FORWARD", {"-s", "10.0.0.2", "-j", stable}));
  // Differs from the listed rule in the order of its matches and in the missing /32, and must
  // still be recognised as the same rule.
  EXPECT_TRUE(*batch.Exists("filter", "FORWARD",
                            {"-m", "physdev", "--physdev-is-bridged", "--physdev-out", "tap0", "!",
                             "-d", "10.0.0.2", "-j", "DROP"}));
  EXPECT_TRUE(live.asked.empty());
  // Anything else the snapshot may hold in another spelling is asked of the live table.
  EXPECT_FALSE(*batch.Exists("filter", "FORWARD", {"-p", "tcp", "-j", "DROP"}));
  EXPECT_EQ(live.asked, std::vector<std::string>{"-p tcp -j DROP"});

  // A generation switch as the backend makes it.
  ASSERT_FALSE(batch.NewChain("filter", newGen));
  // The new chain is filled before anything jumps to it.
  ASSERT_FALSE(batch.Append("filter", newGen, {"-j", "DROP"}));
  // The drop goes in first so that no step lets traffic through unfiltered. The stable chain goes
  // from old, RETURN to DROP, old, RETURN, then DROP, RETURN, then DROP, new, RETURN, and finally
  // new, RETURN.
  ASSERT_FALSE(batch.Insert("filter", stable, 1, {"-j", "ZR-ACL-DROP"}));
  ASSERT_FALSE(batch.Delete("filter", stable, {"-j", oldGen}));
  // The only copy is already gone in the snapshot, so this reports a missing rule and adds nothing
  // to the queue.
  EXPECT_TRUE(isIPTablesNotExist(batch.Delete("filter", stable, {"-j", oldGen})));
  // Position 2 is right behind the temporary drop and ahead of RETURN. After RETURN the jump would
  // never be reached.
  ASSERT_FALSE(batch.Insert("filter", stable, 2, {"-j", newGen}));
  ASSERT_FALSE(batch.Delete("filter", stable, {"-j", "ZR-ACL-DROP"}));
  EXPECT_EQ(*batch.List("filter", stable),
            (std::vector<std::string>{"-N " + stable, "-A " + stable + " -j " + newGen,
                                      "-A " + stable + " -j RETURN"}));
  // A rule deleted in the batch is still in the live table, which cannot tell whether another
  // copy remains: the batch refuses rather than answer.
  live.liveAnswer = true;
  EXPECT_FALSE(batch.Exists("filter", stable, {"-j", oldGen}).has_value());
  // Still the single question from the "-p tcp" check, so the refusal came without consulting the
  // live table.
  EXPECT_EQ(live.asked.size(), 1u);
  // A chain still referenced or not empty is not deleted, as iptables would refuse.
  EXPECT_TRUE(batch.DeleteChain("filter", newGen));
  // Possible only now that the jump from the stable chain is gone. The flush is queued ahead of
  // the delete because iptables removes only empty chains.
  ASSERT_FALSE(batch.ClearChain("filter", oldGen));
  ASSERT_FALSE(batch.DeleteChain("filter", oldGen));
  EXPECT_FALSE(*batch.ChainExists("filter", oldGen));
  EXPECT_TRUE(batch.NewChain("filter", stable));  // exists
  EXPECT_TRUE(batch.Append("filter", "ZR-MISSING", {"-j", "DROP"}));
  // Commands are queued as single space-joined strings, in which this argument would look like
  // two, so it is refused.
  EXPECT_TRUE(batch.Append("filter", stable, {"-m", "comment", "--comment", "two words"}));

  EXPECT_TRUE(live.applied.empty());
  ASSERT_FALSE(batch.Commit());
  ASSERT_EQ(live.applied.size(), 1u);
  // The commands arrive in call order, and the refused calls above leave no trace: there is a
  // single -D for the old generation's jump and nothing for ZR-MISSING.
  EXPECT_EQ(live.applied[0],
            (std::vector<std::string>{
                "-N " + newGen, "-A " + newGen + " -j DROP", "-I " + stable + " 1 -j ZR-ACL-DROP",
                "-D " + stable + " -j " + oldGen, "-I " + stable + " 2 -j " + newGen,
                "-D " + stable + " -j ZR-ACL-DROP", "-F " + oldGen, "-X " + oldGen}));
}

}  // namespace
}  // namespace corvalod::networkacl
