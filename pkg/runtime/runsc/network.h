// A gVisor sandbox's network set-up: the TAP device it is given and the records of
// "containerManager.SetNetworkArgs" that describe its links and routes. IPv4 only.
//
// The records are encoded exactly as runsc decodes them: members under their own names in
// declaration order, addresses as text ("" when absent), masks and hardware addresses as padded
// standard Base64 (null when absent), absent lists as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/runtime/runsc/urpc.h"

namespace corvalod::runtime::runsc {

using Bytes = std::vector<uint8_t>;

// One sandbox's network, built by the handler from its lease.
struct NetworkConfig {
  std::optional<networkmanager::HostInterface> Interface;  // the host TAP device
  Bytes LinkAddress;                                       // the guest MAC
  Bytes IP;                                                // 4 bytes or the 16-byte mapped form
  Bytes Mask;
  Bytes Gateway;
};

struct ipWithPrefix {
  Bytes Address;
  int PrefixLen = 0;
};

struct ipNet {
  Bytes IP;
  Bytes Mask;
};

struct route {
  ipNet Destination;
  Bytes Gateway;
  uint32_t MTU = 0;
};

struct defaultRoute {
  route Route;
  std::string Name;
};

struct neighbor {
  Bytes IP;
  Bytes HardwareAddr;
};

struct loopbackLink {
  std::string Name;
  std::optional<std::vector<ipWithPrefix>> Addresses;
  std::optional<std::vector<route>> Routes;
  bool GVisorGRO = false;
};

// The queueing discipline sent for the TAP link.
inline constexpr int qDiscFIFO = 1;

struct fdBasedLink {
  std::string Name;
  int InterfaceIndex = 0;
  int MTU = 0;
  std::optional<std::vector<ipWithPrefix>> Addresses;
  std::optional<std::vector<route>> Routes;
  uint32_t GSOMaxSize = 0;
  bool GVisorGSOEnabled = false;
  bool GVisorGRO = false;
  bool TXChecksumOffload = false;
  bool RXChecksumOffload = false;
  Bytes LinkAddress;
  int QDisc = 0;
  uint64_t TBFRate = 0;
  uint32_t TBFBurst = 0;
  std::optional<std::vector<neighbor>> Neighbors;
  int NumChannels = 0;
  int ProcessorsPerChannel = 0;
};

// The argument of "containerManager.SetNetworkArgs"; its descriptors are the TAP device.
struct createLinksAndRoutesArgs : filePayloadRecord {
  std::optional<std::vector<loopbackLink>> LoopbackLinks;
  std::optional<std::vector<fdBasedLink>> FDBasedLinks;
  defaultRoute Defaultv4Gateway;
  defaultRoute Defaultv6Gateway;
  bool PCAP = false;
  bool LogPackets = false;
  bool NATBlob = false;
  bool PauseExternalNetworking = false;
  bool AllowConnectedOnSave = false;

  nlohmann::ordered_json ToJSON() const;
};

// An address as its text: dotted decimal for IPv4 (also in the mapped form), the compressed form
// for IPv6, "" when empty.
std::string addressText(const Bytes& ip);

// Attaches to the existing TAP device named in `iface` (no packet-information header, one queue)
// and returns its descriptor, non-blocking, as "runsc-tap-device-fd".
[[nodiscard]] errord::Result<FilePtr> OpenTAP(const networkmanager::HostInterface& iface);

// The network records for the sandbox; refused before anything is sent when the input is not a
// complete IPv4 set-up.
[[nodiscard]] errord::Result<createLinksAndRoutesArgs> BuildNetworkArgs(
    const FilePtr& tap, const NetworkConfig& config);

}  // namespace corvalod::runtime::runsc
