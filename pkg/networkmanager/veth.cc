// runc endpoints: a veth pair per sandbox, its host end on the bridge and its peer as "eth0" in
// the named namespace /var/run/netns/runc-<sandbox ID>. They count against the pool's limit and
// take their address from the pool, and are destroyed, never reused, when released. Each is built
// in a namespace with no name yet, its peer created straight inside it, and gets its name at
// Start. Once one has been asked for, the runc worker keeps a few built ahead, so that a Start
// only binds the name; released ones are torn down behind the release.
#include <sys/stat.h>

#include "config/config.h"
#include "internal/logging/logging.h"
#include "internal/util/netaddr.h"
#include "internal/util/undo.h"
#include "pkg/networkmanager/interface_pool.h"

namespace corvalod::networkmanager {

errord::Result<std::string> InterfacePool::allocateEphemeral(const config::SandboxID& sandbox_id,
                                                             bool deferred) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::Unexpected(errord::ErrUnavailable);
  // An endpoint built ahead only needs its name. At the limit, the slot of the oldest idle TAP
  // passes to the new endpoint, an endpoint still being torn down after its release gives its
  // slot back first, and the idle cache's upkeep under way (an endpoint being built ahead, a TAP
  // of the fill) is waited for.
  std::optional<readyEndpoint> ready;
  std::optional<pool::IdleSlots<std::string>::Evicting> reserved;
  {
    pool::SlotCounter::Search search(slots_);
    for (;;) {
      if ((ready = popReady())) break;
      reserved = slots_.ReserveOrEvict();
      if (!reserved && awaitTeardowns()) reserved = slots_.ReserveOrEvict();
      if (reserved) break;
      if (!search.Retry()) return errord::Unexpected(errord::ErrResourceExhausted);
    }
  }
  if (ready) return leaseReady(sandbox_id, std::move(*ready), deferred);
  pool::Slot slot = std::move(reserved->slot);
  if (reserved->evicted) {
    if (auto err = doDestroy(*reserved->evicted)) {
      slots_.PushIdle(*reserved->evicted);
      slot.Keep();
      return errord::Unexpected(errord::Errorf("evict idle interface for ephemeral network: %w", err));
    }
  }
  if (!options_.setupNetNS) {
    // Built on the spot as the worker builds them ahead, then named; on a netlink handle of its
    // own, since a handle answers one request at a time and concurrent Starts would queue on it.
    auto own = netlink::Handle::Open();
    auto built = buildEphemeral(own ? **own : *nl_, std::move(slot));
    if (!built) return errord::Unexpected(built.error());
    return leaseReady(sandbox_id, std::move(*built), deferred);
  }
  auto created = doCreateEphemeral();
  if (!created) return errord::Unexpected(created.error());
  // The pair (under the record it was last written as) and the namespace, as far as they exist.
  std::string lease = *created;
  std::string ns;
  util::Undo undo;
  undo.Add([&] { return rollbackEphemeralCreation(lease, ns, std::move(slot)); });
  auto res = NewNetResource(*created);
  if (!res) return errord::Unexpected(undo.Run(res.error()));
  res->Lifecycle = std::string(kLifecycleEphemeral);
  res->NetNSPath = std::string(kEphemeralNetNSDir) + "/runc-" + sandbox_id.str();
  lease = res->ToString();
  ns = res->NetNSPath;
  auto path = setupEphemeral(sandbox_id, *res);
  if (!path) return errord::Unexpected(undo.Run(path.error()));
  res->NetNSPath = *path;
  lease = res->ToString();
  ns = res->NetNSPath;
  auto marked = markUsing(lease);
  if (!marked) return errord::Unexpected(undo.Run(marked.error()));
  lease = *marked;
  undo.Add([this, marked = *marked] { leases_.Remove(marked); });
  if (auto err = saveLeases(deferred)) return errord::Unexpected(undo.Run(err));
  undo.Dismiss();
  slot.Keep();
  return marked;
}

errord::Result<std::string> InterfacePool::leaseReady(const std::string& sandboxID, readyEndpoint ready,
                                                      bool deferred) {
  // The endpoint holds its slot already.
  pool::Slot slot = slots_.Claim();
  // The pair is deleted first (its host end takes the peer along), then the namespace ends: the
  // named one, once it exists, and the unnamed one with the last descriptor.
  std::string lease = ready.record;
  std::string ns;
  util::Undo undo;
  undo.Add([&] { ready.netns.Reset(); });
  undo.Add([&] { return rollbackEphemeralCreation(lease, ns, std::move(slot)); });
  auto res = NewNetResource(ready.record);
  if (!res) return errord::Unexpected(undo.Run(res.error()));
  res->Lifecycle = std::string(kLifecycleEphemeral);
  const std::string name = "runc-" + sandboxID;
  res->NetNSPath = std::string(kEphemeralNetNSDir) + "/" + name;
  const std::string text = res->ToString();
  lease = text;
  struct stat st {};
  if (lstat(res->NetNSPath.c_str(), &st) == 0) {
    ns = res->NetNSPath;
    return errord::Unexpected(
        undo.Run(errord::Errorf("network namespace %s already exists", res->NetNSPath)));
  } else if (errno != ENOENT) {
    return errord::Unexpected(undo.Run(errord::Errorf("inspect network namespace %s: %w",
                                                      res->NetNSPath, errord::Error::FromErrno(errno))));
  }
  if (auto err = bindNetNS(ready.netns.Get(), name)) return errord::Unexpected(undo.Run(err));
  ready.netns.Reset();
  ns = res->NetNSPath;
  auto marked = markUsing(text);
  if (!marked) return errord::Unexpected(undo.Run(marked.error()));
  lease = *marked;
  undo.Add([this, marked = *marked] { leases_.Remove(marked); });
  if (auto err = saveLeases(deferred)) return errord::Unexpected(undo.Run(err));
  undo.Dismiss();
  slot.Keep();
  return marked;
}

std::optional<InterfacePool::readyEndpoint> InterfacePool::popReady() {
  std::lock_guard lock(readyMu_);
  if (readyTarget_ > 0 && !wantReady_) {
    wantReady_ = true;
    readyCv_.notify_all();
  }
  if (ready_.empty()) return std::nullopt;
  readyEndpoint r = std::move(ready_.front());
  ready_.pop_front();
  readyCv_.notify_all();
  return r;
}

int64_t InterfacePool::LeaseHeadroom() const {
  // The endpoints built ahead are counted first: one built after this count took its unit before
  // it was queued, so the units read next are never short of it and nothing is counted twice.
  int64_t ready = 0;
  {
    std::lock_guard lock(readyMu_);
    ready = static_cast<int64_t>(ready_.size());
  }
  return ready + slots_.Available();
}

int InterfacePool::ReadyEphemeral() const {
  std::lock_guard lock(readyMu_);
  return static_cast<int>(ready_.size());
}

std::optional<pool::Slot> InterfacePool::evictReady() {
  std::optional<readyEndpoint> r;
  {
    std::lock_guard lock(readyMu_);
    if (ready_.empty()) return std::nullopt;
    r = std::move(ready_.back());
    ready_.pop_back();
  }
  pool::Slot slot = slots_.Claim();
  errord::Error err = doDestroy(r->record);
  r->netns.Reset();
  if (err) {
    // Its namespace has ended, which takes the pair with it once the kernel gets there; until a
    // restart its address stays out of use.
    logging::Warnf("evict runc endpoint built ahead: %v", err);
    slot.Keep();
    return std::nullopt;
  }
  return slot;
}

void InterfacePool::ephemeralLoop(const std::stop_token& stop) {
  // A handle of its own: moving a peer between namespaces holds a request for tens of
  // milliseconds, which must not hold up the requests of Starts on the pool's handle.
  std::shared_ptr<netlink::Handle> own;
  if (auto h = netlink::Handle::Open()) {
    own = std::move(*h);
  } else {
    logging::Warnf("open netlink handle for runc endpoints: %v", h.error());
    own = nl_;
  }
  auto nextTry = std::chrono::steady_clock::time_point::min();
  std::unique_lock lock(readyMu_);
  for (;;) {
    readyCv_.wait_until(lock, nextTry == std::chrono::steady_clock::time_point::min()
                                  ? std::chrono::steady_clock::now() + std::chrono::hours(1)
                                  : nextTry,
                        [&] {
                          return ephemeralStopping_ || stop.stop_requested() || !teardown_.empty() ||
                                 (wantReady_ && static_cast<int>(ready_.size()) < readyTarget_ &&
                                  std::chrono::steady_clock::now() >= nextTry);
                        });
    if (ephemeralStopping_ || stop.stop_requested()) return;
    if (!teardown_.empty()) {
      std::string lease = std::move(teardown_.front());
      teardown_.pop_front();
      lock.unlock();
      tearDown(lease);
      lock.lock();
      if (--pendingTeardowns_ == 0) teardownDone_.notify_all();
      nextTry = std::chrono::steady_clock::time_point::min();  // a slot may be free again
      continue;
    }
    if (!wantReady_ || static_cast<int>(ready_.size()) >= readyTarget_) continue;
    lock.unlock();
    // Upkeep of the cache of endpoints built ahead: it yields to Starts waiting for a slot, and
    // ends once the endpoint is queued (or its slot given back).
    bool built = false;
    if (std::optional<pool::UpkeepSlot> upkeep = slots_.ReserveUpkeep()) {
      built = buildReadyEndpoint(*own, std::move(upkeep->slot));
    }
    lock.lock();
    // No slot (every one is used, or a Start waits) or a failure: try again after a while, or
    // when a slot is freed.
    nextTry = built ? std::chrono::steady_clock::time_point::min()
                    : std::chrono::steady_clock::now() + std::chrono::seconds(1);
  }
}

bool InterfacePool::buildReadyEndpoint(netlink::Handle& nl, pool::Slot slot) {
  auto built = buildEphemeral(nl, std::move(slot));
  if (!built) {
    logging::Warnf("build runc endpoint ahead: %v", built.error());
    return false;
  }
  std::lock_guard lock(readyMu_);
  ready_.push_back(std::move(*built));
  return true;
}

errord::Result<InterfacePool::readyEndpoint> InterfacePool::buildEphemeral(netlink::Handle& nl, pool::Slot slot) {
  std::optional<std::string> next = idleIp_.TryPop();
  if (!next) return errord::Unexpected(errord::Error::New("no idle ip available"));
  const std::string ip = std::move(*next);
  const auto [hv, pv] = util::IpToVeth(ip);
  bool pairCreated = false;
  auto built = buildEphemeralEndpoint(nl,
                                      {.hostName = hv,
                                       .peerName = pv,
                                       .ip = ip,
                                       .mask = mask_,
                                       .gateway = BridgeIp_,
                                       .bridgeIndex = bridgeLink_ ? bridgeLink_->index : 0,
                                       .sysctlRoot = options_.sysctlRoot},
                                      &pairCreated);
  NetResource res;
  res.SchemaVersion = NetResourceSchemaVersion;
  res.EndpointType = std::string(kEndpointTypeVeth);
  // The peer's record as the kernel made it, under the name it has on the host's side.
  res.Interface = HostInterface{.Name = pv};
  if (built) {
    res.GuestMAC = built->peer.hardware_addr;
    res.Interface = interfaceFromLink(built->peer);
    res.Interface->Name = pv;
  }
  res.Ip = ip;
  res.Mask = mask_;
  res.Gateway = BridgeIp_;
  res.Type = "bridge";
  std::string text = res.ToString();
  if (!built) {
    if (!pairCreated) {
      idleIp_.Push(ip);
      return errord::Unexpected(built.error());
    }
    return errord::Unexpected(errord::Join(built.error(), rollbackEphemeralCreation(text, "", std::move(slot))));
  }
  logging::Debugf("add network interface %v", text);
  slot.Keep();
  return readyEndpoint{.record = std::move(text), .netns = std::move(built->netns)};
}

void InterfacePool::tearDown(const std::string& lease) {
  pool::Slot slot = slots_.Claim();
  if (auto err = doDestroy(lease)) {
    logging::Errorf("destroy released runc endpoint %s: %v; it stays leased until released again", lease, err);
    leases_.Add(lease);
    slot.Keep();
  } else {
    slot.GiveBack();
  }
  if (auto err = leases_.SaveIfDirty()) logging::Warnf("store released runc endpoint: %v", err);
}

void InterfacePool::stopEphemeralWorker() {
  {
    std::lock_guard lock(readyMu_);
    ephemeralStopping_ = true;
  }
  readyCv_.notify_all();
  teardownDone_.notify_all();
  if (ephemeralWorker_.joinable()) ephemeralWorker_.join();
}

errord::Result<std::string> InterfacePool::doCreateEphemeral() {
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
  // The peer's forwarding is switched off by the set-up hook in the peer's own namespace: whatever
  // is set here is lost when it moves.
  return peer;
}

errord::Result<std::string> InterfacePool::setupEphemeral(const std::string& sandboxID,
                                                          const NetResource& record) {
  return options_.setupNetNS(sandboxID, record);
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
  // The name goes now, so that the identifier can be started again at once; the pair (whose
  // deletion waits for the kernel's network grace periods), its slot and address, and the stored
  // lease list follow behind the answer. A daemon killed in between leaves a host end that no
  // stored lease names, or a stored lease whose sandbox is gone: the recovery destroys both.
  errord::Error ns_err = deleteEphemeral(record.NetNSPath);
  {
    std::lock_guard ready(readyMu_);
    teardown_.push_back(lease);
    ++pendingTeardowns_;
  }
  readyCv_.notify_all();
  return ns_err;
}

bool InterfacePool::awaitTeardowns() {
  std::unique_lock lock(readyMu_);
  if (pendingTeardowns_ == 0) return false;
  teardownDone_.wait(lock, [&] { return pendingTeardowns_ == 0 || ephemeralStopping_; });
  return true;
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
