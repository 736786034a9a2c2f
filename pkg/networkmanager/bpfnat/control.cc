/*
 * Turns rule text and /proc tables into bpfnat map records and port numbers, and deletes idle
 * connection pairs from the mappings map in user space. Addresses and ports in the records are in
 * network byte order. Both expiry passes run through one map walk, deleteExpiredPairs, and differ
 * in the callback that judges an entry and names its partner's key. No state is kept between
 * calls: a pass works from the maps behind its file descriptors and one boot-clock second.
 */
#include "pkg/networkmanager/bpfnat/control.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/nat.h"

namespace corvalod::networkmanager::bpfnat {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The whole text must be a number: from_chars skips no spaces and stops at the first foreign
// character, so "80x" fails the end check. By then `out` already holds 80, so use it only after a
// true result. A value too large for T fails too.
template <typename T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

errord::Result<uint8_t> protocolNumber(std::string_view protocol) {
  const std::string p = Lower(protocol);
  if (p == "tcp" || p == "6") return protocolTCP;
  if (p == "udp" || p == "17") return protocolUDP;
  if (p == "icmp" || p == "1") return protocolICMP;
  return errord::Unexpected(errord::Errorf("unsupported bpfnat protocol %q", protocol));
}

errord::Error checkPortProtocol(std::string_view protocol) {
  auto number = protocolNumber(protocol);
  if (!number) return number.error();
  if (*number != protocolTCP && *number != protocolUDP) {
    return errord::Errorf("bpfnat protocol %q has no ports to forward: %w", protocol,
                          errord::ErrInvalidArgument);
  }
  return {};
}

errord::Error checkForwardable(std::string_view protocol, uint16_t dstPort, uint16_t targetPort) {
  if (auto err = checkPortProtocol(protocol)) return err;
  return CheckForwardedPorts(dstPort, targetPort);
}

errord::Result<DNATRule> makeDNATRule(std::string_view protocol, uint16_t dstPort,
                                      std::string_view targetIP, uint16_t targetPort) {
  auto number = protocolNumber(protocol);
  if (!number) return errord::Unexpected(number.error());
  auto addr = util::ParseIPv4(targetIP);
  if (!addr) return errord::Unexpected(errord::Errorf("bpfnat DNAT target must be IPv4: %q", targetIP));
  // The record starts zeroed, pads included. A hash map compares every byte of the key, so a stray
  // value in key.pad would make the rule impossible to find.
  DNATRule rule;
  rule.key.dport = htons(dstPort);
  rule.key.protocol = *number;
  rule.value.daddr = htonl(*addr);
  rule.value.dport = htons(targetPort);
  return rule;
}

errord::Result<egress_gw_policy_key> makeEgressPolicy(std::string_view ipRange) {
  const auto slash = ipRange.find('/');
  int prefix = -1;
  const std::string_view addr_text = ipRange.substr(0, slash);
  in6_addr v6{};
  // An IPv6 address counts as well-formed here, so fd00::1/64 gets past the CIDR error and is
  // refused below with the message that only IPv4 is supported.
  const bool is_ip = util::ParseIPv4(addr_text).has_value() ||
                     inet_pton(AF_INET6, std::string(addr_text).c_str(), &v6) == 1;
  if (slash == std::string_view::npos || !is_ip || !ParseNumber(ipRange.substr(slash + 1), prefix)) {
    return errord::Unexpected(errord::Errorf("parse SNAT IP range %q: %w", ipRange,
                                             errord::Errorf("invalid CIDR address: %s", ipRange)));
  }
  auto addr = util::ParseIPv4(addr_text);
  // An IPv4-mapped address carries its prefix in IPv6 bits.
  if (addr && addr_text.find(':') != std::string_view::npos) prefix -= 96;
  if (!addr || prefix < 0 || prefix > 32) {
    return errord::Unexpected(errord::Errorf("bpfnat only supports IPv4 SNAT ranges: %s", ipRange));
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  egress_gw_policy_key key{};
  key.prefixlen = static_cast<uint32_t>(prefix);
  key.saddr = htonl(*addr & mask);
  key.daddr = 0;
  return key;
}

errord::Result<uint32_t> hostEphemeralPortEnd(const std::string& path) {
  auto content = util::ReadFile(path);
  if (!content) return errord::Unexpected(errord::Errorf("read host ephemeral port range: %w", content.error()));
  const std::string_view trimmed = util::TrimSpace(*content);
  const auto fields = util::Fields(trimmed);
  if (fields.size() != 2) return errord::Unexpected(errord::Errorf("parse host ephemeral port range %q", trimmed));
  uint32_t end = 0;
  if (!ParseNumber(fields[1], end) || end >= 65536) {
    return errord::Unexpected(errord::Errorf("parse host ephemeral port maximum %q", fields[1]));
  }
  return end;
}

errord::Result<std::vector<uint16_t>> listeningPorts(const std::string& path) {
  auto content = util::ReadFile(path);
  if (!content) return errord::Unexpected(errord::Errorf("read listening ports from %s: %w", path, content.error()));
  std::vector<uint16_t> ports;
  const auto lines = util::Split(*content, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto fields = util::Fields(lines[i]);
    // Field 3 is the socket state and field 1 the local address. The count check also drops the
    // empty piece after the last newline.
    if (fields.size() < 4 || (fields[3] != "0A" && fields[3] != "07")) continue;
    const auto parts = util::Split(fields[1], ':');
    if (parts.size() != 2) continue;
    uint16_t port = 0;
    // The port is hexadecimal: 1F90 is 8080. One unreadable port fails the whole call, so a caller
    // never works from a partial list.
    if (!ParseNumber(parts[1], port, 16)) {
      return errord::Unexpected(errord::Errorf("parse port in %s: %w", path,
                                               errord::Errorf("invalid hexadecimal port %q", parts[1])));
    }
    ports.push_back(port);
  }
  return ports;
}

// The override replaces the non-TCP, established and unused-state defaults, but not the short SYN
// and close timeouts: with 300, an established connection gets 300 while CT_CLOSE keeps 10.
uint32_t connectionTimeout(uint8_t protocol, int32_t status, int32_t type, uint32_t override) {
  const auto or_default = [override](uint32_t d) { return override != 0 ? override : d; };
  if (protocol != protocolTCP) return or_default(defaultTimeoutNonTCP);
  // Must come before the switch: a forwarded connection's status is CT_UNUSE, which would give it
  // 60 seconds instead of 21600.
  if (type == NAT_TYPE_DNAT) return or_default(defaultTimeoutTCPEst);
  switch (status) {
    case CT_CREATE:
      return defaultTimeoutTCPSYN;
    case CT_ESTABLISH:
      return or_default(defaultTimeoutTCPEst);
    case CT_CLOSE:
      return defaultTimeoutTCPClose;
    default:
      return or_default(defaultTimeoutNonTCP);
  }
}

ipv4_ct_tuple reverseTuple(const ipv4_ct_tuple& tuple, const ipv4_nat_entry_legacy& entry) {
  ipv4_ct_tuple r{};
  r.daddr = tuple.saddr;
  r.saddr = tuple.daddr;
  r.dport = tuple.sport;
  r.sport = tuple.dport;
  r.nexthdr = tuple.nexthdr;
  r.flags = tuple.flags == NAT_DIR_EGRESS ? NAT_DIR_INGRESS : NAT_DIR_EGRESS;
  r.pad = 0;
  if (entry.type == NAT_TYPE_SNAT) {
    r.daddr = entry.to_saddr;
    r.dport = entry.to_sport;
  } else {
    r.saddr = entry.to_saddr;
    r.sport = entry.to_sport;
  }
  return r;
}

errord::Result<uint32_t> bootTimeSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    return errord::Unexpected(errord::Errorf("read boot time: %w", errord::Error::FromErrno(errno)));
  }
  return static_cast<uint32_t>(ts.tv_sec);
}

namespace {

// A missing key counts as deleted, since the datapath may remove it first.
errord::Error DeleteMapping(int fd, const ipv4_ct_tuple& key, std::string_view what) {
  if (bpf_map_delete_elem(fd, &key) == 0 || errno == ENOENT) return {};
  return errord::Errorf("%s: %w", what, errord::Error::FromErrno(errno));
}

}  // namespace

namespace {

// Walks the mappings map and deletes each pair whose entry `expiredPartner` answers with the
// partner's key (the partner first, then the entry). A walk whose current key vanished (the
// datapath or a partner's deletion) starts over from the first key; the bound keeps such restarts
// from walking for ever.
template <typename ExpiredPartner>
errord::Error deleteExpiredPairs(int mappings_fd, ExpiredPartner expiredPartner) {
  ipv4_ct_tuple key{}, next{};
  if (bpf_map_get_next_key(mappings_fd, nullptr, &key) != 0) {
    if (errno == ENOENT) return {};
    return errord::Errorf("iterate bpfnat mappings: %w", errord::Error::FromErrno(errno));
  }
  for (size_t steps = 0; steps < 4 * SNAT_MAPPING_MAX_ENTRIES; ++steps) {
    // The next key is taken before anything is deleted, so the walk never continues from a key
    // that is gone.
    bool more = bpf_map_get_next_key(mappings_fd, &key, &next) == 0;
    if (!more && errno != ENOENT) return errord::Errorf("iterate bpfnat mappings: %w", errord::Error::FromErrno(errno));
    if (const std::optional<ipv4_ct_tuple> partner = expiredPartner(key)) {
      // Deleting `next` as the partner would leave the walk on a vanished key and restart it, so
      // step past it. The byte compare relies on the callbacks zeroing pad.
      if (more && std::memcmp(&*partner, &next, sizeof(next)) == 0) {
        ipv4_ct_tuple after{};
        more = bpf_map_get_next_key(mappings_fd, &next, &after) == 0;
        next = after;
      }
      // The entry must outlive its partner: it holds the address and port the partner's key is
      // built from, and neither callback accepts a partner by itself. If the first delete fails, a
      // later pass can still find the pair.
      if (auto err = DeleteMapping(mappings_fd, *partner, "delete reverse bpfnat mapping")) return err;
      if (auto err = DeleteMapping(mappings_fd, key, "delete bpfnat mapping")) return err;
    }
    if (!more) return {};
    key = next;
  }
  // Reaching the bound, 1,662,976 steps, is not an error; pairs not visited stay in the map.
  return {};
}

}  // namespace

errord::Error collectExpired(int mappings_fd, int config_fd, uint32_t now) {
  uint32_t override = 0;
  const uint32_t timeout_key = SNAT_CONFIG_TIMEOUT;
  if (bpf_map_lookup_elem(config_fd, &timeout_key, &override) != 0) {
    if (errno != ENOENT) return errord::Errorf("read bpfnat timeout: %w", errord::Error::FromErrno(errno));
    override = 0;
  }
  return deleteExpiredPairs(mappings_fd, [&](const ipv4_ct_tuple& key) -> std::optional<ipv4_ct_tuple> {
    ipv4_nat_entry_legacy entry{};
    // Only the entry for the opening packet's direction is timestamped: egress for SNAT, ingress
    // for DNAT. A partner with last_access_time 0 would otherwise look idle since boot.
    const bool timestamped_snat = key.flags == NAT_DIR_EGRESS;
    const bool timestamped_dnat = key.flags == NAT_DIR_INGRESS;
    if (bpf_map_lookup_elem(mappings_fd, &key, &entry) != 0 ||
        !((entry.type == NAT_TYPE_SNAT && timestamped_snat) || (entry.type == NAT_TYPE_DNAT && timestamped_dnat))) {
      return std::nullopt;
    }
    const uint32_t timeout = connectionTimeout(key.nexthdr, entry.status, entry.type, override);
    // Stamped at 1000 with a timeout of 60, a pair stays at 1059 and goes at 1060.
    if (now < static_cast<uint32_t>(entry.last_access_time + timeout)) return std::nullopt;
    return reverseTuple(key, entry);
  });
}

errord::Error collectExpired(int mappings_fd, int config_fd) {
  auto now = bootTimeSeconds();
  if (!now) return now.error();
  return collectExpired(mappings_fd, config_fd, *now);
}

errord::Error collectUnarmed(int mappings_fd, uint32_t now) {
  return deleteExpiredPairs(mappings_fd, [&](const ipv4_ct_tuple& key) -> std::optional<ipv4_ct_tuple> {
    ipv4_nat_entry_timer entry{};
    if (key.flags != NAT_DIR_EGRESS || bpf_map_lookup_elem(mappings_fd, &key, &entry) != 0 ||
        entry.common.pad1 == 0 || entry.common.pad1 > now) {
      return std::nullopt;
    }
    // The partner as the timer callback names it, for both kinds of pair.
    ipv4_ct_tuple partner{};
    partner.daddr = entry.to_saddr;
    partner.saddr = key.daddr;
    partner.dport = entry.to_sport;
    partner.sport = key.dport;
    partner.nexthdr = key.nexthdr;
    partner.flags = NAT_DIR_INGRESS;
    return partner;
  });
}

errord::Error collectUnarmed(int mappings_fd) {
  auto now = bootTimeSeconds();
  if (!now) return now.error();
  return collectUnarmed(mappings_fd, *now);
}

}  // namespace corvalod::networkmanager::bpfnat
