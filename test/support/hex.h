// Byte strings written as hexadecimal text, for golden wire fixtures: "0a 01 6b" is the three
// bytes 0a, 01 and 6b (spaces are for the reader and skipped).
#pragma once

#include <string>
#include <string_view>

namespace corvalod::testsupport {

inline std::string FromHex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out.push_back(char(digit(hex[i]) << 4 | digit(hex[i + 1])));
    i += 2;
  }
  return out;
}

// The hexadecimal text of `bytes`, lower case and without spaces.
inline std::string ToHex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace corvalod::testsupport
