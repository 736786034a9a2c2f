// Helpers for the datapath tests: frames built and parsed byte by byte, checksums summed in full,
// BPF_PROG_TEST_RUN, and the maps read and written through their descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/networkmanager/bpfnat/objects.h"

namespace corvalod::networkmanager::bpfnat::testing {

inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;
inline constexpr uint8_t kICMP = 1;
inline constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04, kACK = 0x10;
inline constexpr int kTcActOk = 0, kTcActShot = 2, kTcActRedirect = 7;

uint32_t Addr(const std::string& dotted);  // network order
std::string AddrText(uint32_t network_order);
uint16_t Be16(uint16_t host);

struct Packet {
  uint16_t ethertype = 0x0800;
  uint8_t version = 4;
  uint8_t ihl = 5;
  uint8_t protocol = kTCP;
  std::string saddr = "10.0.0.5";
  std::string daddr = "198.51.100.7";
  uint16_t ip_id = 1;
  uint16_t frag = 0;  // host order: flags (0x2000 more fragments) and offset in 8-byte units
  uint16_t sport = 40000, dport = 443;  // TCP and UDP
  uint8_t tcp_flags = kSYN;
  uint8_t icmp_type = 8, icmp_code = 0;
  uint16_t icmp_id = 77;
  bool udp_zero_checksum = false;
  std::vector<uint8_t> payload;
};

// The frame of `p` with correct checksums.
std::vector<uint8_t> Build(const Packet& p);
// The transport segment (header and payload) of `p`, checksummed, without IP header: the bytes
// that the fragments of a datagram carry between them.
std::vector<uint8_t> Segment(const Packet& p);
// One IPv4 fragment of a datagram: `bytes` are the segment's bytes from `offset` (a multiple of 8).
std::vector<uint8_t> Fragment(const Packet& p, const std::vector<uint8_t>& bytes, size_t offset,
                              bool more);

struct Parsed {
  uint32_t saddr = 0, daddr = 0;  // network order
  uint16_t sport = 0, dport = 0;  // host order; the ICMP identifier in `sport` for ICMP
  uint8_t protocol = 0;
  bool ip_checksum_ok = false;
  bool l4_checksum_ok = false;    // unfragmented packets only
  uint16_t l4_checksum = 0;
};
Parsed Parse(const std::vector<uint8_t>& frame);
// The ones' complement checksum of a UDP or TCP segment with its pseudo header is valid.
bool TransportChecksumOk(uint32_t saddr, uint32_t daddr, uint8_t protocol, const std::vector<uint8_t>& seg);

struct RunResult {
  int retval = -1;
  std::vector<uint8_t> out;
};
// BPF_PROG_TEST_RUN of one frame; a failed run fails the calling test.
RunResult TestRun(int prog_fd, const std::vector<uint8_t>& frame);

// A loaded object with its maps pinned in /sys/fs/bpf/corvalod/bpfnat/<mode>.
struct Datapath {
  std::string mode;
  std::string pin_dir;
  bpfObjects objects;
  int egress = -1, ingress = -1, local = -1, bridge = -1;
  bool timer() const { return mode == kGCModeBPFTimer; }
};
// Loads `mode`'s object; fails the test on error.
std::optional<Datapath> LoadDatapath(const std::string& mode);

// Map helpers (fail the test on error where noted).
void PutPolicy(const Datapath& d, int prefixlen, const std::string& net, const std::string& egress_ip);
void PutConfig(const Datapath& d, uint32_t key, uint32_t value);
void DelConfig(const Datapath& d, uint32_t key);
void PutHostPort(const Datapath& d, uint16_t port, uint8_t protocol);
void PutRule(const Datapath& d, uint8_t protocol, uint16_t host_port, const std::string& target, uint16_t port);
void DelRule(const Datapath& d, uint8_t protocol, uint16_t host_port);
void PutRedirect(const Datapath& d, uint32_t ifindex);

// One SNAT_MAPPING_IPV4 entry in the form common to both objects.
struct Mapping {
  uint32_t to_addr = 0;  // network order
  uint16_t to_port = 0;  // host order
  uint32_t last_access_time = 0;  // legacy only
  int32_t status = 0;
  int32_t type = 0;
};
ipv4_ct_tuple Tuple(const std::string& daddr, const std::string& saddr, uint16_t dport, uint16_t sport,
                    uint8_t protocol, uint8_t flags);
std::optional<Mapping> LookupMapping(const Datapath& d, const ipv4_ct_tuple& key);
size_t CountMappings(const Datapath& d);

// CLOCK_BOOTTIME in whole seconds, as the legacy object stamps it.
uint32_t BootSeconds();

}  // namespace corvalod::networkmanager::bpfnat::testing
