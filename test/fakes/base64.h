// Standard padded Base64 (RFC 4648, section 4) decoding for the stand-ins' strict readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvalod::fakes {

// The bytes, or nothing when `s` is not padded Base64 of the standard alphabet.
inline std::optional<std::string> DecodeBase64(std::string_view s) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; k++) {
      const char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      const auto pos = alphabet.find(c);
      if (pad > 0 || pos == std::string_view::npos) return std::nullopt;
      v = (v << 6) | uint32_t(pos);
    }
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8));
    if (pad < 1) out.push_back(char(v));
  }
  return out;
}

}  // namespace corvalod::fakes
