// Pooled TAP endpoints: creation, the lease record, and the check and repair before a TAP changes
// hands.
#include <linux/if.h>

#include "internal/logging/logging.h"
#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "internal/util/undo.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {
namespace {

// Writes two lowercase hex digits per byte with colons between, so bytes 2 and 10 give "02:0a"; an
// empty address gives an empty string.
std::string FormatMAC(const std::vector<uint8_t>& mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += errord::Sprintf("%02x", mac[i]);
  }
  return out;
}

}  // namespace

HostInterface interfaceFromLink(const netlink::Link& link) {
  HostInterface out;
  out.Index = link.index;
  out.MTU = link.mtu;
  out.Name = link.name;
  out.HardwareAddr = link.hardware_addr;
  // The kernel's bits are renumbered, not copied: IFF_RUNNING is 0x40 there and 32 here. A link
  // that is up, broadcast, running and multicast has 0x1043 in the kernel and 1 + 2 + 16 + 32 = 51
  // here.
  uint64_t flags = 0;
  if (link.flags & IFF_UP) flags |= 1;
  if (link.flags & IFF_BROADCAST) flags |= 2;
  if (link.flags & IFF_LOOPBACK) flags |= 4;
  if (link.flags & IFF_POINTOPOINT) flags |= 8;
  if (link.flags & IFF_MULTICAST) flags |= 16;
  if (link.flags & IFF_RUNNING) flags |= 32;
  out.Flags = flags;
  return out;
}

// The MAC is a pure function of prefix and address, which lets setTapState recompute it later and
// compare. An address value of 0x0a000105 gives 02, the prefix, then 0a:00:01:05. The leading 0x02
// marks a locally administered unicast address.
errord::Result<std::vector<uint8_t>> deterministicMAC(uint8_t prefix, const std::string& address) {
  auto a = util::ParseIPv4(address);
  if (!a) {
    return errord::Unexpected(errord::Errorf("deterministic endpoint MAC requires IPv4, got %q", address));
  }
  return std::vector<uint8_t>{0x02,
                              prefix,
                              static_cast<uint8_t>(*a >> 24),
                              static_cast<uint8_t>(*a >> 16),
                              static_cast<uint8_t>(*a >> 8),
                              static_cast<uint8_t>(*a)};
}

errord::Result<netlink::Link> InterfacePool::createTapDevice(const std::string& address) {
  if (!util::ParseIPv4(address)) {
    return errord::Unexpected(errord::Errorf("create TAP requires IPv4, got %q", address));
  }
  const std::string name = util::IpToTap(address);
  // Only a clear "not found" lets creation go on. The undo step below deletes by name, so a device
  // that was already there must be refused before that step is registered.
  if (auto existing = nl_->LinkByName(name)) {
    return errord::Unexpected(errord::Errorf("refuse to replace existing TAP %s", name));
  } else if (!netlink::IsLinkNotFound(existing.error())) {
    return errord::Unexpected(errord::Errorf("query TAP %s: %w", name, existing.error()));
  }
  netlink::TapOptions tap{.name = name, .persist = true, .owner = 0, .group = 0};
  // With no bridge, or no positive MTU on it, the option keeps its default.
  if (bridgeLink_ && bridgeLink_->mtu > 0) tap.mtu = bridgeLink_->mtu;
  if (auto err = nl_->LinkAddTap(tap)) {
    return errord::Unexpected(errord::Errorf("create persistent TAP %s: %w", name, err));
  }
  // From here the TAP exists and is persistent, so it would outlive a failed call; each later
  // error return goes through fail, which runs this deletion. It looks the link up again because
  // no index is known yet.
  util::Undo undo;
  undo.Add([&] {
    if (auto link = nl_->LinkByName(name)) (void)nl_->LinkDel(link->index);
  });
  auto fail = [&](errord::Error err) { return errord::Unexpected(undo.Run(std::move(err))); };
  auto link = nl_->LinkByName(name);
  if (!link) return fail(errord::Errorf("find created TAP %s: %w", name, link.error()));
  auto mac = deterministicMAC(kHostMACPrefix, address);
  if (!mac) return fail(mac.error());
  if (auto err = nl_->LinkSetHardwareAddr(link->index, *mac)) {
    return fail(errord::Errorf("set TAP %s host MAC: %w", name, err));
  }
  const int master = bridgeLink_ ? bridgeLink_->index : 0;
  // Index 0 stands for a missing bridge. That case becomes a wrapped not-found error, so it takes
  // the same failure path as a refused attach.
  errord::Error attach = master ? nl_->LinkSetMaster(link->index, master)
                                : errord::Errorf("%w: %s", netlink::ErrLinkNotFound, kBridgeName);
  if (attach) return fail(errord::Errorf("attach TAP %s to %s: %w", name, kBridgeName, attach));
  // A pooled TAP stays down while idle; setTapState brings it up.
  if (auto err = nl_->LinkSetDown(link->index)) {
    return fail(errord::Errorf("set idle TAP %s down: %w", name, err));
  }
  // The first lookup predates the MAC and bridge changes, so the link is read again for the
  // caller. The undo stays armed until this read succeeds.
  auto reloaded = nl_->LinkByName(name);
  if (!reloaded) return fail(errord::Errorf("reload TAP %s: %w", name, reloaded.error()));
  undo.Dismiss();
  return reloaded;
}

errord::Result<NetResource> InterfacePool::tapResource(const netlink::Link& link,
                                                       const std::string& address) {
  // This also proves that the address parses, which the dereference further down relies on.
  auto guest = deterministicMAC(kGuestMACPrefix, address);
  if (!guest) return errord::Unexpected(guest.error());
  NetResource res;
  res.SchemaVersion = NetResourceSchemaVersion;
  res.EndpointType = std::string(kEndpointTypeTap);
  res.GuestMAC = *guest;
  res.Interface = interfaceFromLink(link);
  res.Ip = util::FormatIPv4(*util::ParseIPv4(address));
  res.Mask = mask_;
  res.Gateway = BridgeIp_;
  res.Type = "bridge";
  return res;
}

// Checks the record against the kernel, repairs what the host side can restore, and switches the
// link up or down last. An error part way leaves earlier repairs in place. Of the record, only the
// interface index may change.
errord::Error InterfacePool::setTapState(NetResource* resource, bool up) {
  if (!resource || !resource->Interface) return errord::Error::New("TAP resource interface is missing");
  // Tested before the endpoint type, so a record with a newer schema is refused whatever its type.
  if (resource->SchemaVersion > NetResourceSchemaVersion) {
    return errord::Errorf("unsupported network resource schema %d (max %d)", resource->SchemaVersion,
                          NetResourceSchemaVersion);
  }
  // Other endpoint types succeed untouched.
  if (resource->EndpointType != kEndpointTypeTap) return {};
  if (!util::ParseIPv4(resource->Ip)) {
    return errord::Errorf("TAP resource has invalid IPv4 address %q", resource->Ip);
  }
  const std::string name = util::IpToTap(resource->Ip);
  // The name is derived from the address, so a mismatch means the record mixes two endpoints; it
  // fails before any link is changed.
  if (resource->Interface->Name != name) {
    return errord::Errorf("TAP resource identity mismatch: interface %q, want %q",
                          resource->Interface->Name, name);
  }
  auto link = links().LinkByName(name);
  if (!link) return errord::Errorf("find pooled TAP %s: %w", name, link.error());
  if (link->Type() != "tuntap") {
    return errord::Errorf("pooled endpoint %s has type %q, want tuntap", name, link->Type());
  }
  if (!bridgeLink_) return errord::Errorf("pooled TAP %s has no %s to attach to", name, kBridgeName);
  // Being on another bridge, or on none, is repaired rather than reported as an error.
  if (link->master_index != bridgeLink_->index) {
    if (auto err = links().LinkSetMaster(*link, *bridgeLink_)) {
      return errord::Errorf("reattach pooled TAP %s to %s: %w", name, kBridgeName, err);
    }
    logging::Warnf("networkmanager: repaired pooled TAP %s bridge attach (was not on %s)", name, kBridgeName);
  }
  auto host_mac = deterministicMAC(kHostMACPrefix, resource->Ip);
  if (!host_mac) return host_mac.error();
  if (link->hardware_addr != *host_mac) {
    if (auto err = links().LinkSetHardwareAddr(*link, *host_mac)) {
      return errord::Errorf("restore pooled TAP %s host MAC to %s: %w", name, FormatMAC(*host_mac), err);
    }
    logging::Warnf("networkmanager: repaired pooled TAP %s host MAC %s -> %s", name,
                   FormatMAC(link->hardware_addr), FormatMAC(*host_mac));
  }
  auto guest_mac = deterministicMAC(kGuestMACPrefix, resource->Ip);
  if (!guest_mac) return guest_mac.error();
  // Unlike the host MAC, the guest MAC is compared in the record, not on the link, and a
  // difference is an error instead of a repair.
  if (resource->GuestHardwareAddr() != *guest_mac) {
    return errord::Errorf("pooled TAP %s guest MAC is %s, want %s", name,
                          FormatMAC(resource->GuestHardwareAddr()), FormatMAC(*guest_mac));
  }
  // A TAP that was re-created under the same name has a new index. A recorded 0 counts as unknown
  // and is left alone. The new value goes into the caller's record only; nothing is stored here.
  if (resource->Interface->Index != 0 && resource->Interface->Index != link->index) {
    logging::Warnf("networkmanager: pooled TAP %s index drifted (%d, lease records %d); refreshing lease",
                   name, link->index, resource->Interface->Index);
    resource->Interface->Index = link->index;
  }
  // Coming last, this raises the TAP only once its bridge and MAC checks have passed.
  if (up) {
    if (auto err = links().LinkSetUp(*link)) return errord::Errorf("activate pooled TAP %s: %w", name, err);
  } else {
    if (auto err = links().LinkSetDown(*link)) return errord::Errorf("deactivate pooled TAP %s: %w", name, err);
  }
  return {};
}

}  // namespace corvalod::networkmanager
