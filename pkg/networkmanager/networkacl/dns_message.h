// A small reader and writer of DNS messages (RFC 1035) for the access-control DNS proxy.
//
// The input comes from sandboxes and from upstream resolvers, so every read is bounds-checked:
// counts that run past the end, labels over 63 bytes, names over 255 bytes and compression
// pointers that do not point strictly backwards all fail the parse. Names are kept as they stand
// in the message (their letter case, with the trailing dot of the presentation form; bytes
// outside printable ASCII and the characters "." and "\" inside a label are escaped as \DDD and
// \. and \\).
//
// Nothing is packed again: a rewrite patches TTL fields in a copy of the message, so the bytes
// and their compression stay exactly what the upstream sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::networkacl {

inline constexpr uint16_t dnsTypeA = 1;
inline constexpr uint16_t dnsTypeCNAME = 5;
inline constexpr uint16_t dnsTypeAAAA = 28;
inline constexpr uint16_t dnsTypeOPT = 41;
inline constexpr uint16_t dnsTypeANY = 255;
inline constexpr uint8_t dnsRcodeSuccess = 0;
inline constexpr uint8_t dnsRcodeServFail = 2;
inline constexpr uint8_t dnsRcodeNXDomain = 3;
inline constexpr uint8_t dnsRcodeRefused = 5;

struct dnsHeader {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;

  bool response() const { return (flags & 0x8000) != 0; }
  uint8_t opcode() const { return static_cast<uint8_t>((flags >> 11) & 0xF); }
  bool truncated() const { return (flags & 0x0200) != 0; }
  bool recursionDesired() const { return (flags & 0x0100) != 0; }
  uint8_t rcode() const { return static_cast<uint8_t>(flags & 0xF); }
};

struct dnsQuestion {
  std::string name;          // presentation form as it stands, with its trailing dot
  std::vector<uint8_t> wire;  // the name's labels, uncompressed, ending with the root label
  uint16_t type = 0;
  uint16_t qclass = 0;
};

enum class dnsSection { answer, authority, additional };

struct dnsRecord {
  dnsSection section = dnsSection::answer;
  std::string name;
  uint16_t type = 0;
  uint16_t rclass = 0;
  uint32_t ttl = 0;
  size_t ttlOffset = 0;  // where the TTL field sits in the message
  std::array<uint8_t, 4> a{};  // type A
  std::string target;          // type CNAME
};

struct dnsMessage {
  dnsHeader header;
  std::vector<dnsQuestion> questions;
  std::vector<dnsRecord> records;  // answer, then authority, then additional
};

// The header and the question section; the rest of the message is not looked at.
[[nodiscard]] errord::Result<dnsMessage> parseDNSHeaderAndQuestions(std::span<const uint8_t> msg);
// The whole message: header, questions and every resource record of the three sections.
[[nodiscard]] errord::Result<dnsMessage> parseDNSMessage(std::span<const uint8_t> msg);

// A message of `header` and `questions` alone (counts of the other sections 0).
std::vector<uint8_t> packDNSHeaderAndQuestions(const dnsHeader& header,
                                               const std::vector<dnsQuestion>& questions);

// Writes `ttl` into the TTL field at `offset` of `msg`.
void patchDNSTTL(std::vector<uint8_t>& msg, size_t offset, uint32_t ttl);

}  // namespace corvalod::networkacl
