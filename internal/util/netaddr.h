// IPv4 address helpers of the interface pool: the address range it hands out and the device names
// derived from an address.
//
// Every endpoint device is named after its IPv4 address written as eight lower-case hexadecimal
// digits in network byte order: "tap." for a pooled TAP, "hv." for the host end and "pv." for the
// peer of a runc veth pair. The names are how the pool finds its devices again after a restart,
// so the mapping must stay exactly as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::util {

// An address range as the pool uses it.
struct IpRange {
  std::string gateway;        // the written address: the bridge's address, dotted quad
  int prefix_len = 0;         // the range's prefix length
  std::vector<uint8_t> mask;  // the range's 4-byte mask
  // The `num - 1` addresses following the written address, as dotted-quad texts.
  std::set<std::string> candidates;
};

// Reads `ip_range` (an IPv4 address with a prefix length; the IPv4-mapped IPv6 form is accepted)
// and returns the addresses g+1 .. g+num-1 above the written address g. Fails with
// "ip range is too small, should be at least %d" (num) when the range's last address lies fewer
// than `num` above g, and refuses anything but IPv4.
[[nodiscard]] errord::Result<IpRange> GenerateIp(std::string_view ip_range, int num);

// The IPv4 address in `text` as a host-order number: a dotted quad (four decimal parts of 0..255
// without leading zeros, a leading zero reading as octal to some parsers, and nothing around
// them), or the IPv4-mapped IPv6 form of an address ("::ffff:10.0.0.1").
std::optional<uint32_t> ParseIPv4(std::string_view text);
// The same for a dotted quad alone: the IPv4-mapped IPv6 form is refused, for the callers that
// hand the text on to programs or peers that only read IPv4 in that form.
std::optional<uint32_t> ParseDottedIPv4(std::string_view text);
// The dotted quad of a host-order number.
std::string FormatIPv4(uint32_t addr);
// The prefix length of a contiguous four-byte network mask, or -1 for any other mask.
int MaskPrefixLength(const std::vector<uint8_t>& mask);

// "tap." + the eight hex digits of the address; the bare prefix for a text that is not IPv4.
std::string IpToTap(std::string_view ip);
// The address encoded in a TAP name (with or without its "tap." prefix); "" when the rest is not
// eight hexadecimal digits.
std::string TapToIp(std::string_view name);
// ("hv." + hex, "pv." + hex): the host end and the peer of the address's veth pair.
std::pair<std::string, std::string> IpToVeth(std::string_view ip);
// The address encoded in a veth name (a leading "hv." or "pv." is dropped); "" when the rest is
// not eight hexadecimal digits.
std::string VethToIp(std::string_view name);

}  // namespace corvalod::util
