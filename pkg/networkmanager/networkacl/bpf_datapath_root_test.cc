// The access-control datapath run through BPF_PROG_TEST_RUN on crafted frames.
// The object is loaded without pins, so every run has private maps; a test
// run's socket buffer sits on the loopback interface, whose index keys the
// policy record.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "pkg/networkmanager/networkacl/bpf_objects.h"
#include "test/support/isolation.h"

namespace corvalod::networkacl {
namespace {

using namespace aclbpf;
namespace bt = networkmanager::bpfnat::testing;
using bt::Packet;

// Put hands this constant's address to the map call as the key, and the domain, connection and
// fragment keys repeat its value. A lookup built with another index would miss.
constexpr uint32_t kIfindex = 1;  // loopback: the device of a test run
// The sandbox address appears as source in Out, as destination in In and as sandbox_ip in Policy.
// The three must agree, or the address check drops the frame before a rule can decide.
constexpr const char* kSandbox = "10.0.0.5";
constexpr const char* kPeer = "198.51.100.7";
constexpr const char* kBridge = "10.0.0.1";

// Nanoseconds on the monotonic clock, the scale of the expires_at stamps the tests write and
// compare. For example, 2 s and 5 ns give 2000000005.
uint64_t MonoNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Builds a rule for any peer. Protocol 0 leaves the protocol open, so the same rule admits TCP and
// ICMP in StatefulConnections. Ports stay in host byte order here, unlike those in the connection
// and fragment keys, which go through Be16.
policy_v2_rule Rule(uint8_t action, uint8_t directions, uint32_t priority, uint8_t protocol = 0,
                    uint16_t peerFirst = 0, uint16_t peerLast = 0) {
  policy_v2_rule r{};
  r.match_flags = RULE_MATCH_PEER_ANY;
  r.action = action;
  r.directions = directions;
  r.priority = priority;
  r.protocol = protocol;
  r.peer_port_first = peerFirst;
  // A missing last port narrows the range to a single port: 80 alone becomes 80 to 80, while 400
  // and 500 stay a range that contains 443. Both left at 0 means no port condition.
  r.peer_port_last = peerLast ? peerLast : peerFirst;
  return r;
}

// Tests call Load first inside their isolated body, then write a policy with Put, then send
// frames. The helpers reach maps and programs through objects_, so they need a completed Load.
class AclDatapath : public ::testing::Test {
 protected:
  void SetUp() override { testsupport::RequireRoot(); }
  // A failed ASSERT returns from this function alone, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. Slot 0 of Config receives the bridge
  // address, the one server to which DNS is let through.
  void Load() {
    auto loaded = loadNetworkaclObjects("");
    ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
    objects_ = std::move(*loaded);
    const uint32_t zero = 0, bridge = bt::Addr(kBridge);
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.Config), &zero, &bridge, BPF_ANY), 0);
  }

  // A stateful policy with traffic enforcement, defaults drop, generation 7.
  static policy_v2_value Policy(std::vector<policy_v2_rule> rules = {},
                                uint8_t mode = POLICY_STATEFUL) {
    policy_v2_value p{};
    // PutDomain's default, Conn and the hand-built fragment keys use the same 7. A policy with
    // another generation no longer finds the entries stored under it.
    p.generation = 7;
    p.sandbox_ip = bt::Addr(kSandbox);
    p.traffic_enabled = 1;
    p.ingress_default = ACL_DENY;
    p.egress_default = ACL_DENY;
    p.mode = mode;
    // The list is copied without a size check, so callers must stay within the array; the longest
    // list used here has 256 rules.
    for (size_t i = 0; i < rules.size(); ++i) p.rules[i] = rules[i];
    p.rule_count = static_cast<uint16_t>(rules.size());
    return p;
  }
  // BPF_ANY replaces an existing record, so a second Put changes the policy in the middle of a
  // test. Connection and fragment entries stay in their maps.
  void Put(const policy_v2_value& p) {
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.Policies), &kIfindex, &p, BPF_ANY), 0);
  }
  // The rules belong to one peer under one generation. A second call with the same peer and
  // generation replaces the whole list, which is how a test ends a grant early.
  void PutDomain(const std::string& peer, std::vector<domain_policy_rule> rules,
                 uint64_t generation = 7) {
    domain_policy_key k{};
    k.generation = generation;
    k.ifindex = kIfindex;
    k.peer_ip = bt::Addr(peer);
    domain_policy_value v{};
    for (size_t i = 0; i < rules.size(); ++i) v.rules[i] = rules[i];
    v.rule_count = static_cast<uint16_t>(rules.size());
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.DomainPolicies), &k, &v, BPF_ANY), 0);
  }

  // A packet from the sandbox, port 40000, to the peer. With its default flags the TCP form serves
  // as the SYN that opens a connection.
  static Packet Out(uint8_t protocol = bt::kTCP, uint16_t dport = 443) {
    Packet p;
    p.protocol = protocol;
    p.saddr = kSandbox;
    p.daddr = kPeer;
    p.sport = 40000;
    p.dport = dport;
    return p;
  }
  static Packet In(uint8_t protocol = bt::kTCP, uint16_t sport = 443) {
    Packet p = Out(protocol, 40000);
    std::swap(p.saddr, p.daddr);
    p.sport = sport;
    return p;
  }

  // Returns the program's traffic-control verdict. What a run writes to the maps stays there, so
  // the order of calls within a test matters.
  int Egress(const std::vector<uint8_t>& frame) {
    return bt::TestRun(programFd(objects_.EgressProgram), frame).retval;
  }
  int Ingress(const std::vector<uint8_t>& frame) {
    return bt::TestRun(programFd(objects_.IngressProgram), frame).retval;
  }
  int Egress(const Packet& p) { return Egress(bt::Build(p)); }
  int Ingress(const Packet& p) { return Ingress(bt::Build(p)); }

  // Counts entries by walking the keys until the kernel reports no next one; an empty map gives 0.
  size_t Count(bpf_map* map) {
    const int fd = mapFd(map);
    std::vector<uint8_t> key(bpf_map__key_size(map)), next(key.size());
    size_t n = 0;
    // A null previous key asks for the first key of the map.
    void* prev = nullptr;
    while (bpf_map_get_next_key(fd, prev, next.data()) == 0) {
      ++n;
      // The call reads the previous key and writes the next one, so the found key moves to its own
      // buffer before the following step.
      key = next;
      prev = key.data();
    }
    return n;
  }
  // Asks for the first key again after each deletion, since a deleted key is no longer a position
  // to continue from. This suits hash maps; entries of an array map cannot be deleted, and the
  // assertion would stop there.
  void Clear(bpf_map* map) {
    const int fd = mapFd(map);
    std::vector<uint8_t> key(bpf_map__key_size(map));
    while (bpf_map_get_next_key(fd, nullptr, key.data()) == 0) {
      ASSERT_EQ(bpf_map_delete_elem(fd, key.data()), 0);
    }
  }
  // Looks up the entry for a flow described by its outgoing packet; passing the reply would swap
  // the ports and miss. Out() gives peer port 443 and sandbox port 40000. The generation is fixed
  // at 7, and an entry is returned even when its expiry has passed.
  std::optional<connection_value> Conn(const Packet& egress) {
    connection_key k{};
    k.generation = 7;
    k.ifindex = kIfindex;
    k.peer_ip = bt::Addr(egress.daddr);
    k.protocol = egress.protocol;
    if (egress.protocol == bt::kICMP) {
      // ICMP has no ports: the identifier takes the place of the peer port and the sandbox port
      // stays 0.
      k.peer_port = bt::Be16(egress.icmp_id);
    } else {
      k.peer_port = bt::Be16(egress.dport);
      k.sandbox_port = bt::Be16(egress.sport);
    }
    connection_value v{};
    if (bpf_map_lookup_elem(mapFd(objects_.Connections), &k, &v) != 0) return std::nullopt;
    return v;
  }

  bpfObjects objects_;
};

// The frames here are ones an enforcing policy drops: IPv6, a wrong IP version, a foreign
// destination on ingress and a bare Ethernet header. They must pass both with no record and with a
// record that enforces nothing.
TEST_F(AclDatapath, WithoutEnforcementEverythingPasses) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    Packet v6 = Out();
    v6.ethertype = 0x86DD;
    Packet badVersion = Out();
    badVersion.version = 6;
    for (int enforced = 0; enforced < 2; ++enforced) {
      if (enforced) {
        auto p = Policy();
        // Policy() denies in both directions by default, so a pass in this round comes from the
        // cleared switch and not from an allow.
        p.traffic_enabled = 0;
        Put(p);
      }
      SCOPED_TRACE(enforced ? "record without traffic or DNS" : "no record");
      EXPECT_EQ(Egress(bt::Build(v6)), bt::kTcActOk);
      EXPECT_EQ(Egress(bt::Build(badVersion)), bt::kTcActOk);
      EXPECT_EQ(Ingress(bt::Build(Out())), bt::kTcActOk);  // spoofed for ingress
      EXPECT_EQ(Egress(std::vector<uint8_t>(14, 0)), bt::kTcActOk);
    }
  });
}

// One packet against one policy: rule order, priorities, defaults, malformed
// frames, DNS.
TEST_F(AclDatapath, DecisionTable) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    // Ten minutes ahead, so that a live domain rule cannot run out while the table is being worked
    // through.
    const uint64_t later = MonoNow() + 600'000'000'000ull;
    // The table covers three expiries: later is live, 1 lies in the past, and 0 admits nothing
    // either, so it does not mean unlimited.
    auto domainRule = [&](uint8_t action, uint32_t priority, uint64_t expires) {
      domain_policy_rule r{};
      r.action = action;
      r.priority = priority;
      r.expires_at = expires;
      return r;
    };
    auto arp = [] {
      Packet p = Out();
      p.ethertype = 0x0806;
      return p;
    };
    auto spoofed = [] {
      Packet p = Out();
      p.saddr = "10.0.0.9";
      return p;
    };
    auto shortTCP = [] {
      // Cuts the frame to 44 bytes: 14 of Ethernet, 20 of IPv4 and only 10 of the 20 bytes a TCP
      // header needs.
      auto f = bt::Build(Out());
      f.resize(14 + 20 + 10);
      return f;
    };
    // The kernel's test run itself refuses an IPv4 frame shorter than 20 bytes of header; a
    // header length that reaches past the frame stands for a short header.
    auto shortIP = [] {
      auto f = bt::Build(Out());
      // Byte 14 is the first of the IPv4 header. 0x4F keeps version 4 and claims 15 words, so the
      // header would take 60 bytes and the frame at least 74.
      f[14] = 0x4F;
      return f;
    };
    auto dnsTo = [](const char* server) {
      Packet p = Out(bt::kUDP, 53);
      p.daddr = server;
      return p;
    };
    auto ipOptions = [] {
      Packet p = Out();
      // Four words are 16 bytes, less than the 20 of the smallest IPv4 header.
      p.ihl = 4;
      return p;
    };
    auto v6 = [] {
      Packet p = Out();
      p.ethertype = 0x86DD;
      return p;
    };
    auto icmpPortRule = [] {
      // The range spans every port but 0, so a field of the ICMP header wrongly read as a port
      // would almost surely match.
      auto r = Rule(ACL_ALLOW, ACL_EGRESS, 1, bt::kICMP, 1, 65535);
      return r;
    };
    auto cidr = [](const char* net, uint8_t prefix) {
      auto r = Rule(ACL_ALLOW, ACL_EGRESS, 1);
      r.match_flags = 0;
      r.peer_ip = bt::Addr(net);
      r.peer_prefix = prefix;
      return r;
    };
    Packet icmpEcho = Out(bt::kICMP);

    // One row of the table. Policy and frame are functions, called when the row runs; the domain
    // rules apply to kPeer, and an empty list writes no domain record. The egress flag selects the
    // program.
    struct Case {
      const char* name;
      std::function<policy_v2_value()> policy;
      std::vector<domain_policy_rule> domain;
      bool egress;
      std::function<std::vector<uint8_t>()> frame;
      int want;
    };
    const int ok = bt::kTcActOk, shot = bt::kTcActShot;
    // The returned function holds its own copy of the packet, because the argument is gone by the
    // time the row runs.
    auto frameOf = [](Packet p) { return [p] { return bt::Build(p); }; };
    auto allowAll = [] { return Policy({Rule(ACL_ALLOW, ACL_EGRESS | ACL_INGRESS, 1)}); };
    // The rules below the barrier allow everything, so a dropped IPv4 frame can be put down to the
    // barrier alone. ARP still gets through.
    auto barrier = [&] {
      auto p = allowAll();
      p.update_barrier = 1;
      return p;
    };
    // Traffic enforcement is off, so the deny defaults do not touch ordinary packets. DNS to
    // another server and a false source address are still dropped.
    auto dnsOnly = [] {
      auto p = Policy();
      p.traffic_enabled = 0;
      p.dns_enabled = 1;
      return p;
    };
    // Paired with dnsDenyAll: with DNS enforcement on, the server address decides and the rules do
    // not. A query to the bridge passes under deny, one to another server is dropped under allow.
    auto dnsAllowAll = [&] {
      auto p = allowAll();
      p.dns_enabled = 1;
      return p;
    };
    auto dnsDenyAll = [] {
      auto p = Policy();
      p.dns_enabled = 1;
      return p;
    };
    // Rows do not depend on each other, because the loop empties the maps in between. Some
    // functions capture the helpers above by reference, so they must be run within this scope.
    const std::vector<Case> cases = {
        {"allow rule", allowAll, {}, true, frameOf(Out()), ok},
        {"default deny", [] { return Policy(); }, {}, true, frameOf(Out()), shot},
        {"unset default drops",
         [] {
           auto p = Policy();
           // Neither allow nor deny is set; only an explicit allow lets an unmatched packet pass.
           p.egress_default = 0;
           return p;
         },
         {},
         true,
         frameOf(Out()),
         shot},
        {"default allow",
         [] {
           auto p = Policy();
           p.egress_default = ACL_ALLOW;
           return p;
         },
         {},
         true,
         frameOf(Out()),
         ok},
        {"rule of the other direction",
         [] { return Policy({Rule(ACL_ALLOW, ACL_INGRESS, 1)}); },
         {},
         true,
         frameOf(Out()),
         shot},
        {"protocol mismatch",
         [] { return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1, bt::kUDP)}); },
         {},
         true,
         frameOf(Out()),
         shot},
        {"peer port range",
         [] { return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1, bt::kTCP, 400, 500)}); },
         {},
         true,
         frameOf(Out()),
         ok},
        {"peer port outside",
         [] { return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1, bt::kTCP, 80)}); },
         {},
         true,
         frameOf(Out()),
         shot},
        {"cidr /24 matches",
         [&] { return Policy({cidr("198.51.100.0", 24)}); },
         {},
         true,
         frameOf(Out()),
         ok},
        {"cidr /25 misses",
         [&] { return Policy({cidr("198.51.100.128", 25)}); },
         {},
         true,
         frameOf(Out()),
         shot},
        {"cidr /32 other host",
         [&] { return Policy({cidr("198.51.100.8", 32)}); },
         {},
         true,
         frameOf(Out()),
         shot},
        {"rule beyond rule_count ignored",
         [] {
           auto p = Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1)});
           // The allow rule is still in slot 0, but a count of 0 keeps it from being read, so the
           // default deny applies.
           p.rule_count = 0;
           return p;
         },
         {},
         true,
         frameOf(Out()),
         shot},
        {"higher priority deny wins",
         [] {
           return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1), Rule(ACL_DENY, ACL_EGRESS, 5)});
         },
         {},
         true,
         frameOf(Out()),
         shot},
        {"higher priority allow wins",
         [] {
           return Policy({Rule(ACL_DENY, ACL_EGRESS, 1), Rule(ACL_ALLOW, ACL_EGRESS, 5)});
         },
         {},
         true,
         frameOf(Out()),
         ok},
        {"equal priority deny first",
         [] {
           // Together with the next row this puts the deny both before and after the allow, so the
           // result cannot come from the position in the list.
           return Policy({Rule(ACL_DENY, ACL_EGRESS, 3), Rule(ACL_ALLOW, ACL_EGRESS, 3)});
         },
         {},
         true,
         frameOf(Out()),
         shot},
        {"equal priority deny last",
         [] {
           return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 3), Rule(ACL_DENY, ACL_EGRESS, 3)});
         },
         {},
         true,
         frameOf(Out()),
         shot},
        {"last of 256 rules",
         [] {
           // The first 255 rules cover ingress and do not apply to this packet. The allow sits at
           // index 255, so a scan that stopped one short would end at the default deny.
           std::vector<policy_v2_rule> rules(256, Rule(ACL_DENY, ACL_INGRESS, 1));
           rules[255] = Rule(ACL_ALLOW, ACL_EGRESS, 1);
           return Policy(rules);
         },
         {},
         true,
         frameOf(Out()),
         ok},
        {"domain allow",
         [] { return Policy(); },
         {domainRule(ACL_ALLOW, 1, later)},
         true,
         frameOf(Out()),
         ok},
        {"domain allow ingress not consulted",
         [] { return Policy(); },
         {domainRule(ACL_ALLOW, 1, later)},
         false,
         frameOf(In()),
         shot},
        {"expired domain rule",
         [] { return Policy(); },
         {domainRule(ACL_ALLOW, 1, 1)},
         true,
         frameOf(Out()),
         shot},
        {"domain rule without expiry",
         [] { return Policy(); },
         {domainRule(ACL_ALLOW, 1, 0)},
         true,
         frameOf(Out()),
         shot},
        {"static allow, domain deny equal priority",
         allowAll,
         {domainRule(ACL_DENY, 1, later)},
         true,
         frameOf(Out()),
         shot},
        {"static deny, domain allow higher",
         [] { return Policy({Rule(ACL_DENY, ACL_EGRESS, 1)}); },
         {domainRule(ACL_ALLOW, 2, later)},
         true,
         frameOf(Out()),
         ok},
        {"ARP under the barrier", barrier, {}, true, frameOf(arp()), ok},
        {"IPv4 under the barrier", barrier, {}, true, frameOf(Out()), shot},
        {"IPv6 dropped", allowAll, {}, true, frameOf(v6()), shot},
        {"spoofed source", allowAll, {}, true, frameOf(spoofed()), shot},
        {"ingress to another address", allowAll, {}, false, frameOf(Out()), shot},
        {"header length below 5", allowAll, {}, true, frameOf(ipOptions()), shot},
        {"IPv4 header past the frame", allowAll, {}, true, shortIP, shot},
        {"short TCP header", allowAll, {}, true, shortTCP, shot},
        {"ethernet header only",
         allowAll,
         {},
         true,
         [] { return std::vector<uint8_t>(14, 0); },
         shot},
        {"ICMP never matches a port range",
         [&] { return Policy({icmpPortRule()}); },
         {},
         true,
         frameOf(icmpEcho),
         shot},
        {"ICMP rule without ports",
         [] { return Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1, bt::kICMP)}); },
         {},
         true,
         frameOf(icmpEcho),
         ok},
        {"DNS to the bridge though rules deny", dnsDenyAll, {}, true, frameOf(dnsTo(kBridge)), ok},
        {"DNS elsewhere though rules allow",
         dnsAllowAll,
         {},
         true,
         frameOf(dnsTo("8.8.8.8")),
         shot},
        {"DNS answer from the bridge",
         dnsDenyAll,
         {},
         false,
         [&] {
           Packet p = dnsTo(kBridge);
           std::swap(p.saddr, p.daddr);
           std::swap(p.sport, p.dport);
           return bt::Build(p);
         },
         ok},
        {"DNS-only policy passes other traffic", dnsOnly, {}, true, frameOf(Out()), ok},
        {"DNS-only policy drops foreign DNS", dnsOnly, {}, true, frameOf(dnsTo("8.8.8.8")), shot},
        {"DNS-only policy drops spoofing", dnsOnly, {}, true, frameOf(spoofed()), shot},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Connections must be emptied too: the first row's SYN leaves an entry that would admit the
      // same flow in the default deny row. Config is left alone, since the DNS rows need the
      // bridge address. No row sends fragments.
      for (bpf_map* m : {objects_.Policies, objects_.DomainPolicies, objects_.Connections})
        ASSERT_NO_FATAL_FAILURE(Clear(m));
      Put(c.policy());
      if (!c.domain.empty()) PutDomain(kPeer, c.domain);
      const auto frame = c.frame();
      EXPECT_EQ(c.egress ? Egress(frame) : Ingress(frame), c.want);
    }
  });
}

TEST_F(AclDatapath, DNSWithoutBridgeAddressDrops) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    const uint32_t zero = 0, none = 0;
    // Overwrites the bridge address that Load stored. The same query under the same policy passes
    // in the decision table, so the missing address is what makes the difference.
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.Config), &zero, &none, BPF_ANY), 0);
    auto p = Policy();
    p.dns_enabled = 1;
    Put(p);
    Packet q = Out(bt::kUDP, 53);
    q.daddr = kBridge;
    EXPECT_EQ(Egress(q), bt::kTcActShot);
  });
}

// The steps build on one another, because the maps are not emptied between them.
TEST_F(AclDatapath, StatefulConnections) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    // Only egress is allowed, so an ingress packet that passes must have been admitted by a
    // connection entry.
    Put(Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1)}));
    // A mid-stream packet is judged by the rules and makes no entry.
    Packet ack = Out();
    ack.tcp_flags = bt::kACK;
    EXPECT_EQ(Egress(ack), bt::kTcActOk);
    EXPECT_FALSE(Conn(ack).has_value());
    // The SYN makes one, the SYN-ACK comes back by it though ingress denies.
    Packet syn = Out();
    Packet synAck = In();
    synAck.tcp_flags = bt::kSYN | bt::kACK;
    // Sent before the SYN to show that the packet is dropped on its own; its later pass is then
    // due to the entry.
    EXPECT_EQ(Ingress(synAck), bt::kTcActShot);
    // Read before the run, so the entry's expiry can be no earlier than this time plus the
    // timeout.
    const uint64_t before = MonoNow();
    EXPECT_EQ(Egress(syn), bt::kTcActOk);
    auto c = Conn(syn);
    ASSERT_TRUE(c.has_value());
    EXPECT_GE(c->expires_at, before + TCP_TIMEOUT_NS);
    EXPECT_EQ(c->authorization_expires_at, 0u);
    EXPECT_EQ(Ingress(synAck), bt::kTcActOk);
    // FIN shortens the entry.
    Packet fin = In();
    fin.tcp_flags = bt::kFIN | bt::kACK;
    EXPECT_EQ(Ingress(fin), bt::kTcActOk);
    // After the SYN the expiry was at or above this bound, so falling below it proves that the FIN
    // moved it back. The FIN came from the peer, yet it reached the entry the sandbox opened.
    EXPECT_LT(Conn(syn)->expires_at, before + TCP_TIMEOUT_NS);

    // An echo request makes an entry keyed by its identifier; the reply uses
    // it. A reply alone makes nothing.
    Packet echo = Out(bt::kICMP);
    Packet reply = In(bt::kICMP);
    // Type 0 is an echo reply. It keeps the default identifier, the same as in the request, and so
    // finds the request's entry.
    reply.icmp_type = 0;
    EXPECT_EQ(Egress(echo), bt::kTcActOk);
    ASSERT_TRUE(Conn(echo).has_value());
    EXPECT_EQ(Ingress(reply), bt::kTcActOk);
    Packet lone = Out(bt::kICMP);
    lone.icmp_type = 0;
    lone.icmp_id = 99;
    EXPECT_EQ(Egress(lone), bt::kTcActOk);
    EXPECT_FALSE(Conn(lone).has_value());

    // An ICMP error about the live TCP flow passes although ICMP ingress is
    // denied; one about an unknown flow does not.
    auto icmpError = [](uint16_t sandboxPort) {
      Packet inner = Out();
      inner.sport = sandboxPort;
      auto innerFrame = bt::Build(inner);
      Packet e = In(bt::kICMP);
      e.icmp_type = 3;
      e.icmp_code = 3;
      e.icmp_id = 0;
      // Skips the 14 Ethernet bytes and quotes 28: the 20-byte IPv4 header and the first 8 bytes
      // of TCP, which hold both ports.
      e.payload.assign(innerFrame.begin() + 14, innerFrame.begin() + 14 + 28);
      return e;
    };
    EXPECT_EQ(Ingress(icmpError(40000)), bt::kTcActOk);
    EXPECT_EQ(Ingress(icmpError(40001)), bt::kTcActShot);

    // A new generation starts without connection state.
    auto next = Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1)});
    // The generation is part of the connection key, so the old entry is no longer found and the
    // SYN-ACK meets the ingress default again.
    next.generation = 8;
    Put(next);
    EXPECT_EQ(Ingress(synAck), bt::kTcActShot);
  });
}

// The same egress rule as in the stateful test, but the reply has nothing to match and is dropped.
// The count at the end covers both the TCP and the UDP packet.
TEST_F(AclDatapath, StatelessWritesNothing) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    Put(Policy({Rule(ACL_ALLOW, ACL_EGRESS, 1)}, POLICY_STATELESS));
    EXPECT_EQ(Egress(Out()), bt::kTcActOk);
    EXPECT_EQ(Egress(Out(bt::kUDP, 5000)), bt::kTcActOk);
    Packet synAck = In();
    synAck.tcp_flags = bt::kSYN | bt::kACK;
    EXPECT_EQ(Ingress(synAck), bt::kTcActShot);
    EXPECT_EQ(Count(objects_.Connections), 0u);
  });
}

// A connection a grant admitted lives by its own idle lifetime: the grant's end refuses new
// connections and leaves the established one (and the rest of an admitted datagram) alone; an
// end an earlier build stored in the entry is dropped; a new generation still ends it.
TEST_F(AclDatapath, DomainAdmittedConnectionOutlivesItsGrant) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    // No static rules and deny by default, so a new flow can get in through the domain grant
    // alone.
    Put(Policy());
    auto grantUntil = [&](uint64_t end) {
      domain_policy_rule r{};
      r.action = ACL_ALLOW;
      r.priority = 1;
      r.expires_at = end;
      PutDomain(kPeer, {r});
    };
    const uint64_t before = MonoNow();
    // The grant lasts one second, which must cover the SYN and the first fragment below.
    grantUntil(before + 1'000'000'000ull);
    Packet syn = Out();
    EXPECT_EQ(Egress(syn), bt::kTcActOk);
    auto c = Conn(syn);
    ASSERT_TRUE(c.has_value());
    EXPECT_GE(c->expires_at, before + TCP_TIMEOUT_NS);
    EXPECT_EQ(c->authorization_expires_at, 0u);
    Packet udp = Out(bt::kUDP, 5000);
    udp.ip_id = 4242;
    udp.payload.assign(64, 0xab);
    const auto seg = bt::Segment(udp);
    // The cut at 32 is a multiple of 8, as IPv4 fragment offsets require. Only the head carries
    // the UDP ports, so the tail can be admitted just by what the head left behind.
    const std::vector<uint8_t> head(seg.begin(), seg.begin() + 32),
        tail(seg.begin() + 32, seg.end());
    EXPECT_EQ(Egress(bt::Fragment(udp, head, 0, true)), bt::kTcActOk);
    // The key has no ports, since later fragments do not carry them. Addresses, protocol, IP
    // identification and direction tie the pieces together.
    fragment_key fk{};
    fk.generation = 7;
    fk.ifindex = kIfindex;
    fk.source_ip = bt::Addr(kSandbox);
    fk.destination_ip = bt::Addr(kPeer);
    fk.identification = bt::Be16(4242);
    fk.protocol = bt::kUDP;
    fk.direction = ACL_EGRESS;
    fragment_value fv{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects_.Fragments), &fk, &fv), 0);
    EXPECT_GE(fv.expires_at, before + FRAGMENT_TIMEOUT_NS);

    // Overwriting the grant with a past end avoids waiting for the second to run out.
    grantUntil(1);  // ended
    Packet data = In();
    // With the grant ended and the defaults denying, bare ACKs in either direction can pass only
    // through the existing entry.
    data.tcp_flags = bt::kACK;
    Packet dataOut = Out();
    dataOut.tcp_flags = bt::kACK;
    EXPECT_EQ(Ingress(data), bt::kTcActOk);
    EXPECT_EQ(Egress(dataOut), bt::kTcActOk);
    EXPECT_GE(Conn(syn)->expires_at, before + TCP_TIMEOUT_NS);
    EXPECT_EQ(Egress(bt::Fragment(udp, tail, 32, false)), bt::kTcActOk) << "the admitted datagram";
    Packet otherSyn = Out();
    // A new source port makes a new connection key, so this SYN needs a live grant and finds none.
    otherSyn.sport = 40001;
    EXPECT_EQ(Egress(otherSyn), bt::kTcActShot);
    Packet otherFlow = udp;
    otherFlow.sport = 40002;
    // A new identification as well as a new port keeps this first fragment apart from the datagram
    // already admitted.
    otherFlow.ip_id = 4243;
    const auto otherSeg = bt::Segment(otherFlow);
    EXPECT_EQ(Egress(bt::Fragment(otherFlow, {otherSeg.begin(), otherSeg.begin() + 32}, 0, true)),
              bt::kTcActShot);

    // An entry as an earlier build wrote it, its end of authorisation close.
    connection_key k{};
    k.generation = 7;
    k.ifindex = kIfindex;
    k.peer_ip = bt::Addr(kPeer);
    k.peer_port = bt::Be16(443);
    k.sandbox_port = bt::Be16(40000);
    k.protocol = bt::kTCP;
    // Still a second ahead, so the entry is live when the next packet arrives and has to be
    // updated rather than refused.
    const uint64_t soon = MonoNow() + 1'000'000'000ull;
    const connection_value capped{soon, soon};
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.Connections), &k, &capped, BPF_ANY), 0);
    EXPECT_EQ(Ingress(data), bt::kTcActOk);
    c = Conn(syn);
    // A refreshed entry ends about one timeout after now, which is roughly a second short of soon
    // plus a full timeout. Half the timeout leaves room for that and still lies far beyond the
    // stored end.
    EXPECT_GT(c->expires_at, soon + TCP_TIMEOUT_NS / 2);
    EXPECT_EQ(c->authorization_expires_at, 0u);

    auto next = Policy();
    next.generation = 8;
    Put(next);
    EXPECT_EQ(Ingress(data), bt::kTcActShot);
  });
}

TEST_F(AclDatapath, FragmentsPerDirection) {
  testsupport::RunIsolated([&] {
    ASSERT_NO_FATAL_FAILURE(Load());
    // UDP is allowed both ways, so a dropped fragment here is due to a missing or expired fragment
    // entry and not to the rules.
    Put(Policy({Rule(ACL_ALLOW, ACL_EGRESS | ACL_INGRESS, 1, bt::kUDP)}));
    Packet p = Out(bt::kUDP, 5000);
    p.ip_id = 4242;
    p.payload.assign(64, 0xab);
    const auto seg = bt::Segment(p);
    const std::vector<uint8_t> head(seg.begin(), seg.begin() + 32),
        tail(seg.begin() + 32, seg.end());
    // A later fragment without its first is dropped.
    EXPECT_EQ(Egress(bt::Fragment(p, tail, 32, false)), bt::kTcActShot);
    EXPECT_EQ(Egress(bt::Fragment(p, head, 0, true)), bt::kTcActOk);
    EXPECT_EQ(Egress(bt::Fragment(p, tail, 32, false)), bt::kTcActOk);
    // One entry, made by the head: the tail dropped before it left none, and the tail that passed
    // added none.
    EXPECT_EQ(Count(objects_.Fragments), 1u);
    // The other direction has its own entry.
    Packet back = p;
    // Same identification and payload with the addresses exchanged; the egress entry must not
    // admit it.
    std::swap(back.saddr, back.daddr);
    EXPECT_EQ(Ingress(bt::Fragment(back, tail, 32, false)), bt::kTcActShot);
    // An expired entry no longer admits.
    fragment_key k{};
    k.generation = 7;
    k.ifindex = kIfindex;
    k.source_ip = bt::Addr(kSandbox);
    k.destination_ip = bt::Addr(kPeer);
    k.identification = bt::Be16(4242);
    k.protocol = bt::kUDP;
    k.direction = ACL_EGRESS;
    fragment_value v{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects_.Fragments), &k, &v), 0);
    // The clock is read after the run, so this is an upper limit on the stored expiry.
    EXPECT_LE(v.expires_at, MonoNow() + FRAGMENT_TIMEOUT_NS);
    // Writing a past expiry back ages the entry at once. It is still in the map, so the drop shows
    // that the time is checked and not just the presence of the key.
    v.expires_at = 1;
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects_.Fragments), &k, &v, BPF_ANY), 0);
    EXPECT_EQ(Egress(bt::Fragment(p, tail, 32, false)), bt::kTcActShot);
  });
}

// Loads three times from one directory: the first load creates the pins, the second must pick up
// the same maps, and the third must refuse a map of a different shape.
TEST(AclObject, PinsAreReusedAndCheckedByDefinition) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([&] {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The process id keeps test processes running at the same time out of each other's directory.
    const std::string dir = "/sys/fs/bpf/corvalod-acl-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Runs on early returns from a failed assertion too. The pins go first because rmdir needs an
    // empty directory, so a newly pinned map must be added to this list.
    struct Cleanup {
      std::string dir;
      ~Cleanup() {
        for (const char* m : {"POLICY_MAP", "RULE_MAP", "POLICY_V2_MAP", "DOMAIN_V2_MAP",
                              "CONN_V2_MAP", "FRAGMENT_MAP", "CONFIG_MAP"})
          unlink((dir + "/" + m).c_str());
        rmdir(dir.c_str());
      }
    } cleanup{dir};
    auto first = loadNetworkaclObjects(dir);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    const uint32_t zero = 0, bridge = bt::Addr(kBridge);
    // The value acts as a marker: reading it back through the second load proves that the pinned
    // map was reused and not created afresh. The pin keeps the map alive after the first load is
    // closed.
    ASSERT_EQ(bpf_map_update_elem(mapFd(first->Config), &zero, &bridge, BPF_ANY), 0);
    (void)first->close();
    auto second = loadNetworkaclObjects(dir);
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    uint32_t got = 0;
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(second->Config), &zero, &got), 0);
    EXPECT_EQ(got, bridge);
    (void)second->close();
    // Every pin as the kernel describes it.
    struct Pinned {
      const char* name;
      uint32_t type, key, value, max, flags;
    };
    const Pinned want[] = {
        {"POLICY_V2_MAP", BPF_MAP_TYPE_HASH, 4, 6168, 4096, 0},
        {"DOMAIN_V2_MAP", BPF_MAP_TYPE_HASH, 16, 6152, 262144, BPF_F_NO_PREALLOC},
        {"CONN_V2_MAP", BPF_MAP_TYPE_LRU_HASH, 24, 16, 131072, 0},
        {"FRAGMENT_MAP", BPF_MAP_TYPE_LRU_HASH, 24, 8, 65536, 0},
        {"CONFIG_MAP", BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0},
        {"POLICY_MAP", BPF_MAP_TYPE_HASH, 4, 16, 4096, 0},
        {"RULE_MAP", BPF_MAP_TYPE_HASH, 24, 1, 65536, 0},
    };
    for (const Pinned& w : want) {
      SCOPED_TRACE(w.name);
      // Opens the map by its path, independently of the loader, so the kernel's own description is
      // compared.
      const int fd = bpf_obj_get((dir + "/" + w.name).c_str());
      ASSERT_GE(fd, 0);
      bpf_map_info info{};
      uint32_t len = sizeof(info);
      ASSERT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
      close(fd);
      EXPECT_EQ(info.type, w.type);
      EXPECT_EQ(info.key_size, w.key);
      EXPECT_EQ(info.value_size, w.value);
      EXPECT_EQ(info.max_entries, w.max);
      EXPECT_EQ(info.map_flags, w.flags);
      // The kernel keeps at most 15 characters of a map name. The longest here has 13, so the
      // whole names are compared.
      EXPECT_STREQ(info.name, std::string(w.name).substr(0, BPF_OBJ_NAME_LEN - 1).c_str());
    }
    // A pinned map of another definition fails the load.
    const std::string pin = dir + "/CONFIG_MAP";
    ASSERT_EQ(unlink(pin.c_str()), 0);
    // Same name, type and key size as the real map, but values of 8 bytes instead of 4; that
    // single difference must be enough for a refusal.
    const int other = bpf_map_create(BPF_MAP_TYPE_ARRAY, "CONFIG_MAP", 4, 8, 1, nullptr);
    ASSERT_GE(other, 0);
    ASSERT_EQ(bpf_obj_pin(other, pin.c_str()), 0);
    // The pin holds its own reference, so the map outlives this descriptor.
    close(other);
    auto third = loadNetworkaclObjects(dir);
    ASSERT_FALSE(third.has_value());
    // The text ties the failure to the loading of the object, so that an error from some other
    // step does not satisfy the test.
    EXPECT_NE(third.error().Message().find("load embedded network ACL object"), std::string::npos);
  });
}

}  // namespace
}  // namespace corvalod::networkacl
