// The eBPF backend on a real veth in an isolated namespace: load with pins, attachment as tc
// shows it, generation switches, domain records, clearing and teardown.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/bpf_backend.h"
#include "internal/util/fileutil.h"
#include "pkg/store/store.h"
#include "test/support/bridged_net.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

using namespace aclbpf;

persistedEntry Entry(int64_t ifindex, uint64_t generation) {
  persistedEntry e;
  e.IP = "10.0.0.5";
  e.HostVeth = "aclhost0";
  e.IfIndex = ifindex;
  e.Generation = generation;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = t.EgressDefaultAction = ACL_DENY;
  t.Mode = POLICY_STATEFUL;
  TrafficRule allow;
  allow.Action = ACL_ALLOW;
  allow.Directions = {ACL_EGRESS};
  allow.Protocol = 6;
  allow.PeerAny = true;
  allow.Priority = 1;
  TrafficRule domain = allow;
  domain.PeerAny = false;
  domain.PeerDomain = "example.com";
  t.Rules = {allow, domain};
  e.Policy.SchemaVersion = 2;
  e.Policy.Traffic = t;
  return e;
}

// The keys of the map behind `fd` that `match` takes (given the key and its size).
size_t CountKeysWhere(int fd, const std::function<bool(const uint8_t*, size_t)>& match) {
  bpf_map_info info{};
  uint32_t len = sizeof(info);
  EXPECT_EQ(bpf_obj_get_info_by_fd(fd, &info, &len), 0);
  std::vector<uint8_t> key(info.key_size), next(info.key_size);
  size_t n = 0;
  void* prev = nullptr;
  while (bpf_map_get_next_key(fd, prev, next.data()) == 0) {
    if (match(next.data(), next.size())) ++n;
    key = next;
    prev = key.data();
  }
  return n;
}

size_t CountKeys(bpf_map* map) {
  return CountKeysWhere(mapFd(map), [](const uint8_t*, size_t) { return true; });
}

// The keys of a hash map whose interface index is `ifindex`: the whole key of the maps keyed by
// index, the field after the generation in every other key.
size_t KeysOfIndex(int fd, uint32_t ifindex) {
  return CountKeysWhere(fd, [&](const uint8_t* key, size_t size) {
    uint32_t index;
    std::memcpy(&index, key + (size == 4 ? 0 : 8), 4);
    return index == ifindex;
  });
}

// Keys of a map whose generation (the first field of every key) is not `generation`.
size_t KeysNotOfGeneration(bpf_map* map, uint64_t generation) {
  return CountKeysWhere(mapFd(map), [&](const uint8_t* key, size_t) {
    uint64_t g;
    std::memcpy(&g, key, 8);
    return g != generation;
  });
}

// The entry of `key` in the map behind `fd`, when there is one.
template <typename V, typename K>
std::optional<V> Lookup(int fd, const K& key) {
  V value{};
  if (bpf_map_lookup_elem(fd, &key, &value) != 0) return std::nullopt;
  return value;
}

connection_key ConnectionKey(uint64_t generation, uint32_t ifindex, uint32_t peer = 0) {
  connection_key k{};
  k.generation = generation;
  k.ifindex = ifindex;
  k.peer_ip = peer;
  return k;
}

fragment_key FragmentKey(uint64_t generation, uint32_t ifindex, uint32_t source = 0,
                         uint32_t destination = 0) {
  fragment_key k{};
  k.generation = generation;
  k.ifindex = ifindex;
  k.source_ip = source;
  k.destination_ip = destination;
  return k;
}

// A connection and a fragment of generation 1 between `sandbox` and `peer` on `ifindex`, which
// never expire. Fails the calling test when the kernel refuses one.
void PutPeerState(const bpfObjects& objects, uint32_t ifindex, uint32_t sandbox, uint32_t peer) {
  const connection_key ck = ConnectionKey(1, ifindex, peer);
  const connection_value cv{UINT64_MAX, 0};
  ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Connections), &ck, &cv, BPF_ANY), 0);
  const fragment_key fk = FragmentKey(1, ifindex, sandbox, peer);
  const fragment_value fv{UINT64_MAX};
  ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Fragments), &fk, &fv, BPF_ANY), 0);
}

// How many of the two entries PutPeerState writes are there.
int PeerState(const bpfObjects& objects, uint32_t ifindex, uint32_t sandbox, uint32_t peer) {
  return (Lookup<connection_value>(mapFd(objects.Connections), ConnectionKey(1, ifindex, peer)) ? 1 : 0) +
         (Lookup<fragment_value>(mapFd(objects.Fragments), FragmentKey(1, ifindex, sandbox, peer)) ? 1 : 0);
}

// The wall clock in nanoseconds, as domain grants keep their expiry.
int64_t WallNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Makes the program's or map's descriptor name something that is not a BPF object, as a
// descriptor gone bad would: every kernel request through it fails from now on.
void Spoil(int fd) {
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  ASSERT_EQ(::dup2(null, fd), fd);
  ::close(null);
}

uint32_t Addr(const char* dotted) {
  uint32_t v = 0;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &v), 1);
  return v;
}

std::vector<netlink::BpfFilter> Filters(netlink::Handle& nl, int index, netlink::TcDirection d) {
  auto f = nl.FilterList(index, d);
  EXPECT_TRUE(f.has_value());
  return f ? *f : std::vector<netlink::BpfFilter>{};
}

// Runs `body` isolated, as root, on the veth "aclhost0" (peer "aclpeer0") with a backend: what
// the tests on one interface start from.
void OnOneLink(const std::function<void(netlink::Handle& nl, const netlink::Link& link, bpfBackend& b)>& body) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([&] {
    auto nl = netlink::Handle::Open();
    ASSERT_TRUE(nl.has_value());
    ASSERT_FALSE((*nl)->LinkAddVeth("aclhost0", "aclpeer0"));
    auto link = (*nl)->LinkByName("aclhost0");
    ASSERT_TRUE(link.has_value());
    auto b = newBPFBackend({10, 0, 0, 1}, false);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    body(**nl, *link, **b);
  });
}

TEST(BPFBackend, AttachSwitchClearAndTeardown) {
  OnOneLink([](netlink::Handle& nl, const netlink::Link& link, bpfBackend& b) {
    ASSERT_FALSE(nl.LinkSetUp(link.index));
    struct stat st {};
    ASSERT_EQ(::stat(kACLPinDir, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A name that does not fit the index is refused.
    persistedEntry wrong = Entry(link.index, 1);
    wrong.HostVeth = "other0";
    auto refused = b.attachLocked(wrong);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused.Message().find("refusing to attach network ACL to unexpected link for other0"),
              std::string::npos);

    // First enforcement: record, domain records from the grants, filters.
    persistedEntry first = Entry(link.index, 1);
    const int64_t wallNow = WallNow();
    first.DomainGrants = {{"example.com", "203.0.113.9", wallNow + 60'000'000'000, 1}};
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, first));
    auto out = Filters(nl, link.index, netlink::TcDirection::kIngress);
    auto in = Filters(nl, link.index, netlink::TcDirection::kEgress);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(out[0].name, "zr_acl_out");
    EXPECT_EQ(out[0].handle, 193u);
    EXPECT_EQ(out[0].priority, 31900);
    EXPECT_TRUE(out[0].direct_action);
    EXPECT_EQ(in[0].name, "zr_acl_in");
    EXPECT_EQ(in[0].handle, 194u);
    // As the operator sees them.
    for (const auto& [hook, shown] : {std::pair{"ingress", "handle 0xc1 zr_acl_out direct-action"},
                                      std::pair{"egress", "handle 0xc2 zr_acl_in direct-action"}}) {
      auto tc = testsupport::RunCommand({"tc", "filter", "show", "dev", "aclhost0", hook});
      ASSERT_TRUE(tc.ok()) << tc.output;
      EXPECT_NE(tc.output.find("filter protocol all pref 31900 bpf"), std::string::npos)
          << tc.output;
      EXPECT_NE(tc.output.find(shown), std::string::npos) << tc.output;
    }
    const auto& objects = b.objects();
    EXPECT_EQ(CountKeys(objects.Policies), 1u);
    ASSERT_EQ(CountKeys(objects.DomainPolicies), 1u);
    domain_policy_key dk{1, static_cast<uint32_t>(link.index), 0};
    std::memcpy(&dk.peer_ip, "\xcb\x00\x71\x09", 4);
    domain_policy_value dv{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const uint64_t monoNow = mono.tv_sec * 1000000000ull + mono.tv_nsec;
    EXPECT_NEAR(static_cast<double>(dv.rules[0].expires_at),
                static_cast<double>(monoNow + 60'000'000'000ull), 1e9);

    // A connection entry of generation 1, then a switch to generation 2.
    const connection_key ck = ConnectionKey(1, link.index);
    const connection_value cv{1, 0};
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Connections), &ck, &cv, BPF_ANY), 0);
    persistedEntry second = Entry(link.index, 2);
    second.DomainGrants = first.DomainGrants;
    ASSERT_FALSE(b.applyLocked(first, second));
    EXPECT_EQ(CountKeys(objects.Connections), 0u);
    ASSERT_EQ(CountKeys(objects.DomainPolicies), 1u);
    dk.generation = 2;
    EXPECT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    policy_v2_value pv{};
    const uint32_t key = link.index;
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
    EXPECT_EQ(pv.generation, 2u);
    EXPECT_EQ(pv.update_barrier, 0);
    EXPECT_EQ(pv.dns_enabled, 1);
    EXPECT_EQ(pv.rule_count, 1);
    EXPECT_EQ(Filters(nl, link.index, netlink::TcDirection::kIngress).size(), 1u);

    // Clearing to an empty policy removes record, filters, state and the discipline we made.
    persistedEntry empty = second;
    empty.Policy = Policy{};
    empty.DomainGrants.clear();
    ASSERT_FALSE(b.applyLocked(second, empty));
    EXPECT_EQ(CountKeys(objects.Policies), 0u);
    EXPECT_EQ(CountKeys(objects.DomainPolicies), 0u);
    EXPECT_TRUE(Filters(nl, link.index, netlink::TcDirection::kIngress).empty());
    auto has = nl.HasClsact(link.index);
    ASSERT_TRUE(has.has_value());
    EXPECT_FALSE(*has);

    // A vanished link detaches fine.
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, second));
    ASSERT_FALSE(nl.LinkDel(link.index));
    EXPECT_FALSE(b.cleanupLocked("sb", second));

    ASSERT_FALSE(b.close(false));
    EXPECT_NE(::stat(kACLPinDir, &st), 0);
  });
}

// A discipline stays unless this run made it and no filter is left on it.
TEST(BPFBackend, EarlierClsactStaysAfterDetach) {
  OnOneLink([](netlink::Handle& nl, const netlink::Link& link, bpfBackend& b) {
    ASSERT_FALSE(nl.QdiscAddClsact(link.index));
    persistedEntry e = Entry(link.index, 1);
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, e));
    EXPECT_FALSE(b.cleanupLocked("sb", e));
    EXPECT_TRUE(Filters(nl, link.index, netlink::TcDirection::kIngress).empty());
    auto has = nl.HasClsact(link.index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has);

    // One we made stays while another owner's filter is on it, and goes once that one is gone.
    ASSERT_FALSE(nl.LinkAddVeth("aclhost1", "aclpeer1"));
    auto made = nl.LinkByName("aclhost1");
    ASSERT_TRUE(made.has_value());
    persistedEntry mine = Entry(made->index, 1);
    mine.HostVeth = "aclhost1";
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, mine));
    const netlink::BpfFilter foreign{.direction = netlink::TcDirection::kEgress,
                                     .priority = 100,
                                     .handle = 1,
                                     .name = "foreign"};
    ASSERT_FALSE(nl.FilterReplaceBpf(made->index, foreign,
                                         programFd(b.objects().IngressProgram)));
    EXPECT_FALSE(b.cleanupLocked("sb", mine));
    auto left = Filters(nl, made->index, netlink::TcDirection::kEgress);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].name, "foreign");
    has = nl.HasClsact(made->index);
    ASSERT_TRUE(has.has_value());
    EXPECT_TRUE(*has);
    ASSERT_FALSE(nl.FilterDelBpf(made->index, left[0]));
    EXPECT_FALSE(b.cleanupLocked("sb", mine));
    has = nl.HasClsact(made->index);
    ASSERT_TRUE(has.has_value());
    EXPECT_FALSE(*has);
    ASSERT_FALSE(b.close(false));
  });
}

// Real traffic between two namespaces through the filters on the sandbox's host veth, and
// generation switches under a stream of denied packets.
TEST(BPFBackend, TrafficFollowsThePolicyAcrossSwitches) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    // Declared before the namespaces: the counter is killed before its directory goes.
    testsupport::TempDir dir;
    testsupport::BridgedNamespaces net;
    auto nl = netlink::Handle::Open();
    ASSERT_TRUE(nl.has_value());
    auto vh0 = (*nl)->LinkByName("vh0");
    ASSERT_TRUE(vh0.has_value());
    auto b = newBPFBackend({10, 0, 0, 1}, false);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    const auto& objects = (*b)->objects();

    TrafficRule to443;
    to443.Action = ACL_ALLOW;
    to443.Directions = {ACL_EGRESS};
    to443.Protocol = 6;
    to443.PeerIP = {10, 0, 0, 9};
    to443.PeerPrefix = 32;
    to443.PeerPortFirst = to443.PeerPortLast = 443;
    to443.Priority = 1;
    auto at = [&](uint64_t generation, std::vector<TrafficRule> rules) {
      persistedEntry e = Entry(vh0->index, generation);
      e.IP = "10.0.0.2";
      e.HostVeth = "vh0";
      e.Policy.Traffic->Rules = std::move(rules);
      return e;
    };
    persistedEntry current = at(1, {to443});
    ASSERT_FALSE((*b)->applyLocked(persistedEntry{}, current));
    net.listenTCP("peer", 443);
    net.listenTCP("peer", 80);
    net.listenTCP("sb", 22);
    // Allowed out, its replies pass though ingress denies; other ports and inbound do not.
    EXPECT_TRUE(testsupport::BridgedNamespaces::connects("sb", "10.0.0.9", 443));
    EXPECT_FALSE(testsupport::BridgedNamespaces::connects("sb", "10.0.0.9", 80));
    EXPECT_FALSE(testsupport::BridgedNamespaces::connects("peer", "10.0.0.2", 22));
    EXPECT_GT(CountKeys(objects.Connections), 0u);

    // A UDP sender of denied packets gets none through while the policy switches 100 times;
    // after each switch nothing of an older generation is left.
    const std::string counted = dir.Sub("udp-count");
    net.udpStream(counted);
    for (uint64_t g = 2; g <= 101; ++g) {
      persistedEntry next = at(g, {to443});
      ASSERT_FALSE((*b)->applyLocked(current, next)) << "switch to " << g;
      current = next;
      ASSERT_EQ(KeysNotOfGeneration(objects.Connections, g), 0u) << "switch to " << g;
      ASSERT_EQ(KeysNotOfGeneration(objects.Fragments, g), 0u) << "switch to " << g;
      if (g % 25 == 0) {
        EXPECT_TRUE(testsupport::BridgedNamespaces::connects("sb", "10.0.0.9", 443));
      }
    }
    EXPECT_FALSE(util::ReadFile(counted).has_value()) << "denied packets got through";

    // The sender and the counter do work: allowed, the packets arrive.
    TrafficRule udp = to443;
    udp.Protocol = 17;
    udp.PeerPortFirst = udp.PeerPortLast = 9999;
    persistedEntry open = at(102, {to443, udp});
    ASSERT_FALSE((*b)->applyLocked(current, open));
    EXPECT_TRUE(testsupport::BridgedNamespaces::udpArrives(counted));
    ASSERT_FALSE((*b)->cleanupLocked("sb", open));
    ASSERT_FALSE((*b)->close(false));
  });
}

// A failed attach of the ingress filter takes back what the call added and nothing else.
TEST(BPFBackend, AttachFailureLeavesNothingItAdded) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    auto nl = netlink::Handle::Open();
    ASSERT_TRUE(nl.has_value());
    ASSERT_FALSE((*nl)->LinkAddVeth("aclhost0", "aclpeer0"));
    ASSERT_FALSE((*nl)->LinkAddVeth("aclhost1", "aclpeer1"));
    auto fresh = (*nl)->LinkByName("aclhost0");
    auto running = (*nl)->LinkByName("aclhost1");
    ASSERT_TRUE(fresh.has_value() && running.has_value());
    auto b = newBPFBackend({10, 0, 0, 1}, false);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    const auto& objects = (*b)->objects();
    auto clsact = [&](int index) {
      auto has = (*nl)->HasClsact(index);
      EXPECT_TRUE(has.has_value());
      return has && *has;
    };
    auto filters = [&](int index) {
      return Filters(**nl, index, netlink::TcDirection::kIngress).size() +
             Filters(**nl, index, netlink::TcDirection::kEgress).size();
    };

    // A running sandbox, enforced before the ingress program's descriptor goes bad.
    persistedEntry one = Entry(running->index, 1);
    one.HostVeth = "aclhost1";
    ASSERT_FALSE((*b)->applyLocked(persistedEntry{}, one));
    Spoil(programFd(objects.IngressProgram));

    // Its switch fails and keeps both filters: its traffic stays checked against generation 1.
    persistedEntry two = Entry(running->index, 2);
    two.HostVeth = "aclhost1";
    auto err = (*b)->applyLocked(one, two);
    EXPECT_EQ(err.Message().rfind("attach zr_acl_in to aclhost1: ", 0), 0u) << err.Message();
    EXPECT_EQ(filters(running->index), 2u);
    policy_v2_value pv{};
    uint32_t key = running->index;
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
    EXPECT_EQ(pv.generation, 1u);

    // A first enforcement over a record an earlier sandbox left on the index is a switch: the
    // record and its state stay as they were, and no filter or discipline is left.
    key = fresh->index;
    policy_v2_value earlier{};
    earlier.generation = 9;
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Policies), &key, &earlier, BPF_ANY), 0);
    const connection_key ck = ConnectionKey(9, fresh->index);
    const connection_value cv{1, 0};
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Connections), &ck, &cv, BPF_ANY), 0);
    persistedEntry first = Entry(fresh->index, 1);
    const int64_t wallNow = WallNow();
    first.DomainGrants = {{"example.com", "203.0.113.9", wallNow + 60'000'000'000, 1}};
    err = (*b)->applyLocked(persistedEntry{}, first);
    EXPECT_EQ(err.Message().rfind("attach zr_acl_in to aclhost0: ", 0), 0u) << err.Message();
    EXPECT_EQ(filters(fresh->index), 0u);
    EXPECT_FALSE(clsact(fresh->index));
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
    EXPECT_EQ(pv.generation, 9u);
    EXPECT_EQ(KeysOfIndex(mapFd(objects.Connections), fresh->index), 1u);
    EXPECT_EQ(KeysOfIndex(mapFd(objects.DomainPolicies), fresh->index), 0u);

    // Without such a record the staged one stays for the caller's clean-up, which leaves the
    // maps as they were before.
    ASSERT_FALSE((*b)->cleanupLocked("earlier", first));
    err = (*b)->applyLocked(persistedEntry{}, first);
    EXPECT_EQ(err.Message().rfind("attach zr_acl_in to aclhost0: ", 0), 0u) << err.Message();
    EXPECT_EQ(filters(fresh->index), 0u);
    EXPECT_FALSE(clsact(fresh->index));
    ASSERT_FALSE((*b)->cleanupLocked("sb", first));
    for (bpf_map* m : {objects.Policies, objects.DomainPolicies, objects.Connections}) {
      EXPECT_EQ(KeysOfIndex(mapFd(m), fresh->index), 0u);
    }
    ASSERT_FALSE((*b)->close(true));
  });
}

// Changes of the active generation's domain records, and a rollback to the generation that is
// still active.
TEST(BPFBackend, DomainUpdatesOfTheActiveGeneration) {
  OnOneLink([](netlink::Handle& nl, const netlink::Link& link, bpfBackend& b) {
    const auto& objects = b.objects();
    const uint32_t key = link.index;
    // Whether the record is exactly `want`, barrier included.
    auto recordIs = [&](const policy_v2_value& want) {
      policy_v2_value pv{};
      EXPECT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
      return std::memcmp(&pv, &want, sizeof(pv)) == 0;
    };
    const int64_t wallNow = WallNow();
    const uint32_t granted = Addr("203.0.113.9"), other = Addr("198.51.100.7");
    persistedEntry one = Entry(link.index, 1);
    one.DomainGrants = {{"example.com", "203.0.113.9", wallNow + 60'000'000'000, 1}};
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, one));
    policy_v2_value active{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &active), 0);

    // State of generation 1 for the granted peer and for another one.
    auto seed = [&] {
      for (uint32_t peer : {granted, other}) PutPeerState(objects, key, Addr("10.0.0.5"), peer);
    };
    auto peerState = [&](uint32_t peer) { return PeerState(objects, key, Addr("10.0.0.5"), peer); };
    domain_policy_key dk{1, key, granted};
    domain_policy_value dv{};

    // A rollback to the active generation (its activation failed) rewrites the record and the
    // domain records in place, drops the state of the granted peers only and retires nothing.
    seed();
    persistedEntry attempted = Entry(link.index, 2);
    ASSERT_FALSE(b.applyLocked(attempted, one));
    EXPECT_TRUE(recordIs(active));
    EXPECT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    EXPECT_EQ(peerState(granted), 0);
    EXPECT_EQ(peerState(other), 2);
    EXPECT_EQ(Filters(nl, link.index, netlink::TcDirection::kIngress).size(), 1u);

    // A grant update of the active generation leaves the policy record alone (no barrier) and
    // every connection as it was: a newly granted peer's, and one to a peer whose grant moved
    // later, though an earlier build stored an end of authorisation in it (the datapath drops it).
    connection_key admitted = ConnectionKey(1, key, granted);
    admitted.protocol = 6;
    const connection_value admittedUntil{UINT64_MAX, 5};
    ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Connections), &admitted, &admittedUntil, BPF_ANY), 0);
    persistedEntry regranted = one;
    regranted.DomainGrants.push_back({"example.com", "198.51.100.7", wallNow + 60'000'000'000, 1});
    regranted.DomainGrants.push_back({"example.org", "203.0.113.9", wallNow + 600'000'000'000, 1});
    ASSERT_FALSE(b.applyDomainGrantsLocked(one, regranted));
    EXPECT_TRUE(recordIs(active));
    dk.peer_ip = other;
    EXPECT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    EXPECT_EQ(peerState(other), 2);
    dk.peer_ip = granted;
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    auto untouched = Lookup<connection_value>(mapFd(objects.Connections), admitted);
    ASSERT_TRUE(untouched.has_value());
    EXPECT_EQ(untouched->expires_at, admittedUntil.expires_at);
    EXPECT_EQ(untouched->authorization_expires_at, admittedUntil.authorization_expires_at);
    // Grants that all expired lose their record; their connections are not flushed.
    persistedEntry lapsed = regranted;
    for (auto& g : lapsed.DomainGrants) {
      if (g.IP == "198.51.100.7") g.ExpiresAt = wallNow - 1;
    }
    persistedEntry swept = lapsed;
    std::erase_if(swept.DomainGrants, [](const auto& g) { return g.IP == "198.51.100.7"; });
    ASSERT_FALSE(b.applyDomainGrantsLocked(lapsed, swept));
    dk.peer_ip = other;
    EXPECT_NE(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    EXPECT_EQ(peerState(other), 2);
    EXPECT_TRUE(recordIs(active));

    // Staging records of a generation that is not active sets no barrier.
    persistedEntry staged = Entry(link.index, 3);
    staged.DomainGrants = one.DomainGrants;
    persistedEntry bare = staged;
    bare.DomainGrants.clear();
    ASSERT_FALSE(b.applyDomainGrantsLocked(bare, staged));
    EXPECT_TRUE(recordIs(active));
    EXPECT_EQ(KeysOfIndex(mapFd(objects.DomainPolicies), key), 2u);  // one of each generation

    // A failing update reports the map's failure and leaves the policy record as it was.
    Spoil(mapFd(objects.DomainPolicies));
    auto err = b.applyDomainGrantsLocked(swept, one);
    EXPECT_EQ(err.Message().rfind("inspect derived domain policy: ", 0), 0u) << err.Message();
    EXPECT_TRUE(recordIs(active));
    ASSERT_FALSE(b.close(true));
  });
}

// An update whose deletion of a replaced record fails puts back what it had written and deleted:
// the domain records are those it started from, each deleted one exactly as it was.
TEST(BPFBackend, FailedDomainUpdateLeavesTheRecordsAsTheyWere) {
  OnOneLink([](netlink::Handle&, const netlink::Link& link, bpfBackend& b) {
    const int fd = mapFd(b.objects().DomainPolicies);
    const uint32_t key = link.index;
    const int64_t expires = WallNow() + 600'000'000'000;
    persistedEntry one = Entry(link.index, 1);
    for (const char* peer : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4"}) {
      one.DomainGrants.push_back({"example.com", peer, expires, 1});
    }
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, one));
    ASSERT_EQ(KeysOfIndex(fd, key), 4u);
    auto record = [&](const char* peer) {
      return Lookup<domain_policy_value>(fd, domain_policy_key{1, key, Addr(peer)});
    };
    const auto removed = {"203.0.113.2", "203.0.113.3", "203.0.113.4"};
    std::vector<domain_policy_value> was;
    for (const char* peer : removed) {
      auto r = record(peer);
      ASSERT_TRUE(r.has_value()) << peer;
      was.push_back(*r);
    }

    // Kept: .1; added: .9; the second of the three deletions fails.
    persistedEntry next = one;
    next.DomainGrants = {{"example.com", "203.0.113.1", expires, 1},
                         {"example.com", "203.0.113.9", expires, 1}};
    int deletions = 0;
    b.deleteDomainRecord = [&deletions](int records, const domain_policy_key& k) {
      if (++deletions == 2) {
        errno = EPERM;
        return -1;
      }
      return bpf_map_delete_elem(records, &k);
    };
    auto err = b.applyDomainGrantsLocked(one, next);
    EXPECT_EQ(err.Message().rfind("remove replaced domain policy: ", 0), 0u) << err.Message();
    EXPECT_EQ(deletions, 2);
    EXPECT_EQ(KeysOfIndex(fd, key), 4u);
    EXPECT_TRUE(record("203.0.113.1").has_value());
    EXPECT_FALSE(record("203.0.113.9").has_value());
    size_t i = 0;
    for (const char* peer : removed) {
      auto now = record(peer);
      ASSERT_TRUE(now.has_value()) << peer;
      EXPECT_EQ(std::memcmp(&*now, &was[i++], sizeof(domain_policy_value)), 0) << peer;
    }
    policy_v2_value pv{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(b.objects().Policies), &key, &pv), 0);
    EXPECT_EQ(pv.update_barrier, 0u);

    b.deleteDomainRecord = nullptr;
    ASSERT_FALSE(b.applyDomainGrantsLocked(one, next));
    EXPECT_EQ(KeysOfIndex(fd, key), 2u);
    EXPECT_TRUE(record("203.0.113.9").has_value());
    ASSERT_FALSE(b.close(true));
  });
}

// A record of the same generation that another sandbox left on the index is not the new
// sandbox's: none of its entries stays live under the new policy.
TEST(BPFBackend, ForeignRecordOfTheSameGenerationIsCleared) {
  OnOneLink([](netlink::Handle& nl, const netlink::Link& link, bpfBackend& b) {
    const auto& objects = b.objects();
    const uint32_t key = link.index;
    const uint32_t granted = Addr("203.0.113.9"), theirs = Addr("198.51.100.7");

    // What the earlier owner of the index left: its record, a connection, a fragment, a legacy
    // rule and a domain record, all of generation 1.
    auto leave = [&] {
      policy_v2_value foreign{};
      foreign.generation = 1;
      foreign.sandbox_ip = Addr("10.0.0.77");
      foreign.traffic_enabled = 1;
      foreign.ingress_default = foreign.egress_default = ACL_ALLOW;
      ASSERT_EQ(bpf_map_update_elem(mapFd(objects.Policies), &key, &foreign, BPF_ANY), 0);
      PutPeerState(objects, key, Addr("10.0.0.77"), theirs);
      if (testing::Test::HasFatalFailure()) return;
      rule_key rk{};
      rk.generation = 1;
      rk.ifindex = key;
      const uint8_t action = ACL_ALLOW;
      ASSERT_EQ(bpf_map_update_elem(mapFd(objects.LegacyRules), &rk, &action, BPF_ANY), 0);
      domain_policy_key dk{1, key, theirs};
      domain_policy_value dv{};
      dv.rule_count = 1;
      dv.rules[0].expires_at = UINT64_MAX;
      dv.rules[0].action = ACL_ALLOW;
      ASSERT_EQ(bpf_map_update_elem(mapFd(objects.DomainPolicies), &dk, &dv, BPF_ANY), 0);
    };
    leave();

    persistedEntry first = Entry(link.index, 1);
    const int64_t wallNow = WallNow();
    first.DomainGrants = {{"example.com", "203.0.113.9", wallNow + 60'000'000'000, 1}};
    ASSERT_FALSE(b.applyLocked(persistedEntry{}, first));
    policy_v2_value pv{};
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
    auto want = compileBPFPolicy(first);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(std::memcmp(&pv, &*want, sizeof(pv)), 0) << "barrier " << int(pv.update_barrier);
    for (bpf_map* m : {objects.Connections, objects.Fragments, objects.LegacyRules}) {
      EXPECT_EQ(KeysOfIndex(mapFd(m), key), 0u) << bpf_map__name(m);
    }
    ASSERT_EQ(KeysOfIndex(mapFd(objects.DomainPolicies), key), 1u);
    domain_policy_key dk{1, key, granted};
    domain_policy_value dv{};
    EXPECT_EQ(bpf_map_lookup_elem(mapFd(objects.DomainPolicies), &dk, &dv), 0);
    EXPECT_EQ(Filters(nl, link.index, netlink::TcDirection::kIngress).size(), 1u);
    EXPECT_EQ(Filters(nl, link.index, netlink::TcDirection::kEgress).size(), 1u);

    // When its entries cannot be deleted the interface stays behind the barrier, unattached.
    ASSERT_FALSE(b.cleanupLocked("sb", first));
    leave();
    Spoil(mapFd(objects.Connections));
    auto err = b.applyLocked(persistedEntry{}, first);
    const std::string prefix = "clear foreign network ACL state of ifindex " +
                               std::to_string(link.index) + ": ";
    EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
    ASSERT_EQ(bpf_map_lookup_elem(mapFd(objects.Policies), &key, &pv), 0);
    EXPECT_EQ(pv.sandbox_ip, Addr("10.0.0.77"));
    EXPECT_EQ(pv.update_barrier, 1);
    EXPECT_TRUE(Filters(nl, link.index, netlink::TcDirection::kIngress).empty());
    ASSERT_FALSE(b.close(true));
  });
}

// The daemon restarts after the sandbox's interface was made again under another index: what the
// old index kept in the pinned maps is removed, what other interfaces keep stays.
TEST(BPFBackend, RestoreCleansTheIndexAnInterfaceHadBeforeItWasMadeAgain) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    auto nl = netlink::Handle::Open();
    ASSERT_TRUE(nl.has_value());
    ASSERT_FALSE((*nl)->LinkAddVeth("aclhost0", "aclpeer0"));
    auto before = (*nl)->LinkByName("aclhost0");
    ASSERT_TRUE(before.has_value());
    const uint32_t oldIndex = before->index, elsewhere = oldIndex + 1000;

    auto db = store::NewStoreImp(dir.Sub("metadata.db"));
    auto build = [&] {
      Config c;
      c.Backend = "bpfnat";
      c.BridgeIP = "10.0.0.1";
      c.Store = db;
      c.DisableProxy = true;
      auto m = New(c);
      EXPECT_TRUE(m.has_value()) << m.error().Message();
      return m ? *m : nullptr;
    };
    const Binding binding{"a", "10.0.0.5", "aclhost0"};
    auto m = build();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->Register(binding, Entry(0, 0).Policy));

    // What the datapath and earlier layouts keep for the index, and a connection of another one.
    const std::string pins = kDefaultPinDir;
    auto pinned = [&](const char* name) {
      const int fd = bpf_obj_get((pins + "/" + name).c_str());
      EXPECT_GE(fd, 0) << name;
      return fd;
    };
    {
      const int conns = pinned("CONN_V2_MAP"), frags = pinned("FRAGMENT_MAP"),
                domains = pinned("DOMAIN_V2_MAP"), legacy = pinned("POLICY_MAP"),
                rules = pinned("RULE_MAP");
      for (uint32_t index : {oldIndex, elsewhere}) {
        const connection_key ck = ConnectionKey(1, index);
        const connection_value cv{UINT64_MAX, 0};
        ASSERT_EQ(bpf_map_update_elem(conns, &ck, &cv, BPF_ANY), 0);
      }
      const fragment_key fk = FragmentKey(1, oldIndex);
      const fragment_value fv{UINT64_MAX};
      ASSERT_EQ(bpf_map_update_elem(frags, &fk, &fv, BPF_ANY), 0);
      domain_policy_key dk{1, oldIndex, Addr("203.0.113.9")};
      domain_policy_value dv{};
      ASSERT_EQ(bpf_map_update_elem(domains, &dk, &dv, BPF_ANY), 0);
      policy_value pv{};
      ASSERT_EQ(bpf_map_update_elem(legacy, &oldIndex, &pv, BPF_ANY), 0);
      rule_key rk{};
      rk.generation = 1;
      rk.ifindex = oldIndex;
      const uint8_t action = 1;
      ASSERT_EQ(bpf_map_update_elem(rules, &rk, &action, BPF_ANY), 0);
      for (int fd : {conns, frags, domains, legacy, rules}) ::close(fd);
    }
    ASSERT_FALSE(m->Close());
    m.reset();

    // While the daemon is down the endpoint is made again.
    ASSERT_FALSE((*nl)->LinkDel(oldIndex));
    ASSERT_FALSE((*nl)->LinkAddVeth("aclhost0", "aclpeer0"));
    auto after = (*nl)->LinkByName("aclhost0");
    ASSERT_TRUE(after.has_value());
    ASSERT_NE(static_cast<uint32_t>(after->index), oldIndex);

    m = build();
    ASSERT_TRUE(m);
    ASSERT_FALSE(m->Restore({{"a", binding}}));
    for (const char* name :
         {"POLICY_MAP", "RULE_MAP", "POLICY_V2_MAP", "DOMAIN_V2_MAP", "CONN_V2_MAP", "FRAGMENT_MAP"}) {
      const int fd = pinned(name);
      EXPECT_EQ(KeysOfIndex(fd, oldIndex), 0u) << name;
      if (std::string(name) == "CONN_V2_MAP") {
        EXPECT_EQ(KeysOfIndex(fd, elsewhere), 1u);
      }
      if (std::string(name) == "POLICY_V2_MAP") {
        policy_v2_value pv{};
        const uint32_t key = after->index;
        EXPECT_EQ(bpf_map_lookup_elem(fd, &key, &pv), 0);
        EXPECT_EQ(pv.generation, 2u);
      }
      ::close(fd);
    }
    EXPECT_EQ(Filters(**nl, after->index, netlink::TcDirection::kIngress).size(), 1u);

    // The last sandbox gone and the daemon stopped, the pins and their directory go.
    ASSERT_FALSE(m->Remove("a"));
    ASSERT_FALSE(m->Close());
    struct stat st {};
    EXPECT_NE(::stat(pins.c_str(), &st), 0);
  });
}

TEST(BPFBackend, CompilationErrorsChangeNothing) {
  persistedEntry e = Entry(5, 1);
  e.DomainGrants = {{"example.com", "2001:db8::1", 1, 1}};
  auto bad = compileDomainPoliciesAt(0, 0, true, e);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), R"(persisted domain grant IP "2001:db8::1" is not IPv4)");

  persistedEntry many = Entry(5, 1);
  TrafficRule domain = many.Policy.Traffic->Rules[1];
  many.Policy.Traffic->Rules.assign(257, domain);
  for (uint16_t i = 0; i < 257; ++i) many.DomainGrants.push_back({"example.com", "203.0.113.9", 10, i});
  auto tooMany = compileDomainPoliciesAt(0, 0, false, many);
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Message(), "peer 203.0.113.9 has 257 derived rules; maximum is 256");

  // Schema 1 single addresses become /32; any-peer keeps its prefix with the flag.
  persistedEntry v1 = Entry(5, 1);
  v1.Policy.SchemaVersion = 0;
  TrafficRule host = v1.Policy.Traffic->Rules[0];
  host.PeerAny = false;
  host.PeerIP = {192, 0, 2, 1};
  v1.Policy.Traffic->Rules = {v1.Policy.Traffic->Rules[0], host};
  auto compiled = compileBPFPolicy(v1);
  ASSERT_TRUE(compiled.has_value());
  EXPECT_EQ(compiled->rules[0].match_flags, RULE_MATCH_PEER_ANY);
  EXPECT_EQ(compiled->rules[0].peer_prefix, 0);
  EXPECT_EQ(compiled->rules[1].peer_prefix, 32);
  EXPECT_EQ(compiled->dns_enabled, 0);

  persistedEntry dnsOnly = Entry(5, 1);
  dnsOnly.Policy.Traffic.reset();
  dnsOnly.Policy.DNS = DNSPolicy{};
  auto d = compileBPFPolicy(dnsOnly);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->traffic_enabled, 0);
  EXPECT_EQ(d->dns_enabled, 1);
}

}  // namespace
}  // namespace corvalod::networkacl
