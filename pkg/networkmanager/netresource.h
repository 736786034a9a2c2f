// The lease record of a sandbox's network endpoint.
//
// A lease is exchanged as the JSON text of a NetResource, and that text is also the lease's
// identity: the interface pool stores it, compares it byte for byte and hands it to the runtimes.
// The encoding is therefore fixed: keys in declaration order, no white space, MAC and mask bytes
// as padded standard Base64, addresses in their text form. Decoding a text that this encoder made
// and encoding it again gives the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::networkmanager {

// Every lease made now carries this schema version; 0 marks a lease of an older form.
inline constexpr int64_t NetResourceSchemaVersion = 1;

inline constexpr std::string_view kEndpointTypeTap = "tap";
inline constexpr std::string_view kEndpointTypeVeth = "veth";
inline constexpr std::string_view kLifecycleEphemeral = "ephemeral";

// The host-side device of an endpoint. JSON keys are the member names.
struct HostInterface {
  int64_t Index = 0;
  int64_t MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // null in JSON when empty
  uint64_t Flags = 0;  // 1 up, 2 broadcast, 4 loopback, 8 point-to-point, 16 multicast, 32 running

  bool operator==(const HostInterface&) const = default;
};

struct NetResource {
  int64_t SchemaVersion = 0;               // "schemaVersion", left out when 0
  std::string EndpointType;                // "endpointType", left out when empty
  std::vector<uint8_t> GuestMAC;           // "guestMAC", left out when empty
  std::optional<HostInterface> Interface;  // "interface", null when absent
  std::string Ip;                          // "ip", text form ("" when unset)
  std::vector<uint8_t> Mask;               // "mask", null when empty
  std::string Gateway;                     // "gateway", text form
  std::string Type;                        // "type"
  std::string NetNSPath;                   // "netnsPath", left out when empty
  std::string Lifecycle;                   // "lifecycle", left out when empty

  // The lease text; the empty text when the record cannot be encoded (an address that does not
  // parse).
  std::string ToString() const;
  // The MAC the sandbox's own interface must carry: GuestMAC when set, else the host interface's
  // hardware address, else empty.
  std::vector<uint8_t> GuestHardwareAddr() const;

  // Decodes `text` into this record, replacing every member.
  [[nodiscard]] errord::Error FromString(std::string_view text);

  bool operator==(const NetResource&) const = default;
};

// Decodes a lease text.
[[nodiscard]] errord::Result<NetResource> NewNetResource(std::string_view text);

}  // namespace corvalod::networkmanager
