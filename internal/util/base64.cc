/*
 * Converts between bytes and padded Base64 by passing groups of three bytes and four characters
 * through one 24-bit number. The encoder handles full groups in a loop and the tail apart; the
 * decoder first drops line breaks, then treats padding as a matter of the last group.
 */
#include "internal/util/base64.h"

#include <cstdint>
#include <vector>

namespace corvalod::util {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for '=' as well, which is how padding in a wrong place is refused.
int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) |
                 uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // A single byte "M" (0x4D) is split into 19 and 16 and becomes "TQ==".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

errord::Result<std::string> Base64Decode(std::string_view text) {
  // Positions are those of the input as given, line breaks included.
  std::string in;
  std::vector<size_t> pos;
  for (size_t k = 0; k < text.size(); k++) {
    if (text[k] == '\r' || text[k] == '\n') continue;
    in += text[k];
    pos.push_back(k);
  }
  auto bad = [&](size_t at) {
    return errord::Errorf("illegal base64 data at input byte %d", at < pos.size() ? pos[at] : text.size());
  };
  // This index lies past the end of pos, so the error names the length of the original text.
  if (in.size() % 4 != 0) return bad(in.size());
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; k++) {
      v[k] = value(in[i + k]);
      if (v[k] < 0) return bad(i + k);
    }
    const uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((n >> 16) & 0xFF);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

}  // namespace corvalod::util
