/*
 * Converts a network lease record to and from its JSON text. ToString writes the text by hand,
 * field by field, because key order, escapes and null forms are fixed, while FromString lets
 * nlohmann::json parse and then pulls each field out through the typed Get helpers. Both
 * directions pass addresses through CanonicalIp, so different spellings of one address end in the
 * same text. Encoding reports failure as an empty string; decoding returns an error and leaves the
 * record untouched.
 */
#include "pkg/networkmanager/netresource.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/util/base64.h"

namespace corvalod::networkmanager {
namespace {

using json = nlohmann::json;

// Lease texts are compared byte for byte with texts written by earlier daemons, whose encoder
// escaped "<", ">", "&", U+2028 and U+2029 and replaced each invalid UTF-8 byte by the escape
// \ufffd. This writer keeps that form so that decoding and encoding again is the identity.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence: its length from the lead byte, then the continuation bytes, refusing
    // overlong forms, surrogates and values above U+10FFFF.
    size_t len = 0;
    // `min` is the smallest value that needs `len` bytes. A lead byte that matches no range below
    // (a stray continuation byte, 0xC0, 0xC1, 0xF5 and up) leaves `len` at 0, which marks it
    // invalid.
    uint32_t rune = 0;
    uint32_t min = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, rune = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, rune = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, rune = c & 0x07, min = 0x10000;
    }
    // The length test comes before the loop so that a sequence cut off at the end of `s` is never
    // read past the end.
    bool valid = len > 0 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) valid = false;
      // Each continuation byte adds six bits: E2 80 A8 goes from 0x2 to 0x80 to 0x2028.
      rune = (rune << 6) | (cc & 0x3F);
    }
    // Well-formed bits can still be refused: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (valid && (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)))
      valid = false;
    if (!valid) {
      out += "\\ufffd";
      // Only one byte is skipped, whatever length the lead byte announced, so the following bytes
      // are examined afresh. A lone E2 80 at the end therefore yields two escapes.
      ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string Base64Encode(const std::vector<uint8_t>& data) {
  return util::Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

errord::Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto bytes = util::Base64Decode(text);
  if (!bytes) return errord::Unexpected(bytes.error());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

// The text form of an address, as it is written in a lease: dotted quad for IPv4 (also for the
// IPv4-mapped IPv6 form), the canonical IPv6 text otherwise. nullopt when `ip` is no address.
std::optional<std::string> CanonicalIp(std::string_view ip) {
  // inet_pton needs a terminated C string, which a string_view does not promise, hence the copy.
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, buf, sizeof(buf)));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      char buf[INET_ADDRSTRLEN];
      return std::string(inet_ntop(AF_INET, &v6.s6_addr[12], buf, sizeof(buf)));
    }
    char buf[INET6_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET6, &v6, buf, sizeof(buf)));
  }
  return std::nullopt;
}

// Decides on the comma from the last character written: none directly after the opening brace, one
// after any value. Left-out fields thus need no bookkeeping, but `out` must already hold the
// opening brace, as back() on an empty string is undefined.
void AppendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  AppendString(out, key);
  out += ':';
}

void AppendBytesOrNull(std::string& out, const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) {
    out += "null";
  } else {
    out += '"';
    out += Base64Encode(bytes);
    out += '"';
  }
}

// An unset address is written as "" and counts as success. On false the key is already in `out`
// without a value, so the caller has to discard the whole text.
bool AppendIp(std::string& out, const std::string& ip) {
  if (ip.empty()) {
    out += "\"\"";
    return true;
  }
  auto text = CanonicalIp(ip);
  if (!text) return false;
  AppendString(out, *text);
  return true;
}

// ---- decoding ----

errord::Error TypeError(std::string_view field, const json& v, std::string_view want) {
  // A number in the address field, for instance, reads "json: cannot unmarshal number into field
  // NetResource.ip of type string".
  return errord::Errorf("json: cannot unmarshal %s into field %s of type %s", v.type_name(), field,
                        want);
}

// Reads an integer of type T. As in the other Get helpers, a missing key or a null is no error and
// leaves `out` as it was, so the caller's default stands.
template <class T>
errord::Error GetInt(const json& obj, const char* key, std::string_view field, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The parser stores non-negative integers as unsigned, so this branch takes the usual values.
  // The bound matters for int64_t fields: 9223372036854775808 fits uint64_t but is refused here
  // instead of turning negative.
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return TypeError(field, *it, "integer");
    out = static_cast<T>(u);
    return {};
  }
  // Negative values arrive here: -1 is fine for MTU, which is signed, and refused for Flags, which
  // is not.
  if (it->is_number_integer()) {
    auto i = it->get<int64_t>();
    if (std::is_unsigned_v<T> && i < 0) return TypeError(field, *it, "unsigned integer");
    out = static_cast<T>(i);
    return {};
  }
  // Floating-point numbers also end here, even whole ones such as 1.0, as do integers too large
  // for 64 bits, which the parser turns into floating point.
  return TypeError(field, *it, "integer");
}

errord::Error GetString(const json& obj, const char* key, std::string_view field,
                        std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(field, *it, "string");
  out = it->get<std::string>();
  return {};
}

errord::Error GetBytes(const json& obj, const char* key, std::string_view field,
                       std::vector<uint8_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(field, *it, "bytes");
  auto bytes = Base64Decode(it->get<std::string>());
  if (!bytes) return bytes.error();
  out = std::move(*bytes);
  return {};
}

// Stores the canonical spelling, not the one received, so FD00:0::1 is kept as fd00::1. An empty
// string means unset and is accepted.
errord::Error GetIp(const json& obj, const char* key, std::string_view field, std::string& out) {
  std::string text;
  if (auto err = GetString(obj, key, field, text)) return err;
  if (text.empty()) return {};
  auto ip = CanonicalIp(text);
  if (!ip) return errord::Errorf("invalid IP address: %s", text);
  out = std::move(*ip);
  return {};
}

}  // namespace

std::string NetResource::ToString() const {
  std::string out = "{";
  // Fields with a left-out rule are tested before their key is written; the rest always appear.
  // Reordering these blocks changes the lease text and so the lease's identity.
  if (SchemaVersion != 0) {
    AppendKey(out, "schemaVersion");
    out += std::to_string(SchemaVersion);
  }
  if (!EndpointType.empty()) {
    AppendKey(out, "endpointType");
    AppendString(out, EndpointType);
  }
  if (!GuestMAC.empty()) {
    AppendKey(out, "guestMAC");
    AppendBytesOrNull(out, GuestMAC);
  }
  AppendKey(out, "interface");
  if (!Interface) {
    out += "null";
  } else {
    // Every member of the interface object is always written, so its keys and commas are literals
    // and AppendKey is not needed.
    out += "{\"Index\":" + std::to_string(Interface->Index);
    out += ",\"MTU\":" + std::to_string(Interface->MTU);
    out += ",\"Name\":";
    AppendString(out, Interface->Name);
    out += ",\"HardwareAddr\":";
    AppendBytesOrNull(out, Interface->HardwareAddr);
    out += ",\"Flags\":" + std::to_string(Interface->Flags);
    out += '}';
  }
  AppendKey(out, "ip");
  // Returning "" drops the half-built text, which at this point ends in a key without a value.
  if (!AppendIp(out, Ip)) return "";
  AppendKey(out, "mask");
  AppendBytesOrNull(out, Mask);
  AppendKey(out, "gateway");
  if (!AppendIp(out, Gateway)) return "";
  AppendKey(out, "type");
  AppendString(out, Type);
  if (!NetNSPath.empty()) {
    AppendKey(out, "netnsPath");
    AppendString(out, NetNSPath);
  }
  if (!Lifecycle.empty()) {
    AppendKey(out, "lifecycle");
    AppendString(out, Lifecycle);
  }
  out += '}';
  return out;
}

std::vector<uint8_t> NetResource::GuestHardwareAddr() const {
  if (!GuestMAC.empty()) return GuestMAC;
  if (Interface) return Interface->HardwareAddr;
  return {};
}

errord::Error NetResource::FromString(std::string_view text) {
  json doc;
  try {
    // Empty text and trailing characters throw as well, and the handler turns the exception into a
    // returned error.
    doc = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return errord::Error::New(e.what());
  }
  // The text `null` is a successful decode that resets the record to its defaults.
  if (doc.is_null()) {
    *this = NetResource{};
    return {};
  }
  if (!doc.is_object()) return TypeError("NetResource", doc, "object");
  // Everything is decoded into a fresh record and moved into this one only after the last field
  // succeeded. That gives absent keys their defaults instead of old values, and keeps the old
  // record on any early return. Keys not asked for below are ignored.
  NetResource r;
  if (auto err = GetInt(doc, "schemaVersion", "NetResource.schemaVersion", r.SchemaVersion))
    return err;
  if (auto err = GetString(doc, "endpointType", "NetResource.endpointType", r.EndpointType))
    return err;
  if (auto err = GetBytes(doc, "guestMAC", "NetResource.guestMAC", r.GuestMAC)) return err;
  // A missing or null interface stays absent, whereas an empty object makes a present interface
  // with zero members, which encodes differently.
  if (auto it = doc.find("interface"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return TypeError("NetResource.interface", *it, "object");
    HostInterface iface;
    const json& o = *it;
    if (auto err = GetInt(o, "Index", "Interface.Index", iface.Index)) return err;
    if (auto err = GetInt(o, "MTU", "Interface.MTU", iface.MTU)) return err;
    if (auto err = GetString(o, "Name", "Interface.Name", iface.Name)) return err;
    if (auto err = GetBytes(o, "HardwareAddr", "Interface.HardwareAddr", iface.HardwareAddr))
      return err;
    if (auto err = GetInt(o, "Flags", "Interface.Flags", iface.Flags)) return err;
    r.Interface = std::move(iface);
  }
  if (auto err = GetIp(doc, "ip", "NetResource.ip", r.Ip)) return err;
  if (auto err = GetBytes(doc, "mask", "NetResource.mask", r.Mask)) return err;
  if (auto err = GetIp(doc, "gateway", "NetResource.gateway", r.Gateway)) return err;
  if (auto err = GetString(doc, "type", "NetResource.type", r.Type)) return err;
  if (auto err = GetString(doc, "netnsPath", "NetResource.netnsPath", r.NetNSPath)) return err;
  if (auto err = GetString(doc, "lifecycle", "NetResource.lifecycle", r.Lifecycle)) return err;
  *this = std::move(r);
  return {};
}

errord::Result<NetResource> NewNetResource(std::string_view text) {
  NetResource r;
  if (auto err = r.FromString(text)) return errord::Unexpected(err);
  return r;
}

}  // namespace corvalod::networkmanager
