/*
 * Converts IPv4 addresses between text, host-order numbers and the hexadecimal part of device
 * names, and expands a CIDR range into candidate addresses. The number is the common form: the
 * parsers produce it, and FormatIPv4 and HexOf write it out again. Name building accepts what
 * ParseIPv4 accepts, so a mapped IPv6 text yields the same name as its dotted quad. The functions
 * share no state, and failures come back as an empty value, -1 or an error.
 */
#include "internal/util/netaddr.h"

#include <arpa/inet.h>

#include <charconv>

namespace corvalod::util {
namespace {

std::string HexOf(std::string_view ip) {
  auto addr = ParseIPv4(ip);
  if (!addr) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 0; i < 8; ++i) out[7 - i] = kHex[(*addr >> (4 * i)) & 0xF];
  return out;
}

std::string FromHex(std::string_view hex) {
  if (hex.size() != 8) return "";
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  // The end check refuses a partial read: "0a00zz02" would otherwise stop after "0a00" and pass as
  // a number.
  if (ec != std::errc() || end != hex.data() + hex.size()) return "";
  // from_chars accepts upper-case digits and nothing else but hex digits, which is what a name
  // may carry.
  return FormatIPv4(value);
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

}  // namespace

std::optional<uint32_t> ParseDottedIPv4(std::string_view text) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; i++) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t n = 0;
    unsigned part = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
      // The length is checked before the digit is added, so `part` stays at 999 or below and
      // cannot overflow.
      if (++n > 3) return std::nullopt;
      part = part * 10 + static_cast<unsigned>(text[n - 1] - '0');
    }
    // The digits are still in `text` here, so text[0] is the first of this part: "0" passes, "01"
    // does not.
    if (n == 0 || part > 255 || (n > 1 && text[0] == '0')) return std::nullopt;
    addr = (addr << 8) | part;
    text.remove_prefix(n);
  }
  if (!text.empty()) return std::nullopt;
  return addr;
}

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  if (auto addr = ParseDottedIPv4(text)) return addr;
  // inet_pton reads up to the first NUL: such a text is not an address.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string s(text);
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    return (uint32_t{a6.s6_addr[12]} << 24) | (uint32_t{a6.s6_addr[13]} << 16) |
           (uint32_t{a6.s6_addr[14]} << 8) | uint32_t{a6.s6_addr[15]};
  }
  return std::nullopt;
}

std::string FormatIPv4(uint32_t addr) {
  return errord::Sprintf("%d.%d.%d.%d", (addr >> 24) & 0xFF, (addr >> 16) & 0xFF,
                         (addr >> 8) & 0xFF, addr & 0xFF);
}

errord::Result<IpRange> GenerateIp(std::string_view ip_range, int num) {
  auto slash = ip_range.find('/');
  if (slash == std::string_view::npos) {
    return errord::Unexpected(errord::Errorf("invalid CIDR address: %s", ip_range));
  }
  std::string_view addr_text = ip_range.substr(0, slash);
  std::string_view len_text = ip_range.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  std::string addr_str(addr_text);
  in6_addr a6{};
  bool is4 = ParseDottedIPv4(addr_text).has_value();
  bool is6 = !is4 && addr_text.find('\0') == std::string_view::npos &&
             inet_pton(AF_INET6, addr_str.c_str(), &a6) == 1;
  const int max_bits = is4 ? 32 : 128;
  if (len_text.empty() || ec != std::errc() || end != len_text.data() + len_text.size() ||
      (!is4 && !is6) || bits < 0 || bits > max_bits) {
    return errord::Unexpected(errord::Errorf("invalid CIDR address: %s", ip_range));
  }
  if (is6) {
    // The IPv4-mapped form only counts as IPv4 when its prefix covers the mapping's 96 bits.
    if (!IN6_IS_ADDR_V4MAPPED(&a6) || bits < 96) {
      return errord::Unexpected(
          errord::Errorf("ip_range %s is not an IPv4 range; only IPv4 is supported", ip_range));
    }
    bits -= 96;
  }
  // Only a dotted quad or a mapped address gets this far, and ParseIPv4 accepts both, so the
  // dereference has a value.
  const uint32_t g = *ParseIPv4(addr_text);
  // Shifting a 32-bit value by 32 is undefined, so a /0 range gets its mask separately.
  const uint32_t m = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  const uint32_t b = (g & m) | ~m;
  if (num < 1 || static_cast<uint64_t>(b - g) < static_cast<uint64_t>(num)) {
    return errord::Unexpected(errord::Errorf("ip range is too small, should be at least %d", num));
  }
  IpRange out;
  out.gateway = FormatIPv4(g);
  out.prefix_len = bits;
  out.mask = {static_cast<uint8_t>(m >> 24), static_cast<uint8_t>(m >> 16),
              static_cast<uint8_t>(m >> 8), static_cast<uint8_t>(m)};
  // The check above keeps i below b - g, so g + i neither wraps nor reaches the range's last
  // address.
  for (uint32_t i = 1; i < static_cast<uint32_t>(num); ++i) out.candidates.insert(FormatIPv4(g + i));
  return out;
}

std::string IpToTap(std::string_view ip) { return "tap." + HexOf(ip); }

std::string TapToIp(std::string_view name) { return FromHex(StripPrefix(name, "tap.")); }

std::pair<std::string, std::string> IpToVeth(std::string_view ip) {
  std::string hex = HexOf(ip);
  return {"hv." + hex, "pv." + hex};
}

std::string VethToIp(std::string_view name) {
  if (name.starts_with("hv.")) return FromHex(name.substr(3));
  // An unknown prefix is left in place, which makes the text too long for FromHex and so gives "".
  return FromHex(StripPrefix(name, "pv."));
}

int MaskPrefixLength(const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return -1;
  const uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) |
                     (uint32_t{mask[2]} << 8) | uint32_t{mask[3]};
  const int ones = __builtin_popcount(m);
  const uint32_t want = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == want ? ones : -1;
}

}  // namespace corvalod::util
