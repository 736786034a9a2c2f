// IPv4 addresses as the package keeps them: four bytes in network order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/netaddr.h"

namespace corvalod::networkacl {

// The four bytes of a host-order address.
inline std::array<uint8_t, 4> ipv4Bytes(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A parsed IPv4 address, also from its IPv4-mapped IPv6 form.
inline std::optional<std::array<uint8_t, 4>> parseACLIPv4(std::string_view text) {
  auto v = util::ParseIPv4(text);
  if (!v) return std::nullopt;
  return ipv4Bytes(*v);
}

// A parsed IPv4 address written as a dotted quad; the IPv4-mapped IPv6 form is refused.
inline std::optional<std::array<uint8_t, 4>> parseDottedACLIPv4(std::string_view text) {
  auto v = util::ParseDottedIPv4(text);
  if (!v) return std::nullopt;
  return ipv4Bytes(*v);
}

// The dotted quad.
inline std::string ipv4Text(const std::array<uint8_t, 4>& ip) {
  return util::FormatIPv4((uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) |
                          (uint32_t{ip[2]} << 8) | uint32_t{ip[3]});
}

}  // namespace corvalod::networkacl
