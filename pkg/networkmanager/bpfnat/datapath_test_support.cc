/*
 * Builds raw Ethernet/IPv4 frames in memory, runs them through loaded BPF NAT programs and decodes
 * what comes out, so tests can check rewritten addresses, ports and checksums. A Packet becomes a
 * layer 4 segment, then a full frame; the test run returns the output bytes, which are parsed back
 * into fields. LoadDatapath has to come first, because the map helpers and the program descriptors
 * used for runs come from the Datapath it returns. IPv4 addresses stay in network order
 * throughout, while ports are passed in host order and converted where they are stored.
 */
#include "pkg/networkmanager/bpfnat/datapath_test_support.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace corvalod::networkmanager::bpfnat::testing {

// A string that does not parse records a test failure but does not stop the caller, which carries
// on with the returned value.
uint32_t Addr(const std::string& dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
  return a.s_addr;
}

std::string AddrText(uint32_t network_order) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{network_order};
  inet_ntop(AF_INET, &a, buf, sizeof(buf));
  return buf;
}

uint16_t Be16(uint16_t host) { return htons(host); }

namespace {

// Writes the high byte first whatever the machine's byte order, so callers pass host-order values.
// PutAddr differs: its argument is already in network order and is copied unchanged.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t host) {
  b[at] = static_cast<uint8_t>(host >> 8);
  b[at + 1] = static_cast<uint8_t>(host);
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
void PutAddr(std::vector<uint8_t>& b, size_t at, uint32_t network_order) {
  std::memcpy(&b[at], &network_order, 4);
}

// Adds big-endian 16-bit words without folding, so a pseudo-header sum can be passed in as the
// start value. An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300
// = 0x0402.
uint32_t Sum(const uint8_t* data, size_t len, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
  if (len % 2) sum += static_cast<uint32_t>(data[len - 1] << 8);
  return sum;
}
// Adding the carry can itself carry, hence the loop: 0x2fffe becomes 0x10000, then 0x0001, and the
// complement returned is 0xfffe. Summing data that already holds its correct checksum folds to
// 0xffff, so the result is 0, which is what the verifiers test for.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
// The 12 bytes are an even count, so the segment's words stay aligned when its sum continues from
// this one. Here len is the layer 4 length, header included.
uint32_t PseudoSum(uint32_t saddr, uint32_t daddr, uint8_t protocol, size_t len) {
  uint8_t ph[12];
  std::memcpy(ph, &saddr, 4);
  std::memcpy(ph + 4, &daddr, 4);
  ph[8] = 0;
  ph[9] = protocol;
  ph[10] = static_cast<uint8_t>(len >> 8);
  ph[11] = static_cast<uint8_t>(len);
  return Sum(ph, sizeof(ph));
}

// The frag argument is the raw flags-and-offset field, and it overrides p.frag. With ihl above 5
// the extra header bytes stay zero, which IPv4 reads as end of options.
std::vector<uint8_t> Frame(const Packet& p, const std::vector<uint8_t>& l4, uint16_t frag) {
  const size_t ip_len = p.ihl * 4u;
  std::vector<uint8_t> f(14 + ip_len + l4.size(), 0);
  for (int i = 0; i < 6; ++i) {
    f[i] = static_cast<uint8_t>(0x02 + i);
    f[6 + i] = static_cast<uint8_t>(0x12 + i);
  }
  Put16(f, 12, p.ethertype);
  f[14] = static_cast<uint8_t>(p.version << 4 | (p.ihl & 0xf));
  Put16(f, 16, static_cast<uint16_t>(ip_len + l4.size()));
  Put16(f, 18, p.ip_id);
  Put16(f, 20, frag);
  f[22] = 64;
  f[23] = p.protocol;
  PutAddr(f, 26, Addr(p.saddr));
  PutAddr(f, 30, Addr(p.daddr));
  // Must follow every other header write, while the checksum field at 24 is still zero; a header
  // field changed later would invalidate it.
  Put16(f, 24, Fold(Sum(&f[14], ip_len)));
  std::copy(l4.begin(), l4.end(), f.begin() + 14 + ip_len);
  return f;
}

}  // namespace

// Returns the segment without its IP header, so a test can cut it into slices for Fragment. In
// each protocol branch the checksum is computed last, over a zeroed checksum field and the
// finished payload.
std::vector<uint8_t> Segment(const Packet& p) {
  std::vector<uint8_t> l4;
  const uint32_t s = Addr(p.saddr), d = Addr(p.daddr);
  if (p.protocol == kTCP) {
    l4.assign(20 + p.payload.size(), 0);
    Put16(l4, 0, p.sport);
    Put16(l4, 2, p.dport);
    Put16(l4, 4, 0x1234);
    // The header length sits in the upper four bits, in 32-bit words: 5 means 20 bytes, no
    // options.
    l4[12] = 5 << 4;
    l4[13] = p.tcp_flags;
    Put16(l4, 14, 64240);
    std::copy(p.payload.begin(), p.payload.end(), l4.begin() + 20);
    Put16(l4, 16, Fold(Sum(l4.data(), l4.size(), PseudoSum(s, d, kTCP, l4.size()))));
  } else if (p.protocol == kUDP) {
    l4.assign(8 + p.payload.size(), 0);
    Put16(l4, 0, p.sport);
    Put16(l4, 2, p.dport);
    Put16(l4, 4, static_cast<uint16_t>(l4.size()));
    std::copy(p.payload.begin(), p.payload.end(), l4.begin() + 8);
    if (!p.udp_zero_checksum) {
      uint16_t c = Fold(Sum(l4.data(), l4.size(), PseudoSum(s, d, kUDP, l4.size())));
      // In UDP over IPv4 a zero field means no checksum was sent, so a computed 0 goes out as
      // 0xffff, its equal in one's complement.
      Put16(l4, 6, c == 0 ? 0xffff : c);
    }
  } else if (p.protocol == kICMP) {
    l4.assign(8 + p.payload.size(), 0);
    l4[0] = p.icmp_type;
    l4[1] = p.icmp_code;
    Put16(l4, 4, p.icmp_id);
    Put16(l4, 6, 1);
    std::copy(p.payload.begin(), p.payload.end(), l4.begin() + 8);
    // ICMP checksums cover no pseudo-header, so address rewriting alone leaves them valid.
    Put16(l4, 2, Fold(Sum(l4.data(), l4.size())));
  } else {
    l4 = p.payload;
    // Parse needs at least 8 bytes after the IP header before it reads layer 4 fields.
    if (l4.size() < 8) l4.resize(8, 0);
  }
  return l4;
}

std::vector<uint8_t> Build(const Packet& p) { return Frame(p, Segment(p), p.frag); }

// Takes the offset in bytes, which must be a multiple of 8 because the header stores units of 8.
// Offset 1480 with more set gives 185 | 0x2000 = 0x20b9. The IP length and header checksum cover
// this fragment alone, while any transport checksum inside bytes is left as it was.
std::vector<uint8_t> Fragment(const Packet& p, const std::vector<uint8_t>& bytes, size_t offset, bool more) {
  return Frame(p, bytes, static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8)));
}

bool TransportChecksumOk(uint32_t saddr, uint32_t daddr, uint8_t protocol, const std::vector<uint8_t>& seg) {
  if (protocol == kICMP) return Fold(Sum(seg.data(), seg.size())) == 0;
  if (protocol == kUDP && seg.size() >= 8 && Get16(seg, 6) == 0) return true;
  return Fold(Sum(seg.data(), seg.size(), PseudoSum(saddr, daddr, protocol, seg.size()))) == 0;
}

// Frames too short for the Ethernet and minimal IPv4 headers return a default Parsed; those with
// under 8 bytes of layer 4 return only the IP fields. For ICMP the identifier is reported in sport
// and dport is not set.
Parsed Parse(const std::vector<uint8_t>& f) {
  Parsed out;
  if (f.size() < 34) return out;
  const size_t ip_len = (f[14] & 0xf) * 4u;
  std::memcpy(&out.saddr, &f[26], 4);
  std::memcpy(&out.daddr, &f[30], 4);
  out.protocol = f[23];
  out.ip_checksum_ok = Fold(Sum(&f[14], ip_len)) == 0;
  const size_t l4 = 14 + ip_len;
  // The mask keeps the more-fragments bit and the offset but drops don't-fragment, so 0x4000
  // counts as a whole packet. A fragment lacks the full segment, so its transport checksum is not
  // verified and l4_checksum_ok keeps its default.
  const bool fragment = (Get16(f, 20) & 0x3fff) != 0;
  if (l4 + 8 > f.size()) return out;
  if (out.protocol == kICMP) {
    out.sport = Get16(f, l4 + 4);
    out.l4_checksum = Get16(f, l4 + 2);
  } else {
    out.sport = Get16(f, l4);
    out.dport = Get16(f, l4 + 2);
    out.l4_checksum = Get16(f, l4 + (out.protocol == kTCP ? 16 : 6));
  }
  if (!fragment) {
    std::vector<uint8_t> seg(f.begin() + static_cast<long>(l4), f.end());
    out.l4_checksum_ok = TransportChecksumOk(out.saddr, out.daddr, out.protocol, seg);
  }
  return out;
}

RunResult TestRun(int prog_fd, const std::vector<uint8_t>& frame) {
  RunResult r;
  // The spare 256 bytes leave room for a program that grows the packet.
  r.out.assign(frame.size() + 256, 0);
  LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
              .data_out = r.out.data(), .data_size_in = static_cast<uint32_t>(frame.size()),
              .data_size_out = static_cast<uint32_t>(r.out.size()), .repeat = 1);
  int rc = bpf_prog_test_run_opts(prog_fd, &opts);
  EXPECT_EQ(rc, 0) << "test run: " << strerror(-rc);
  r.retval = static_cast<int>(opts.retval);
  // The kernel has replaced data_size_out with the real output length, so this trims the unused
  // tail.
  r.out.resize(opts.data_size_out);
  return r;
}

// Each mode gets its own pin directory, which keeps their pins apart. Creating a directory that
// already exists is not an error.
std::optional<Datapath> LoadDatapath(const std::string& mode) {
  Datapath d;
  d.mode = mode;
  d.pin_dir = "/sys/fs/bpf/corvalod/bpfnat/" + mode;
  std::error_code ec;
  std::filesystem::create_directories(d.pin_dir, ec);
  EXPECT_FALSE(ec) << ec.message();
  auto spec = loadEmbeddedSpec(mode);
  // The streamed error() is evaluated only when the expectation fails. EXPECT does not return, so
  // the explicit check below is still needed.
  EXPECT_TRUE(spec.has_value()) << spec.error().Message();
  if (!spec) return std::nullopt;
  auto objects = LoadObjects(std::move(*spec), d.pin_dir);
  EXPECT_TRUE(objects.has_value()) << objects.error().Message();
  if (!objects) return std::nullopt;
  d.objects = std::move(*objects);
  d.egress = ProgramFd(d.objects.EgressProgram);
  d.ingress = ProgramFd(d.objects.IngressProgram);
  d.local = ProgramFd(d.objects.LocalProgram);
  d.bridge = ProgramFd(d.objects.BridgeProgram);
  return d;
}

namespace {
// BPF_ANY inserts or overwrites, so repeating a Put helper with the same key replaces the earlier
// value.
void Update(const bpf_map* map, const void* key, const void* value) {
  int rc = bpf_map_update_elem(MapFd(map), key, value, BPF_ANY);
  EXPECT_EQ(rc, 0) << "update " << bpf_map__name(map) << ": " << strerror(-rc);
}
}  // namespace

void PutPolicy(const Datapath& d, int prefixlen, const std::string& net, const std::string& egress_ip) {
  egress_gw_policy_key key{static_cast<uint32_t>(prefixlen), Addr(net), 0};
  egress_gw_policy_entry value{Addr(egress_ip)};
  Update(d.objects.EgressPolicies, &key, &value);
}

void PutConfig(const Datapath& d, uint32_t key, uint32_t value) { Update(d.objects.SNATConfig, &key, &value); }

// The result is ignored, so deleting an absent key is harmless; DelRule, by contrast, expects its
// rule to exist.
void DelConfig(const Datapath& d, uint32_t key) { bpf_map_delete_elem(MapFd(d.objects.SNATConfig), &key); }

void PutHostPort(const Datapath& d, uint16_t port, uint8_t protocol) {
  // The port stays in host order in the upper half: port 443 with protocol 6 gives 0x01bb0006. The
  // DNAT rule keys use network order instead.
  uint32_t key = static_cast<uint32_t>(port) << 16 | protocol;
  uint8_t one = 1;
  Update(d.objects.HostPorts, &key, &one);
}

// DelRule must build an identical key, including the trailing zero, or its delete finds nothing.
void PutRule(const Datapath& d, uint8_t protocol, uint16_t host_port, const std::string& target, uint16_t port) {
  dnat_rules_key key{Be16(host_port), protocol, 0};
  dnat_rules_entry value{Addr(target), Be16(port), 0};
  Update(d.objects.DNATRules, &key, &value);
}

void DelRule(const Datapath& d, uint8_t protocol, uint16_t host_port) {
  dnat_rules_key key{Be16(host_port), protocol, 0};
  EXPECT_EQ(bpf_map_delete_elem(MapFd(d.objects.DNATRules), &key), 0);
}

void PutRedirect(const Datapath& d, uint32_t ifindex) {
  uint32_t key = 0;
  Update(d.objects.LocalRedirect, &key, &ifindex);
}

// The destination comes before the source in both argument pairs, so swapped arguments compile
// silently.
ipv4_ct_tuple Tuple(const std::string& daddr, const std::string& saddr, uint16_t dport, uint16_t sport,
                    uint8_t protocol, uint8_t flags) {
  ipv4_ct_tuple t{};
  t.daddr = Addr(daddr);
  t.saddr = Addr(saddr);
  t.dport = Be16(dport);
  t.sport = Be16(sport);
  t.nexthdr = protocol;
  t.flags = flags;
  return t;
}

std::optional<Mapping> LookupMapping(const Datapath& d, const ipv4_ct_tuple& key) {
  Mapping m;
  const int fd = MapFd(d.objects.SNATMappings);
  // The lookup copies a whole map value into v, so the struct must match the layout of the loaded
  // mode. Timer entries supply no last access time, and 0 is reported in its place.
  if (d.timer()) {
    ipv4_nat_entry_timer v{};
    if (bpf_map_lookup_elem(fd, &key, &v) != 0) return std::nullopt;
    m = {v.to_saddr, ntohs(v.to_sport), 0, v.status, v.type};
  } else {
    ipv4_nat_entry_legacy v{};
    if (bpf_map_lookup_elem(fd, &key, &v) != 0) return std::nullopt;
    m = {v.to_saddr, ntohs(v.to_sport), v.last_access_time, v.status, v.type};
  }
  return m;
}

// A null previous key asks for the first entry, and the walk ends when no next key is found. The
// count is exact only if the map does not change meanwhile.
size_t CountMappings(const Datapath& d) {
  const int fd = MapFd(d.objects.SNATMappings);
  ipv4_ct_tuple key{}, next{};
  size_t n = 0;
  const void* prev = nullptr;
  while (bpf_map_get_next_key(fd, prev, &next) == 0) {
    ++n;
    key = next;
    prev = &key;
  }
  return n;
}

// CLOCK_BOOTTIME also counts time spent suspended, unlike CLOCK_MONOTONIC; fractions of a second
// are dropped.
uint32_t BootSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint32_t>(ts.tv_sec);
}

}  // namespace corvalod::networkmanager::bpfnat::testing
