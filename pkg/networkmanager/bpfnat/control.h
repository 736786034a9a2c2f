// Helpers of the bpfnat control plane that turn its inputs into map records, and the user-space
// expiry of idle connection pairs for the legacy object, which has no kernel timers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/bpfnat/bpf/records.h"

namespace corvalod::networkmanager::bpfnat {

inline constexpr uint8_t protocolICMP = 1;
inline constexpr uint8_t protocolTCP = 6;
inline constexpr uint8_t protocolUDP = 17;
inline constexpr uint32_t defaultTimeoutNonTCP = 60;
inline constexpr uint32_t defaultTimeoutTCPSYN = 60;
inline constexpr uint32_t defaultTimeoutTCPEst = 21600;
inline constexpr uint32_t defaultTimeoutTCPClose = 10;

// "tcp"/"6", "udp"/"17", "icmp"/"1" in any case; "unsupported bpfnat protocol %q" otherwise.
[[nodiscard]] errord::Result<uint8_t> protocolNumber(std::string_view protocol);

// A protocol with ports: tcp or udp as protocolNumber reads them (an ICMP rule would match echo
// identifiers). protocolNumber's error for a protocol it does not know; one that wraps
// ErrInvalidArgument for icmp.
[[nodiscard]] errord::Error checkPortProtocol(std::string_view protocol);
// A mapping that forwards something: a protocol with ports (checkPortProtocol), and host and
// sandbox ports other than 0 (CheckForwardedPorts).
[[nodiscard]] errord::Error checkForwardable(std::string_view protocol, uint16_t dstPort,
                                             uint16_t targetPort);

struct DNATRule {
  dnat_rules_key key{};
  dnat_rules_entry value{};
};
// The DNAT_RULES_MAP record of one port mapping; the target must be IPv4 (also IPv4-mapped).
[[nodiscard]] errord::Result<DNATRule> makeDNATRule(std::string_view protocol, uint16_t dstPort,
                                                    std::string_view targetIP, uint16_t targetPort);

// The EGRESS_POLICY_MAP key of an address range "a.b.c.d/n": the network address with the host
// bits cleared, destination 0.0.0.0.
[[nodiscard]] errord::Result<egress_gw_policy_key> makeEgressPolicy(std::string_view ipRange);

// The upper end of the host's ephemeral port range in `path` (ip_local_port_range).
[[nodiscard]] errord::Result<uint32_t> hostEphemeralPortEnd(
    const std::string& path = "/proc/sys/net/ipv4/ip_local_port_range");

// The local ports of the listening TCP ("0A") and bound UDP ("07") sockets of a /proc/net table,
// in file order, duplicates kept.
[[nodiscard]] errord::Result<std::vector<uint16_t>> listeningPorts(const std::string& path);

// The idle timeout in seconds of a pair whose timestamped entry has this protocol, status and
// type; `override` is SNAT_CONFIG_MAP[0] (0: unset). A forwarded TCP connection keeps no status
// and gets the established timeout.
uint32_t connectionTimeout(uint8_t protocol, int32_t status, int32_t type, uint32_t override);

// The key of the other entry of `tuple`'s pair.
ipv4_ct_tuple reverseTuple(const ipv4_ct_tuple& tuple, const ipv4_nat_entry_legacy& entry);

// CLOCK_BOOTTIME in whole seconds, truncated to 32 bits: the clock the legacy object stamps.
[[nodiscard]] errord::Result<uint32_t> bootTimeSeconds();

// One expiry pass over the legacy object's SNAT_MAPPING_IPV4 (`mappings_fd`), with the timeout
// override read from SNAT_CONFIG_MAP (`config_fd`): every pair whose timestamped entry is idle for
// its timeout goes, partner first. `now` is the boot-clock second to judge by.
[[nodiscard]] errord::Error collectExpired(int mappings_fd, int config_fd, uint32_t now);
[[nodiscard]] errord::Error collectExpired(int mappings_fd, int config_fd);

// One sweep over the timer object's SNAT_MAPPING_IPV4: every pair whose timed entry (flags 0) has
// no armed timer and an expiry second (common.pad1) not after `now` goes, partner first. Pairs
// with a running timer are left to it.
[[nodiscard]] errord::Error collectUnarmed(int mappings_fd, uint32_t now);
[[nodiscard]] errord::Error collectUnarmed(int mappings_fd);

}  // namespace corvalod::networkmanager::bpfnat
