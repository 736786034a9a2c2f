// runc endpoints: a veth pair per sandbox, its host end on the bridge and its peer as "eth0" in
// the named namespace /var/run/netns/runc-<sandbox ID>. They count against the pool's limit and
// take their address from the pool, and are destroyed, never reused, when released.
#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/util/netaddr.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {

errord::Result<std::string> InterfacePool::AllocateEphemeral(const std::string& sandbox_id) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::Unexpected(errord::ErrUnavailable);
  if (!config::IsValidSandboxID(sandbox_id)) {
    return errord::Unexpected(errord::Errorf("invalid sandbox ID %q", sandbox_id));
  }
  // At the limit, the slot of the oldest idle TAP passes to the new endpoint.
  auto reserved = slots_.ReserveOrEvict();
  if (!reserved) return errord::Unexpected(errord::ErrResourceExhausted);
  pool::Slot slot = std::move(reserved->slot);
  if (reserved->evicted) {
    if (auto err = doDestroy(*reserved->evicted)) {
      slots_.PushIdle(*reserved->evicted);
      slot.Keep();
      return errord::Unexpected(errord::Errorf("evict idle interface for ephemeral network: %w", err));
    }
  }
  auto created = doCreateEphemeral();
  if (!created) return errord::Unexpected(created.error());
  auto rollback = [&](errord::Error err, const std::string& text, const std::string& ns) {
    return errord::Unexpected(errord::Join(err, rollbackEphemeralCreation(text, ns, std::move(slot))));
  };
  auto res = NewNetResource(*created);
  if (!res) return rollback(res.error(), *created, "");
  res->Lifecycle = std::string(kLifecycleEphemeral);
  res->NetNSPath = std::string(kEphemeralNetNSDir) + "/runc-" + sandbox_id;
  std::string text = res->ToString();
  auto path = setupEphemeral(sandbox_id, *res);
  if (!path) return rollback(path.error(), text, res->NetNSPath);
  res->NetNSPath = *path;
  text = res->ToString();
  auto marked = markUsing(text);
  if (!marked) return rollback(marked.error(), text, res->NetNSPath);
  if (auto err = leases_.Save()) {
    leases_.Remove(*marked);
    return rollback(err, *marked, res->NetNSPath);
  }
  slot.Keep();
  return marked;
}

errord::Result<std::string> InterfacePool::doCreateEphemeral() {
  std::lock_guard lock(deviceMu_);
  std::optional<std::string> next = idleIp_.TryPop();
  if (!next) return errord::Unexpected(errord::Error::New("no idle ip available"));
  const std::string ip = std::move(*next);
  auto peer = createDevice(ip);
  if (!peer) {
    idleIp_.Push(ip);
    return errord::Unexpected(peer.error());
  }
  NetResource res;
  res.SchemaVersion = NetResourceSchemaVersion;
  res.EndpointType = std::string(kEndpointTypeVeth);
  res.GuestMAC = peer->hardware_addr;
  res.Interface = interfaceFromLink(*peer);
  res.Ip = ip;
  res.Mask = mask_;
  res.Gateway = BridgeIp_;
  res.Type = "bridge";
  std::string text = res.ToString();
  logging::Debugf("add network interface %v", text);
  return text;
}

errord::Result<netlink::Link> InterfacePool::createDevice(const std::string& address) {
  const auto [hv, pv] = util::IpToVeth(address);
  auto host = nl_->LinkByName(hv);
  if (!host) {
    if (!netlink::IsLinkNotFound(host.error())) {
      return errord::Unexpected(errord::Errorf("get host device %s failed: %v", hv, host.error()));
    }
    if (auto err = nl_->LinkAddVeth(hv, pv)) {
      return errord::Unexpected(errord::Errorf("create ip link failed: %v", err));
    }
    host = nl_->LinkByName(hv);
    if (!host) return errord::Unexpected(errord::Errorf("get host device %s failed: %v", hv, host.error()));
  }
  if (auto err = nl_->LinkSetUp(host->index)) {
    return errord::Unexpected(errord::Errorf("set host veth up failed: %v", err));
  }
  if (host->master_index == 0) {
    errord::Error err = bridgeLink_ ? nl_->LinkSetMaster(host->index, bridgeLink_->index)
                                    : errord::Errorf("%w: %s", netlink::ErrLinkNotFound, kBridgeName);
    if (err) return errord::Unexpected(errord::Errorf("LinkSetMaster failed: %v", err));
  }
  auto peer = nl_->LinkByName(pv);
  if (!peer) return errord::Unexpected(errord::Errorf("get peer device %s failed: %v", pv, peer.error()));
  if (auto err = nl_->LinkSetUp(peer->index)) {
    return errord::Unexpected(errord::Errorf("set peer veth up failed: %v", err));
  }
  // The peer's forwarding is switched off in its own namespace (setupEphemeralNetwork): whatever
  // is set here is lost when it moves.
  return peer;
}

errord::Result<std::string> InterfacePool::setupEphemeral(const std::string& sandboxID,
                                                          const NetResource& record) {
  if (options_.setupNetNS) return options_.setupNetNS(sandboxID, record);
  return setupEphemeralNetwork(*nl_, sandboxID, record, options_.sysctlRoot);
}

errord::Error InterfacePool::rollbackEphemeralCreation(const std::string& lease, const std::string& nsPath,
                                                       pool::Slot slot) {
  errord::Error destroy_err = doDestroy(lease);
  if (destroy_err) {
    // The pair may remain: its address stays reserved as a quarantined lease.
    leases_.Add(lease);
    slot.Keep();
  } else {
    slot.GiveBack();
  }
  errord::Error ns_err = nsPath.empty() ? errord::Error() : deleteEphemeral(nsPath);
  return errord::Join(destroy_err, ns_err);
}

errord::Error InterfacePool::releaseEphemeral(const std::string& lease, const NetResource& record) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::ErrUnavailable;
  std::lock_guard lock(leaseMu_);
  if (!leases_.Remove(lease)) return deleteEphemeral(record.NetNSPath);
  pool::Slot slot = slots_.Claim();
  if (auto err = doDestroy(lease)) {
    leases_.Add(lease);
    slot.Keep();
    return err;
  }
  slot.GiveBack();
  errord::Error store_err = leases_.Save();
  errord::Error ns_err = deleteEphemeral(record.NetNSPath);
  return errord::Join(ns_err, store_err);
}

errord::Error InterfacePool::deleteEphemeral(const std::string& path) {
  if (options_.deleteNetNS) return options_.deleteNetNS(path);
  return deleteEphemeralNetNS(path);
}

errord::Result<std::vector<std::string>> InterfacePool::ephemeralNamespaces() {
  if (options_.listNetNS) return options_.listNetNS();
  return listNamedNetNS();
}

}  // namespace corvalod::networkmanager
