/*
 * Turns a host TAP interface and an IPv4 setup into the arguments that give a sandbox its network.
 * OpenTAP yields a non-blocking descriptor; BuildNetworkArgs checks it together with the addresses
 * and fills in a loopback link, one TAP link and the default route; ToJSON then writes everything
 * except the descriptor, which stays in Files. Addresses remain raw bytes until ToJSON, where they
 * become text, while masks and hardware addresses become base64. No state is kept between calls,
 * and failures in opening or checking come back as errors.
 */
#include "pkg/runtime/runsc/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "internal/util/netaddr.h"
#include "internal/util/unique_fd.h"

namespace corvalod::runtime::runsc {

namespace {

using errord::Error;
using json = nlohmann::ordered_json;

// The leading 12 bytes of an IPv4-mapped IPv6 address, ::ffff:0:0/96.
constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 4-byte form of an IPv4 address (also of its 16-byte mapped form); empty otherwise.
Bytes to4(const Bytes& ip) {
  if (ip.size() == 4) return ip;
  // For example, 16 bytes ending in ff ff 0a 00 00 02 give 10.0.0.2. A genuine IPv6 address yields
  // the empty result, which BuildNetworkArgs reports as not being IPv4.
  if (ip.size() == 16 && std::memcmp(ip.data(), kV4InV6Prefix, 12) == 0) {
    return Bytes(ip.begin() + 12, ip.end());
  }
  return {};
}

std::string hexText(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

// An address as error texts show it ("<nil>" when empty, "?" and hex when of no address size).
std::string shownAddress(const Bytes& ip) {
  if (ip.empty()) return "<nil>";
  if (ip.size() != 4 && ip.size() != 16) return "?" + hexText(ip);
  return addressText(ip);
}

json base64OrNull(const Bytes& b) {
  // An empty value becomes null, as Go's encoding/json writes a nil byte slice.
  if (b.empty()) return nullptr;
  // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a terminating
  // NUL. A 6-byte MAC needs 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(),
                                static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

json toJSON(const ipWithPrefix& a) {
  return json{{"Address", addressText(a.Address)}, {"PrefixLen", a.PrefixLen}};
}

json toJSON(const route& r) {
  return json{{"Destination",
               json{{"IP", addressText(r.Destination.IP)}, {"Mask", base64OrNull(r.Destination.Mask)}}},
              {"Gateway", addressText(r.Gateway)},
              {"MTU", r.MTU}};
}

json toJSON(const neighbor& n) {
  return json{{"IP", addressText(n.IP)}, {"HardwareAddr", base64OrNull(n.HardwareAddr)}};
}

json toJSON(const defaultRoute& d) { return json{{"Route", toJSON(d.Route)}, {"Name", d.Name}}; }

// Both must be declared ahead of listJSON: its toJSON(v) finds by ordinary lookup just the
// overloads declared before the template, and argument-dependent lookup does not search this
// unnamed namespace.
json toJSON(const loopbackLink& l);
json toJSON(const fdBasedLink& l);

template <typename T>
json listJSON(const std::optional<std::vector<T>>& list) {
  // A list that was never set becomes null, while one that is set but empty becomes [].
  if (!list) return nullptr;
  json out = json::array();
  for (const auto& v : *list) out.push_back(toJSON(v));
  return out;
}

json toJSON(const loopbackLink& l) {
  return json{{"Name", l.Name},
              {"Addresses", listJSON(l.Addresses)},
              {"Routes", listJSON(l.Routes)},
              {"GVisorGRO", l.GVisorGRO}};
}

json toJSON(const fdBasedLink& l) {
  return json{{"Name", l.Name},
              {"InterfaceIndex", l.InterfaceIndex},
              {"MTU", l.MTU},
              {"Addresses", listJSON(l.Addresses)},
              {"Routes", listJSON(l.Routes)},
              {"GSOMaxSize", l.GSOMaxSize},
              {"GVisorGSOEnabled", l.GVisorGSOEnabled},
              {"GVisorGRO", l.GVisorGRO},
              {"TXChecksumOffload", l.TXChecksumOffload},
              {"RXChecksumOffload", l.RXChecksumOffload},
              {"LinkAddress", base64OrNull(l.LinkAddress)},
              {"QDisc", l.QDisc},
              {"TBFRate", l.TBFRate},
              {"TBFBurst", l.TBFBurst},
              {"Neighbors", listJSON(l.Neighbors)},
              {"NumChannels", l.NumChannels},
              {"ProcessorsPerChannel", l.ProcessorsPerChannel}};
}

}  // namespace

std::string addressText(const Bytes& ip) {
  if (ip.empty()) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (Bytes v4 = to4(ip); !v4.empty()) {
    ::inet_ntop(AF_INET, v4.data(), buf, sizeof(buf));
    return buf;
  }
  if (ip.size() == 16) {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
    return buf;
  }
  return "?" + hexText(ip);
}

// The key names are the format the receiver reads, so renaming one changes the protocol. A default
// gateway that was not set is still written, with empty texts and null masks.
nlohmann::ordered_json createLinksAndRoutesArgs::ToJSON() const {
  return json{{"LoopbackLinks", listJSON(LoopbackLinks)},
              {"FDBasedLinks", listJSON(FDBasedLinks)},
              {"Defaultv4Gateway", toJSON(Defaultv4Gateway)},
              {"Defaultv6Gateway", toJSON(Defaultv6Gateway)},
              {"PCAP", PCAP},
              {"LogPackets", LogPackets},
              {"NATBlob", NATBlob},
              {"PauseExternalNetworking", PauseExternalNetworking},
              {"AllowConnectedOnSave", AllowConnectedOnSave}};
}

errord::Result<FilePtr> OpenTAP(const networkmanager::HostInterface& iface) {
  auto fd = util::OpenFd("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (!fd) return errord::Errorf("open /dev/net/tun for %s: %w", iface.Name, fd.error());
  struct ifreq req = {};
  // The name needs room for its terminating NUL, which the zeroed request supplies. With the
  // 16-byte field, 15 characters fit; a longer name is refused, since a shortened one could match
  // another interface.
  if (iface.Name.size() >= sizeof(req.ifr_name)) {
    return errord::Errorf("build TAP request for %s: %w", iface.Name, Error::FromErrno(EINVAL));
  }
  std::memcpy(req.ifr_name, iface.Name.data(), iface.Name.size());
  // IFF_TAP selects whole Ethernet frames, and IFF_NO_PI removes the packet information header the
  // kernel would otherwise put before each one.
  req.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd->Get(), TUNSETIFF, &req) < 0) {
    return errord::Errorf("attach runsc to TAP %s: %w", iface.Name, Error::FromErrno(errno));
  }
  // The current flags are read first so that setting O_NONBLOCK keeps the others.
  const int flags = ::fcntl(fd->Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd->Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return errord::Errorf("set runsc TAP %s non-blocking: %w", iface.Name,
                          Error::FromErrno(errno));
  }
  return std::make_shared<File>(File{std::move(*fd), "runsc-tap-device-fd"});
}

errord::Result<createLinksAndRoutesArgs> BuildNetworkArgs(const FilePtr& tap,
                                                          const NetworkConfig& config) {
  if (!config.Interface) return Error::New("network interface is nil");
  if (!tap) return Error::New("TAP file is nil");
  if (config.LinkAddress.empty()) return Error::New("guest link MAC is empty");
  const Bytes ip = to4(config.IP);
  if (ip.empty()) {
    return errord::Errorf("only IPv4 network is supported in the first open-source runsc adapter, got %q",
                          shownAddress(config.IP));
  }
  const Bytes gateway = to4(config.Gateway);
  if (gateway.empty()) {
    return errord::Errorf("only IPv4 gateway is supported in the first open-source runsc adapter, got %q",
                          shownAddress(config.Gateway));
  }
  // Must pass before the mask is indexed below. A result of zero or less is refused, so the link
  // always has a real subnet.
  const int prefix = util::MaskPrefixLength(config.Mask);
  if (prefix <= 0) {
    return errord::Errorf("invalid IPv4 mask %v",
                          config.Mask.empty() ? std::string("<nil>") : hexText(config.Mask));
  }
  const auto& iface = *config.Interface;

  createLinksAndRoutesArgs args;
  // The arguments share ownership of the TAP file, which keeps the descriptor open for as long as
  // they exist.
  args.Files = {tap};
  args.LoopbackLinks = std::vector<loopbackLink>{loopbackLink{
      .Name = "lo",
      .Addresses = std::vector<ipWithPrefix>{{.Address = {127, 0, 0, 1}, .PrefixLen = 8},
                                             {.Address = Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                               0, 0, 0, 1},
                                              .PrefixLen = 128}},
  }};
  Bytes subnet(4);
  for (size_t i = 0; i < 4; ++i) subnet[i] = ip[i] & config.Mask[i];
  fdBasedLink link{
      .Name = iface.Name,
      .InterfaceIndex = 0,
      .MTU = static_cast<int>(iface.MTU),
      .Addresses = std::vector<ipWithPrefix>{{.Address = ip, .PrefixLen = prefix}},
      .Routes = std::vector<route>{{.Destination = {.IP = subnet, .Mask = config.Mask}}},
      .LinkAddress = config.LinkAddress,
      .QDisc = qDiscFIFO,
      .NumChannels = 1,
  };
  args.FDBasedLinks = std::vector<fdBasedLink>{std::move(link)};
  // The all-zero destination and mask match every IPv4 address. Name has to equal the link's name
  // above, since it ties the route to that link.
  args.Defaultv4Gateway = defaultRoute{
      .Route = {.Destination = {.IP = {0, 0, 0, 0}, .Mask = {0, 0, 0, 0}}, .Gateway = gateway},
      .Name = iface.Name};
  return args;
}

}  // namespace corvalod::runtime::runsc
