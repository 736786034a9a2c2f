// The datapath programs run on crafted frames with BPF_PROG_TEST_RUN, both objects, each test in
// its own network and mount namespaces with a fresh bpffs.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <elf.h>
#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/networkmanager/bpfnat/control.h"
#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "test/support/isolation.h"

namespace corvalod::networkmanager::bpfnat::testing {
namespace {

using testsupport::RunIsolated;

constexpr const char* kSandbox = "10.0.0.5";
constexpr const char* kExternal = "203.0.113.10";
constexpr const char* kRemote = "198.51.100.7";

// The sandbox range 10.0.0.0/22 behind 203.0.113.10, source ports from 61000.
void SeedSNAT(const Datapath& d) {
  PutPolicy(d, 22, "10.0.0.0", kExternal);
  PutConfig(d, SNAT_CONFIG_PORT_MIN, 61000);
  PutConfig(d, SNAT_CONFIG_PORT_MAX, 65536);
}

Packet Tcp(const std::string& s, uint16_t sp, const std::string& d, uint16_t dp, uint8_t flags) {
  Packet p;
  p.protocol = kTCP;
  p.saddr = s;
  p.sport = sp;
  p.daddr = d;
  p.dport = dp;
  p.tcp_flags = flags;
  return p;
}

Packet Udp(const std::string& s, uint16_t sp, const std::string& d, uint16_t dp, size_t payload = 16) {
  Packet p = Tcp(s, sp, d, dp, 0);
  p.protocol = kUDP;
  p.payload.assign(payload, 0xab);
  return p;
}

// Runs `frame` and expects a translated packet with valid checksums.
Parsed RunOk(int fd, const Packet& p) {
  auto r = TestRun(fd, Build(p));
  EXPECT_EQ(r.retval, kTcActOk);
  Parsed out = Parse(r.out);
  EXPECT_TRUE(out.ip_checksum_ok);
  EXPECT_TRUE(out.l4_checksum_ok);
  return out;
}

// The section names of an ELF object, with their contents.
std::map<std::string, std::string> Sections(std::span<const uint8_t> elf) {
  std::map<std::string, std::string> out;
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof(eh));
  auto shdr = [&](size_t i) {
    Elf64_Shdr sh;
    std::memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
    return sh;
  };
  const Elf64_Shdr names = shdr(eh.e_shstrndx);
  for (size_t i = 1; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = shdr(i);
    std::string name(reinterpret_cast<const char*>(elf.data() + names.sh_offset + sh.sh_name));
    out[name] = sh.sh_type == SHT_NOBITS ? std::string()
                                          : std::string(reinterpret_cast<const char*>(elf.data() + sh.sh_offset),
                                                        sh.sh_size);
  }
  return out;
}

class DatapathTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { testsupport::RequireRoot(); }
};

INSTANTIATE_TEST_SUITE_P(Objects, DatapathTest, ::testing::Values("userspace", "bpf_timer"),
                         [](const auto& info) { return info.param; });

TEST_P(DatapathTest, ObjectsLoadWithTheirMapsAndNames) {
  const std::string mode = GetParam();
  const auto bytes = mode == "bpf_timer" ? TimerObjectBytes() : LegacyObjectBytes();
  ASSERT_GT(bytes.size(), sizeof(Elf64_Ehdr));
  EXPECT_EQ(bytes[EI_DATA], ELFDATA2LSB);
  auto sections = Sections(bytes);
  for (const char* s : {"tc/corvalod_egress", "tc/corvalod_ingress", "tc/corvalod_local_ingress",
                        "tc/corvalod_bridge_ingress", ".maps", ".BTF", ".BTF.ext"}) {
    EXPECT_TRUE(sections.contains(s)) << s;
  }
  EXPECT_EQ(sections["license"], std::string("GPL\0", 4));
  EXPECT_EQ(!sections[".text"].empty(), mode == "bpf_timer");

  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    struct Want {
      bpf_map* map;
      const char* name;
      bpf_map_type type;
      uint32_t key, value, max, flags;
    };
    const uint32_t entry = mode == "bpf_timer" ? 64 : 56;
    const Want want[] = {
        {d->objects.SNATMappings, "SNAT_MAPPING_IPV4", BPF_MAP_TYPE_HASH, 16, entry, 415744, 0},
        {d->objects.EgressPolicies, "EGRESS_POLICY_MAP", BPF_MAP_TYPE_LPM_TRIE, 12, 4, 1024, BPF_F_NO_PREALLOC},
        {d->objects.DNATRules, "DNAT_RULES_MAP", BPF_MAP_TYPE_HASH, 4, 8, 1024, BPF_F_NO_PREALLOC},
        {d->objects.SNATConfig, "SNAT_CONFIG_MAP", BPF_MAP_TYPE_HASH, 4, 4, 32, 0},
        {d->objects.HostPorts, "POD_PORT_MAP", BPF_MAP_TYPE_HASH, 4, 1, 256, 0},
        {d->objects.LocalRedirect, "LOCAL_REDIRECT_MAP", BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0},
        {d->objects.Fragments, "NAT_FRAGMENT_MAP", BPF_MAP_TYPE_LRU_HASH, 12, 16, 65536, 0},
    };
    for (const auto& w : want) {
      bpf_map_info info{};
      uint32_t len = sizeof(info);
      ASSERT_EQ(bpf_obj_get_info_by_fd(MapFd(w.map), &info, &len), 0) << w.name;
      EXPECT_STREQ(bpf_map__name(w.map), w.name);
      EXPECT_EQ(info.type, static_cast<uint32_t>(w.type)) << w.name;
      EXPECT_EQ(info.key_size, w.key) << w.name;
      EXPECT_EQ(info.value_size, w.value) << w.name;
      EXPECT_EQ(info.max_entries, w.max) << w.name;
      EXPECT_EQ(info.map_flags, w.flags) << w.name;
      EXPECT_TRUE(std::filesystem::exists(d->pin_dir + "/" + w.name)) << w.name;
    }
    utsname u{};
    uname(&u);
    for (const auto* p : {d->objects.EgressProgram, d->objects.IngressProgram, d->objects.LocalProgram,
                          d->objects.BridgeProgram}) {
      bpf_prog_info info{};
      uint32_t len = sizeof(info);
      ASSERT_EQ(bpf_obj_get_info_by_fd(ProgramFd(p), &info, &len), 0);
      EXPECT_EQ(info.type, BPF_PROG_TYPE_SCHED_CLS);
      std::printf("%s %s on %s: %u instructions verified\n", mode.c_str(), bpf_program__name(p), u.release,
                  info.verified_insns);
    }

    // A second load of the same object reuses the pinned maps and what they hold.
    PutConfig(*d, SNAT_CONFIG_PORT_MIN, 61000);
    auto again = LoadDatapath(mode);
    ASSERT_TRUE(again);
    uint32_t key = SNAT_CONFIG_PORT_MIN, value = 0;
    ASSERT_EQ(bpf_map_lookup_elem(MapFd(again->objects.SNATConfig), &key, &value), 0);
    EXPECT_EQ(value, 61000u);
  });
}

TEST_P(DatapathTest, SourceNATOfATcpConnection) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    SeedSNAT(*d);
    const uint32_t before = BootSeconds();

    Parsed syn = RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kSYN));
    EXPECT_EQ(AddrText(syn.saddr), kExternal);
    EXPECT_EQ(AddrText(syn.daddr), kRemote);
    EXPECT_GE(syn.sport, 61000);
    EXPECT_EQ(syn.dport, 443);
    const uint16_t port = syn.sport;

    auto fwd_key = Tuple(kRemote, kSandbox, 443, 40000, kTCP, NAT_DIR_EGRESS);
    auto rev_key = Tuple(kExternal, kRemote, port, 443, kTCP, NAT_DIR_INGRESS);
    auto fwd = LookupMapping(*d, fwd_key);
    auto rev = LookupMapping(*d, rev_key);
    ASSERT_TRUE(fwd && rev);
    EXPECT_EQ(AddrText(fwd->to_addr), kExternal);
    EXPECT_EQ(fwd->to_port, port);
    EXPECT_EQ(fwd->type, NAT_TYPE_SNAT);
    EXPECT_EQ(fwd->status, CT_CREATE);
    EXPECT_EQ(AddrText(rev->to_addr), kSandbox);
    EXPECT_EQ(rev->to_port, 40000);
    EXPECT_EQ(rev->type, NAT_TYPE_SNAT);
    if (!d->timer()) {
      EXPECT_GE(fwd->last_access_time, before);
      EXPECT_LE(fwd->last_access_time, BootSeconds());
      EXPECT_EQ(rev->last_access_time, 0u);
    }

    // The SYN-ACK goes back to the sandbox's address and port.
    Parsed synack = RunOk(d->ingress, Tcp(kRemote, 443, kExternal, port, kSYN | kACK));
    EXPECT_EQ(AddrText(synack.daddr), kSandbox);
    EXPECT_EQ(synack.dport, 40000);
    EXPECT_EQ(AddrText(synack.saddr), kRemote);
    EXPECT_EQ(LookupMapping(*d, fwd_key)->status, CT_CREATE);

    // The legacy object tracks the status from both directions; the timer object keeps the one
    // it was created with.
    RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kACK));
    EXPECT_EQ(LookupMapping(*d, fwd_key)->status, d->timer() ? CT_CREATE : CT_ESTABLISH);
    RunOk(d->ingress, Tcp(kRemote, 443, kExternal, port, kFIN | kACK));
    EXPECT_EQ(LookupMapping(*d, fwd_key)->status, d->timer() ? CT_CREATE : CT_CLOSE);
    RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kACK));
    EXPECT_EQ(LookupMapping(*d, fwd_key)->status, d->timer() ? CT_CREATE : CT_CLOSE);
    RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kSYN));
    EXPECT_EQ(LookupMapping(*d, fwd_key)->status, CT_CREATE);
    EXPECT_EQ(CountMappings(*d), 2u);

    // Port keeping: a free port in the range stays; one the host holds is never taken.
    Parsed keep = RunOk(d->egress, Tcp(kSandbox, 62000, kRemote, 443, kSYN));
    EXPECT_EQ(keep.sport, 62000);
    PutHostPort(*d, 62001, kTCP);
    Parsed moved = RunOk(d->egress, Tcp(kSandbox, 62001, kRemote, 443, kSYN));
    EXPECT_NE(moved.sport, 62001);
    EXPECT_GE(moved.sport, 61000);
    // The same port to another remote endpoint is no conflict; to the same one it is.
    Parsed other = RunOk(d->egress, Tcp("10.0.0.6", 62000, "198.51.100.8", 443, kSYN));
    EXPECT_EQ(other.sport, 62000);
    Parsed clash = RunOk(d->egress, Tcp("10.0.0.6", 62000, kRemote, 443, kSYN));
    EXPECT_NE(clash.sport, 62000);

    // A reply whose entry is gone is no state: it passes as it came. Its port is in the range
    // and none of the connections above was given it (they take random ports).
    const auto given = [&](uint16_t p) {
      return p == syn.sport || p == moved.sport || p == other.sport || p == clash.sport;
    };
    uint16_t strayPort = 61999;
    while (given(strayPort)) --strayPort;
    auto stray = Build(Tcp(kRemote, 443, kExternal, strayPort, kACK));
    auto r = TestRun(d->ingress, stray);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, stray);
    // Traffic from outside the range is not translated.
    auto host = Build(Tcp("192.0.2.1", 40000, kRemote, 443, kSYN));
    r = TestRun(d->egress, host);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, host);
  });
}

TEST_P(DatapathTest, UdpChecksumsAndIcmpEcho) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    SeedSNAT(*d);

    // A zero UDP checksum stays zero; a real one is corrected.
    Packet zero = Udp(kSandbox, 5000, kRemote, 53);
    zero.udp_zero_checksum = true;
    Parsed z = RunOk(d->egress, zero);
    EXPECT_EQ(AddrText(z.saddr), kExternal);
    EXPECT_EQ(z.l4_checksum, 0);
    Parsed u = RunOk(d->egress, Udp(kSandbox, 5001, kRemote, 53));
    EXPECT_NE(u.l4_checksum, 0);
    Parsed back = RunOk(d->ingress, Udp(kRemote, 53, kExternal, u.sport));
    EXPECT_EQ(AddrText(back.daddr), kSandbox);
    EXPECT_EQ(back.dport, 5001);

    // Echo identifier 77 lies below the range and is replaced like a port.
    Packet ping;
    ping.protocol = kICMP;
    ping.saddr = kSandbox;
    ping.daddr = kRemote;
    ping.icmp_id = 77;
    ping.payload.assign(56, 0x42);
    Parsed req = RunOk(d->egress, ping);
    EXPECT_EQ(AddrText(req.saddr), kExternal);
    EXPECT_GE(req.sport, 61000);
    auto fwd = LookupMapping(*d, Tuple(kRemote, kSandbox, 0, 77, kICMP, NAT_DIR_EGRESS));
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->to_port, req.sport);

    Packet pong = ping;
    pong.icmp_type = 0;
    pong.saddr = kRemote;
    pong.daddr = kExternal;
    pong.icmp_id = req.sport;
    Parsed rep = RunOk(d->ingress, pong);
    EXPECT_EQ(AddrText(rep.daddr), kSandbox);
    EXPECT_EQ(rep.sport, 77);  // the identifier

    // An echo reply leaving the sandbox for no forwarded connection passes untouched.
    Packet answer = ping;
    answer.icmp_type = 0;
    auto frame = Build(answer);
    auto r = TestRun(d->egress, frame);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, frame);
  });
}

TEST_P(DatapathTest, DestinationNATLocalRedirectAndRemovedRule) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    SeedSNAT(*d);
    PutRule(*d, kTCP, 8080, kSandbox, 80);

    // Any destination address with the host port is forwarded.
    for (const char* host : {kExternal, "198.18.0.1"}) {
      Parsed in = RunOk(d->ingress, Tcp("192.0.2.9", 5555, host, 8080, kSYN));
      EXPECT_EQ(AddrText(in.daddr), kSandbox);
      EXPECT_EQ(in.dport, 80);
      EXPECT_EQ(AddrText(in.saddr), "192.0.2.9");
      auto fwd = LookupMapping(*d, Tuple(host, "192.0.2.9", 8080, 5555, kTCP, NAT_DIR_INGRESS));
      auto rev = LookupMapping(*d, Tuple("192.0.2.9", kSandbox, 5555, 80, kTCP, NAT_DIR_EGRESS));
      ASSERT_TRUE(fwd && rev);
      EXPECT_EQ(fwd->type, NAT_TYPE_DNAT);
      EXPECT_EQ(fwd->status, CT_UNUSE);
      EXPECT_EQ(AddrText(fwd->to_addr), kSandbox);
      EXPECT_EQ(rev->type, NAT_TYPE_DNAT);
      EXPECT_EQ(AddrText(rev->to_addr), host);
      EXPECT_EQ(rev->to_port, 8080);

      // The reply leaves with the address the client sent to, and port 8080; on the bridge too.
      for (int fd : {d->egress, d->bridge}) {
        Parsed out = RunOk(fd, Tcp(kSandbox, 80, "192.0.2.9", 5555, kSYN | kACK));
        EXPECT_EQ(AddrText(out.saddr), host);
        EXPECT_EQ(out.sport, 8080);
        EXPECT_EQ(AddrText(out.daddr), "192.0.2.9");
      }
      // Gone again, so the second address starts a fresh pair.
      const auto f = Tuple(host, "192.0.2.9", 8080, 5555, kTCP, NAT_DIR_INGRESS);
      const auto b = Tuple("192.0.2.9", kSandbox, 5555, 80, kTCP, NAT_DIR_EGRESS);
      ASSERT_EQ(bpf_map_delete_elem(MapFd(d->objects.SNATMappings), &f), 0);
      ASSERT_EQ(bpf_map_delete_elem(MapFd(d->objects.SNATMappings), &b), 0);
    }

    // Removing the rule keeps an active connection; a new one is left alone.
    RunOk(d->ingress, Tcp("192.0.2.9", 6000, kExternal, 8080, kSYN));
    DelRule(*d, kTCP, 8080);
    Parsed kept = RunOk(d->ingress, Tcp("192.0.2.9", 6000, kExternal, 8080, kACK));
    EXPECT_EQ(AddrText(kept.daddr), kSandbox);
    EXPECT_EQ(kept.dport, 80);
    auto fresh = Build(Tcp("192.0.2.9", 6001, kExternal, 8080, kSYN));
    auto r = TestRun(d->ingress, fresh);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, fresh);

    // "lo": a translated packet is redirected to LOCAL_REDIRECT_MAP[0], dropped without it; an
    // untouched one passes.
    PutRule(*d, kTCP, 8080, kSandbox, 80);
    EXPECT_EQ(TestRun(d->local, Build(Tcp(kExternal, 7000, kExternal, 8080, kSYN))).retval, kTcActShot);
    PutRedirect(*d, 1);
    auto redirected = TestRun(d->local, Build(Tcp(kExternal, 7001, kExternal, 8080, kSYN)));
    EXPECT_EQ(redirected.retval, kTcActRedirect);
    Parsed local = Parse(redirected.out);
    EXPECT_EQ(AddrText(local.daddr), kSandbox);
    EXPECT_EQ(local.dport, 80);
    EXPECT_TRUE(local.ip_checksum_ok && local.l4_checksum_ok);
    auto other = Build(Tcp(kExternal, 7002, kExternal, 9090, kSYN));
    r = TestRun(d->local, other);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, other);
  });
}

TEST_P(DatapathTest, FragmentsFollowTheirFirstFragment) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    SeedSNAT(*d);

    Packet dgram = Udp(kSandbox, 5353, kRemote, 9999, 3000);
    dgram.ip_id = 0x4242;
    const auto seg = Segment(dgram);
    const size_t cut = 1480;
    const std::vector<uint8_t> head(seg.begin(), seg.begin() + cut), tail(seg.begin() + cut, seg.end());

    // A later fragment ahead of any first fragment is dropped on egress, passed on ingress.
    auto early = Fragment(dgram, tail, cut, false);
    EXPECT_EQ(TestRun(d->egress, early).retval, kTcActShot);
    auto r = TestRun(d->ingress, early);
    EXPECT_EQ(r.retval, kTcActOk);
    EXPECT_EQ(r.out, early);

    auto first = TestRun(d->egress, Fragment(dgram, head, 0, true));
    ASSERT_EQ(first.retval, kTcActOk);
    nat_fragment_key key{Addr(kSandbox), Addr(kRemote), Be16(0x4242), kUDP, NAT_FRAGMENT_SNAT_EGRESS};
    nat_fragment_entry rec{};
    ASSERT_EQ(bpf_map_lookup_elem(MapFd(d->objects.Fragments), &key, &rec), 0);
    EXPECT_EQ(AddrText(rec.to_saddr), kExternal);
    EXPECT_EQ(AddrText(rec.to_daddr), kRemote);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t now_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + now.tv_nsec;
    EXPECT_GT(rec.expires_at, now_ns + 29'000'000'000ull);
    EXPECT_LE(rec.expires_at, now_ns + 30'000'000'000ull);

    auto second = TestRun(d->egress, early);  // the same later fragment, now after its first
    ASSERT_EQ(second.retval, kTcActOk);
    Parsed p1 = Parse(first.out), p2 = Parse(second.out);
    EXPECT_TRUE(p1.ip_checksum_ok && p2.ip_checksum_ok);
    EXPECT_EQ(AddrText(p2.saddr), kExternal);
    // The datagram the remote reassembles carries a valid checksum with the new addresses.
    std::vector<uint8_t> whole(first.out.begin() + 34, first.out.end());
    whole.insert(whole.end(), second.out.begin() + 34, second.out.end());
    EXPECT_TRUE(TransportChecksumOk(p1.saddr, p1.daddr, kUDP, whole));

    // An expired record counts as missing and goes.
    rec.expires_at = 1;
    ASSERT_EQ(bpf_map_update_elem(MapFd(d->objects.Fragments), &key, &rec, BPF_ANY), 0);
    EXPECT_EQ(TestRun(d->egress, early).retval, kTcActShot);
    EXPECT_NE(bpf_map_lookup_elem(MapFd(d->objects.Fragments), &key, &rec), 0);
  });
}

TEST_P(DatapathTest, PortChoiceExhaustionAndRangeFallback) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    PutPolicy(*d, 22, "10.0.0.0", kExternal);

    // One port in the range, held by the host: all 512 candidates fail, nothing is left.
    PutConfig(*d, SNAT_CONFIG_PORT_MIN, 61000);
    PutConfig(*d, SNAT_CONFIG_PORT_MAX, 61001);
    PutHostPort(*d, 61000, kUDP);
    EXPECT_EQ(TestRun(d->egress, Build(Udp(kSandbox, 40000, kRemote, 53))).retval, kTcActShot);
    EXPECT_EQ(CountMappings(*d), 0u);

    // An unusable range falls back to 30001..65535, where port 40000 is free and kept.
    const std::pair<uint32_t, uint32_t> unusable[] = {{65000, 65000}, {62000, 61000}, {61000, 70000}, {0, 65536}};
    uint16_t sport = 40000;
    for (auto [lo, hi] : unusable) {
      PutConfig(*d, SNAT_CONFIG_PORT_MIN, lo);
      PutConfig(*d, SNAT_CONFIG_PORT_MAX, hi);
      Parsed out = RunOk(d->egress, Udp(kSandbox, sport, kRemote, 53));
      EXPECT_EQ(out.sport, sport) << lo << ".." << hi;
      ++sport;
    }
    // Without the keys the same range applies.
    DelConfig(*d, SNAT_CONFIG_PORT_MIN);
    DelConfig(*d, SNAT_CONFIG_PORT_MAX);
    EXPECT_EQ(RunOk(d->egress, Udp(kSandbox, 30001, kRemote, 53)).sport, 30001);
    EXPECT_GE(RunOk(d->egress, Udp(kSandbox, 30000, kRemote, 53)).sport, 30001);
  });
}

// What is not sandbox traffic passes; what source NAT cannot translate does not. (The kernel's test
// run refuses IPv4 frames shorter than 34 bytes, so the live test sends those.)
TEST_P(DatapathTest, ShortFramesAndOtherTraffic) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    auto d = LoadDatapath(mode);
    ASSERT_TRUE(d);
    SeedSNAT(*d);
    PutRedirect(*d, 1);

    Packet arp;
    arp.ethertype = 0x0806;
    Packet ipv6;
    ipv6.ethertype = 0x86dd;
    Packet vlan;
    vlan.ethertype = 0x8100;
    Packet ihl4;
    ihl4.ihl = 4;
    Packet version6;
    version6.version = 6;
    Packet host_gre;
    host_gre.protocol = 47;
    host_gre.saddr = kExternal;
    Packet remote_gre = host_gre;
    remote_gre.saddr = kRemote;
    remote_gre.daddr = kExternal;
    Packet sandbox_gre = host_gre;
    sandbox_gre.saddr = kSandbox;
    Packet host_unreach;
    host_unreach.protocol = kICMP;
    host_unreach.icmp_type = 3;
    host_unreach.icmp_code = 4;
    host_unreach.saddr = kExternal;
    Packet remote_unreach = host_unreach;
    remote_unreach.saddr = kRemote;
    remote_unreach.daddr = kExternal;
    Packet sandbox_unreach = host_unreach;
    sandbox_unreach.saddr = kSandbox;

    struct Case {
      const char* name;
      std::vector<uint8_t> frame;
      int egress, ingress, local, bridge;  // expected verdicts
    };
    const int ok = kTcActOk, shot = kTcActShot;
    const Case cases[] = {
        {"arp", Build(arp), ok, ok, ok, ok},
        {"ipv6", Build(ipv6), ok, ok, ok, ok},
        {"vlan", Build(vlan), ok, ok, ok, ok},
        {"ihl 4", Build(ihl4), ok, ok, ok, ok},
        {"version 6", Build(version6), ok, ok, ok, ok},
        {"host gre", Build(host_gre), ok, ok, ok, ok},
        {"remote gre", Build(remote_gre), ok, ok, ok, ok},
        {"sandbox gre", Build(sandbox_gre), shot, ok, ok, ok},
        {"host icmp error", Build(host_unreach), ok, ok, ok, ok},
        {"remote icmp error", Build(remote_unreach), ok, ok, ok, ok},
        {"sandbox icmp error", Build(sandbox_unreach), shot, ok, ok, ok},
    };
    for (const auto& c : cases) {
      const std::pair<int, int> runs[] = {{d->egress, c.egress}, {d->ingress, c.ingress},
                                          {d->local, c.local}, {d->bridge, c.bridge}};
      const char* names[] = {"egress", "ingress", "local", "bridge"};
      for (size_t i = 0; i < 4; ++i) {
        auto r = TestRun(runs[i].first, c.frame);
        EXPECT_EQ(r.retval, runs[i].second) << c.name << " on " << names[i];
        if (r.retval == kTcActOk) {
          EXPECT_EQ(r.out, c.frame) << c.name << " on " << names[i];
        }
      }
    }
    EXPECT_EQ(CountMappings(*d), 0u);
  });
}

// Polls until the pair of `key` is gone; false after `limit`.
bool WaitGone(const Datapath& d, const ipv4_ct_tuple& key, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!LookupMapping(d, key)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DatapathTimerTest, TimersExpirePairsByThePacketsTimeout) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto d = LoadDatapath("bpf_timer");
    ASSERT_TRUE(d);
    SeedSNAT(*d);
    const auto start = std::chrono::steady_clock::now();

    // An override of 0 counts as unset: the pair gets the 60 s default, not a zero timeout.
    PutConfig(*d, SNAT_CONFIG_TIMEOUT, 0);
    RunOk(d->egress, Udp(kSandbox, 5000, kRemote, 53));
    const auto unset = Tuple(kRemote, kSandbox, 53, 5000, kUDP, NAT_DIR_EGRESS);

    PutConfig(*d, SNAT_CONFIG_TIMEOUT, 1);
    RunOk(d->egress, Udp(kSandbox, 5001, kRemote, 53));
    const auto udp = Tuple(kRemote, kSandbox, 53, 5001, kUDP, NAT_DIR_EGRESS);
    Parsed syn = RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kSYN));
    const auto tcp = Tuple(kRemote, kSandbox, 443, 40000, kTCP, NAT_DIR_EGRESS);
    RunOk(d->ingress, Tcp(kRemote, 443, kExternal, syn.sport, kFIN | kACK));  // 10 s
    // DNAT: the timer sits on the reverse entry; both go.
    PutRule(*d, kUDP, 5353, kSandbox, 53);
    RunOk(d->ingress, Udp("192.0.2.9", 7777, kExternal, 5353));
    const auto dnat_fwd = Tuple(kExternal, "192.0.2.9", 5353, 7777, kUDP, NAT_DIR_INGRESS);

    ASSERT_TRUE(WaitGone(*d, udp, std::chrono::seconds(30)));
    EXPECT_FALSE(LookupMapping(*d, Tuple(kExternal, kRemote, 5001, 53, kUDP, NAT_DIR_INGRESS)));
    ASSERT_TRUE(WaitGone(*d, dnat_fwd, std::chrono::seconds(30)));
    EXPECT_FALSE(LookupMapping(*d, Tuple("192.0.2.9", kSandbox, 7777, 53, kUDP, NAT_DIR_EGRESS)));
    // Well inside the 10 s of the FIN and the 60 s of the unset override.
    std::this_thread::sleep_until(start + std::chrono::seconds(2));
    EXPECT_TRUE(LookupMapping(*d, tcp));
    EXPECT_TRUE(LookupMapping(*d, unset));

    // A packet without flags after the FIN re-arms for the established timeout, here 1 s.
    RunOk(d->egress, Tcp(kSandbox, 40000, kRemote, 443, kACK));
    EXPECT_TRUE(WaitGone(*d, tcp, std::chrono::seconds(30)));
    EXPECT_TRUE(LookupMapping(*d, unset));
    EXPECT_EQ(CountMappings(*d), 2u);
  });
}

// The kernel allocates a timer per new pair and may refuse some in a burst: every connection of a
// burst larger than that is translated all the same, and every pair still goes, by its timer or,
// when it has none, by the daemon's sweep once its expiry second has passed.
TEST(DatapathTimerTest, ABurstOfNewConnectionsIsTranslatedAndExpires) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto d = LoadDatapath("bpf_timer");
    ASSERT_TRUE(d);
    SeedSNAT(*d);
    PutConfig(*d, SNAT_CONFIG_TIMEOUT, 1);
    const int fd = MapFd(d->objects.SNATMappings);
    constexpr int kFlows = 3000;
    // Each flow's source port lies in the range and is kept; a second packet refreshes its pair.
    auto burst = [&](const char* what) {
      int translated = 0;
      for (int i = 0; i < kFlows; ++i) {
        const uint16_t port = static_cast<uint16_t>(61000 + i);
        auto r = TestRun(d->egress, Build(Udp(kSandbox, port, kRemote, 53)));
        if (r.retval == kTcActOk && Parse(r.out).saddr == Addr(kExternal) && Parse(r.out).sport == port) {
          ++translated;
        }
      }
      EXPECT_EQ(translated, kFlows) << what;
    };
    burst("first packets");
    EXPECT_EQ(CountMappings(*d), 2u * kFlows);
    burst("second packets");
    EXPECT_EQ(CountMappings(*d), 2u * kFlows);

    // The replies find their pairs too.
    int replies = 0;
    for (int i = 0; i < kFlows; ++i) {
      const uint16_t port = static_cast<uint16_t>(61000 + i);
      auto r = TestRun(d->ingress, Build(Udp(kRemote, 53, kExternal, port)));
      if (r.retval == kTcActOk && Parse(r.out).daddr == Addr(kSandbox) && Parse(r.out).dport == port) ++replies;
    }
    EXPECT_EQ(replies, kFlows);

    // A pair without a timer carries an expiry second at most the 1 s timeout ahead; the sweep
    // leaves it before then and removes it after.
    std::vector<std::pair<ipv4_ct_tuple, uint64_t>> unarmed;
    for (int i = 0; i < kFlows; ++i) {
      const auto key = Tuple(kRemote, kSandbox, 53, static_cast<uint16_t>(61000 + i), kUDP, NAT_DIR_EGRESS);
      ipv4_nat_entry_timer v{};
      if (bpf_map_lookup_elem(fd, &key, &v) == 0 && v.common.pad1 != 0) {
        unarmed.emplace_back(key, v.common.pad1);
        EXPECT_LE(v.common.pad1, BootSeconds() + 1u);
      }
    }
    std::printf("%zu of %d pairs had no timer after two packets each\n", unarmed.size(), kFlows);
    auto both_present = [&](const ipv4_ct_tuple& key) {
      auto m = LookupMapping(*d, key);
      return m && LookupMapping(*d, Tuple(kExternal, kRemote, m->to_port, 53, kUDP, NAT_DIR_INGRESS));
    };
    if (!unarmed.empty()) {
      uint64_t first = UINT64_MAX, last = 0;
      for (const auto& [key, expiry] : unarmed) {
        first = std::min(first, expiry);
        last = std::max(last, expiry);
      }
      ASSERT_FALSE(collectUnarmed(fd, static_cast<uint32_t>(first - 1)));
      for (const auto& [key, expiry] : unarmed) EXPECT_TRUE(both_present(key));
      ASSERT_FALSE(collectUnarmed(fd, static_cast<uint32_t>(last)));
      for (const auto& [key, expiry] : unarmed) {
        EXPECT_FALSE(LookupMapping(*d, key));
        EXPECT_FALSE(LookupMapping(*d, Tuple(kExternal, kRemote, ntohs(key.sport), 53, kUDP, NAT_DIR_INGRESS)));
      }
    }

    // The timed pairs go by their 1 s timers.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (CountMappings(*d) != 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(CountMappings(*d), 0u);
  });
}

}  // namespace
}  // namespace corvalod::networkmanager::bpfnat::testing
