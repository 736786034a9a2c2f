/*
 * Starts, serves and ends the pool of sandbox endpoints. NewInterfaceManager reads the stored
 * leases, sets up the bridge and its SNAT rules, lets load take up what is on the host, and then
 * starts the threads. A TAP goes from doCreate into the idle queue or straight to a caller,
 * through markUsing into leases_, and back by Recycle or out by doDestroy. The address queue, the
 * slot count and the leased set have to agree, so a step that fails either undoes the ones before
 * it or leaves the endpoint leased. ShutDown removes devices before the bridge they hang on.
 */
#include "pkg/networkmanager/interface_pool.h"

#include <arpa/inet.h>
#include <linux/if.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "internal/logging/logging.h"
#include "internal/util/netaddr.h"
#include "internal/util/fileutil.h"
#include "internal/util/strings.h"
#include "pkg/networkmanager/cpu.h"

namespace corvalod::networkmanager {
namespace {

pool::LeaseRecordTexts leaseTexts() {
  return {.key = kLeaseStoreKey,
          .costLog = "store network interface %v using id cost: %v ms",
          .encodeError = "encode network interface using id: %w",
          .storeError = "store network interface using id: %w",
          .saverWarning = "store network interface using id failed: %v"};
}

pool::LeaseRecordTexts lostTapTexts() {
  return {.key = kLostTapStoreKey,
          .costLog = "store lost pooled TAP leases %v cost: %v ms",
          .encodeError = "encode lost pooled TAP leases: %w",
          .storeError = "store lost pooled TAP leases: %w",
          .saverWarning = "store lost pooled TAP leases failed: %v"};
}

// A device that vanished between its lookup and its deletion: a veth pair goes with its peer's
// namespace, which the kernel tears down in the background.
bool goneMeanwhile(const errord::Error& err) {
  return errord::IsErrno(err, ENODEV) || netlink::IsLinkNotFound(err);
}

errord::Error noBackend(const std::string& name) {
  return errord::Errorf("no corresponding network manager for natBackend: %s", name);
}

// Looks the bridge up: found, absent (nullopt without error), or the lookup's error.
errord::Result<std::optional<netlink::Link>> findBridge(netlink::Handle& nl) {
  auto link = nl.LinkByName(kBridgeName);
  if (link) return std::optional<netlink::Link>(*link);
  if (netlink::IsLinkNotFound(link.error())) return std::optional<netlink::Link>();
  return errord::Unexpected(link.error());
}

// 4 for an IPv4 network, 6 for IPv6, 0 for anything else.
int ipNetVersion(int family) {
  if (family == AF_INET) return 4;
  if (family == AF_INET6) return 6;
  return 0;
}

// Keeps the interface's name beside its address so that the overlap error can say what the range
// collides with.
struct deviceIPNet {
  std::string Interface;
  netlink::Address Network;
};

// Whether two networks of one version contain one another's address.
bool ipNetOverlaps(const netlink::Address& a, const netlink::Address& b) {
  // Networks of different versions cannot overlap. Version 0 is turned away too, so inet_pton
  // below sees just AF_INET or AF_INET6.
  if (ipNetVersion(a.family) != ipNetVersion(b.family) || ipNetVersion(a.family) == 0) return false;
  unsigned char ab[16] = {}, bb[16] = {};
  if (inet_pton(a.family, a.ip.c_str(), ab) != 1 || inet_pton(b.family, b.ip.c_str(), bb) != 1) {
    return false;
  }
  const int bits = a.family == AF_INET ? 32 : 128;
  // Compares the first `prefix` bits, the highest bit of a byte first: i = 9 is byte 1, bit 6. A
  // prefix of 0 compares nothing and therefore contains every address of that version.
  auto contains = [bits](const unsigned char* net, int prefix, const unsigned char* ip) {
    prefix = std::clamp(prefix, 0, bits);
    for (int i = 0; i < prefix; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
    }
    return true;
  };
  return contains(ab, a.prefix_len, bb) || contains(bb, b.prefix_len, ab);
}

bool isLoopbackIP(const netlink::Address& a) {
  if (a.family == AF_INET) return a.ip.starts_with("127.");
  return a.ip == "::1";
}

errord::Error validateIPRangeNoOverlap(const std::string& ipRange,
                                       const std::vector<deviceIPNet>& nets) {
  // One candidate address is enough here, as just the gateway and the prefix length are used. The
  // range is compared as AF_INET, so IPv6 addresses in `nets` never collide with it.
  auto range = util::GenerateIp(ipRange, 1);
  if (!range) return errord::Errorf("parse ip_range %q: %w", ipRange, range.error());
  netlink::Address want{.family = AF_INET, .ip = range->gateway, .prefix_len = range->prefix_len};
  for (const auto& n : nets) {
    if (ipNetOverlaps(want, n.Network)) {
      return errord::Errorf(
          "configured network ip_range %s overlaps existing interface %s address %s; choose a "
          "different [plugin.network].ip_range",
          ipRange, n.Interface, errord::Sprintf("%s/%d", n.Network.ip, n.Network.prefix_len));
    }
  }
  return {};
}

// Only for a bridge about to be created: the range must not overlap an address of the host.
errord::Error checkIPRangeAvailable(netlink::Handle& nl, const std::string& ipRange) {
  // A failed listing stops the check instead of being skipped, because an address that could not
  // be read might be the one that overlaps. Loopback is left out twice, by interface flag and by
  // address, the latter for loopback addresses put on other interfaces.
  auto links = nl.LinkList();
  if (!links) return errord::Errorf("list interfaces: %w", links.error());
  std::vector<deviceIPNet> nets;
  for (const auto& link : *links) {
    if (link.flags & IFF_LOOPBACK) continue;
    auto addrs = nl.AddrList(link.index);
    if (!addrs) return errord::Errorf("list addresses for interface %s: %w", link.name, addrs.error());
    for (const auto& a : *addrs) {
      if (isLoopbackIP(a)) continue;
      nets.push_back({link.name, a});
    }
  }
  return validateIPRangeNoOverlap(ipRange, nets);
}

// Address and link-up belong to the creation of the bridge, while the MAC address and the SNAT
// rules are applied on every start, to a bridge found on the host as well. A failure leaves what
// was made so far in place; the caller decides whether cleanBridge may remove it.
errord::Error initBridge(netlink::Handle& nl, const NatBackendRegistry& registry,
                         const std::string& ipRange, const std::string& natBackend) {
  auto exists = findBridge(nl);
  if (!exists) {
    logging::Warnf("check bridge %s exists failed: %v", kBridgeName, exists.error());
    return exists.error();
  }
  if (!exists->has_value()) {
    logging::Infof("bridge %s not exists, create it", kBridgeName);
    if (auto err = nl.LinkAddBridge(kBridgeName)) return err;
    auto br = nl.LinkByName(kBridgeName);
    if (!br) return br.error();
    auto range = util::GenerateIp(ipRange, 1);
    if (!range) return range.error();
    if (auto err = nl.AddrAdd(br->index, range->gateway, range->prefix_len)) return err;
    if (auto err = nl.LinkSetUp(br->index)) return err;
  }
  // Looked up again because the link found by findBridge is empty when the bridge has just been
  // created; both paths need the index from here on.
  auto br = nl.LinkByName(kBridgeName);
  if (!br) return br.error();
  if (auto err = nl.LinkSetHardwareAddr(br->index, std::vector<uint8_t>(kBridgeMAC, kBridgeMAC + 6))) {
    return err;
  }
  auto backend = registry.Get(natBackend);
  if (!backend) return noBackend(natBackend);
  return backend->SetupSNATRules(ipRange);
}

// Undoes initBridge at whatever point it stopped: an absent bridge is no error, and the SNAT rules
// are cleaned up even when the bridge could not be deleted. Both errors are joined so that neither
// hides the other. It goes by the bridge's name, as the pool has not recorded a link yet.
errord::Error cleanBridge(netlink::Handle& nl, const NatBackendRegistry& registry,
                          const std::string& ipRange, const std::string& natBackend) {
  errord::Error bridge_err;
  auto br = findBridge(nl);
  if (!br) {
    bridge_err = errord::Errorf("find bridge %s: %w", kBridgeName, br.error());
  } else if (br->has_value()) {
    if (auto err = nl.LinkDel((*br)->index)) {
      bridge_err = errord::Errorf("delete bridge %s: %w", kBridgeName, err);
    }
  }
  errord::Error nat_err;
  if (auto backend = registry.Get(natBackend)) {
    if (auto err = backend->CleanupSNATRules(ipRange)) {
      nat_err = errord::Errorf("cleanup SNAT rules for %s: %w", ipRange, err);
    }
  } else {
    nat_err = noBackend(natBackend);
  }
  return errord::Join(bridge_err, nat_err);
}

}  // namespace

int MaxSandboxLimit(int maxInstanceNum) {
  if (maxInstanceNum < 1 || maxInstanceNum > maxVethNum) return maxVethNum;
  return maxInstanceNum;
}

// ---- construction ----

errord::Result<std::shared_ptr<InterfacePool>> NewInterfaceManager(
    std::shared_ptr<store::DbStore> db, const std::string& ipRange, int size, int cacheSize,
    const std::string& natBackend, const std::vector<std::string>& sandboxRoots,
    InterfacePoolOptions options) {
  const NatBackendRegistry& registry = options.registry ? *options.registry : NatBackends();

  auto record = pool::LoadLeaseRecord(db.get(), leaseTexts());
  if (!record) return errord::Unexpected(record.error());
  // A set, so a lease stored twice is adopted once. Whether it is empty also decides below if a
  // failed bridge set-up may be undone.
  std::unordered_set<std::string> leased;
  if (*record) {
    leased.insert((*record)->begin(), (*record)->end());
    logging::Infof("load network interface using id num: %v", leased.size());
  }

  // Read before the bridge is made, so a record that cannot be read stops the start with nothing
  // made.
  auto lost = pool::LoadLeaseRecord(db.get(), lostTapTexts());
  if (!lost) return errord::Unexpected(lost.error());

  auto range = util::GenerateIp(ipRange, maxVethNum);
  if (!range) return errord::Unexpected(range.error());

  auto nl_handle = netlink::Handle::Open();
  if (!nl_handle) return errord::Unexpected(nl_handle.error());
  std::shared_ptr<netlink::Handle> nl = std::move(*nl_handle);

  // The overlap check has to depend on this lookup: a bridge left by an earlier run carries the
  // range's own gateway address, and checking against it would refuse each restart.
  auto exists = findBridge(*nl);
  if (!exists) return errord::Unexpected(errord::Errorf("query bridge %s: %w", kBridgeName, exists.error()));
  if (!exists->has_value()) {
    if (auto err = checkIPRangeAvailable(*nl, ipRange)) return errord::Unexpected(err);
  }
  // The bridge as set up, or the failure of its set-up or of the lookup behind it.
  auto bridge = [&]() -> errord::Result<netlink::Link> {
    if (auto err = initBridge(*nl, registry, ipRange, natBackend)) return errord::Unexpected(err);
    return nl->LinkByName(kBridgeName);
  }();
  if (!bridge) {
    // With leases of running sandboxes stored, the bridge carries their endpoints: removing it
    // would cut them off for good (a runc host end is never reattached), so the host stays as it
    // is, as it does when the recovery fails with leases left.
    if (!leased.empty()) {
      logging::Warnf("keep bridge %s after init failed: %d leases remain", kBridgeName, leased.size());
    } else if (auto clean = cleanBridge(*nl, registry, ipRange, natBackend)) {
      logging::Warnf("clean bridge after init failed: %v", clean);
    }
    return errord::Unexpected(bridge.error());
  }

  cacheSize = calcluteCacheSize(cacheSize);
  // Keeps the limit within the number of addresses requested from GenerateIp above.
  size = std::min(size, maxVethNum);

  std::shared_ptr<InterfacePool> pool(new InterfacePool(size, cacheSize, std::move(db)));
  pool->IpRange_ = ipRange;
  pool->BridgeIp_ = range->gateway;
  pool->mask_ = range->mask;
  for (const std::string& lease : leased) pool->leases_.Adopt(lease);
  if (*lost) {
    for (const std::string& lease : **lost) pool->lostTaps_.Adopt(lease);
  }
  pool->bridgeLink_ = *bridge;
  pool->nl_ = nl;
  // The default operations share the pool's netlink handle. This and the registry lookup at the
  // top read `options` before it is moved away below; code added after the move has to use
  // pool->options_.
  pool->linkOps_ = options.linkOps ? options.linkOps : std::make_shared<systemLinkOperations>(nl);
  pool->registry_ = &registry;
  pool->natBackend_ = natBackend;
  if (!sandboxRoots.empty()) pool->sandboxRoot_ = sandboxRoots.front();
  pool->options_ = std::move(options);
  const std::string bootIDPath = pool->options_.bootIDPath.empty() ? "/proc/sys/kernel/random/boot_id"
                                                                   : pool->options_.bootIDPath;
  if (auto id = util::ReadFile(bootIDPath)) {
    pool->bootID_ = std::string(util::TrimASCIISpace(*id));
  } else {
    logging::Warnf("read host boot ID %s: %v", bootIDPath, id.error());
  }

  // Takes up the devices on the host, given the range's candidate addresses. No thread of the pool
  // runs yet, so a failure can be rolled back here without stopping anything. With leases left,
  // nothing is removed, since running sandboxes may still use their endpoints and the bridge.
  if (auto err = pool->load(range->candidates)) {
    if (pool->leases_.Size() > 0) return errord::Unexpected(err);
    auto rollback = errord::Join(pool->cleanup(), pool->cleanupNetworkInfrastructure());
    if (rollback) {
      return errord::Unexpected(errord::Join(err, errord::Errorf("rollback network initialization: %w", rollback)));
    }
    return errord::Unexpected(err);
  }

  // Written once load has succeeded. Writing it earlier would overwrite the ID that hostRestarted
  // compares with, and a start that failed after a reboot would look like a plain daemon restart
  // the next time.
  pool->storeBootID();
  // Recovered endpoints occupy slots too: 3 idle TAPs and 2 leases make a total of 5, which leaves
  // size - 5 slots to reserve. It has to be set before the creator starts its fill, which reserves
  // against this count.
  pool->slots_.SetTotal(pool->slots_.IdleLength() + static_cast<int64_t>(pool->leases_.Size()));
  pool->leases_.StartSaver(pool->options_.storeInterval);
  InterfacePool* raw = pool.get();
  // Set before the worker thread exists, so this write needs no lock. With a setupNetNS hook the
  // target stays 0 and nothing is built ahead.
  if (!pool->options_.setupNetNS) {
    pool->readyTarget_ = pool->options_.readyEphemeral < 0 ? cacheSize : pool->options_.readyEphemeral;
  }
  // The threads hold a plain pointer, not a shared one, which would keep the pool alive for as
  // long as they run. The pool must therefore stop them before its members go, as the destructor
  // and ShutDown do.
  pool->ephemeralWorker_ = std::jthread([raw](std::stop_token stop) { raw->ephemeralLoop(stop); });
  pool->creator_.Start({.fill =
                            [raw](const std::stop_token& stop) {
                              raw->fillToCacheSize(stop);
                              if (raw->options_.fillEnded) raw->options_.fillEnded();
                            },
                        .create =
                            [raw] {
                              auto created = raw->doCreate();
                              if (!created) {
                                logging::Errorf("create interface on demand failed: %v", created.error());
                              }
                              return created;
                            },
                        .tickInterval = pool->options_.shrinkInterval,
                        .tick = [raw] { raw->shrink(); }});
  return pool;
}

InterfacePool::InterfacePool(int size, int cacheSize, std::shared_ptr<store::DbStore> db)
    : size_(size), cacheSize_(cacheSize), slots_(size, cacheSize), leases_(db, leaseTexts()),
      lostTaps_(db, lostTapTexts()),
      db_(db) {}

// Ends the threads but leaves devices, bridge and SNAT rules on the host, where the next start can
// take them up; removing them is the task of ShutDown.
InterfacePool::~InterfacePool() {
  // A pool that was never shut down still must not leave its tasks running on a dead object.
  stopEphemeralWorker();
  creator_.Stop();
  leases_.StopSaver();
}

NatBackend* InterfacePool::backend() const { return registry_->Get(natBackend_).get(); }

int InterfacePool::Total() const { return static_cast<int>(slots_.Total()); }

// The listLinks hook replaces the netlink listing altogether; its records are returned as they
// are, without interfaceFromLink.
errord::Result<std::vector<HostInterface>> InterfacePool::interfacesOnHost() {
  if (options_.listLinks) return options_.listLinks();
  auto links = nl_->LinkList();
  if (!links) return errord::Unexpected(links.error());
  std::vector<HostInterface> out;
  for (const auto& l : *links) out.push_back(interfaceFromLink(l));
  return out;
}

// ---- worker ----

void InterfacePool::fillToCacheSize(const std::stop_token& stop) {
  // Slots are reserved one at a time, before the device is made, so the fill cannot push the pool
  // over its limit while Allocate runs beside it. A stop request is noticed between two TAPs, not
  // in the middle of one.
  while (!stop.stop_requested()) {
    std::optional<pool::UpkeepSlot> fill = slots_.ReserveToFill();
    if (!fill) return;
    auto created = doCreate();
    if (!created) {
      logging::Errorf("fill interface pool failed: %v", created.error());
      // Gives up at the first failure rather than spinning on a lasting one. The reserved slot is
      // not kept, so it goes back, and later requests still create TAPs on demand.
      return;
    }
    slots_.PushIdle(*created);
    // The TAP now exists and owns the slot. Without Keep the slot would be returned at the end of
    // this pass and the endpoint would go uncounted.
    fill->slot.Keep();
  }
}

// Trims the idle queue down to what the cache may hold. The lease is out of the queue while it is
// being destroyed, so no Allocate can hand it out; if that fails it goes back with its slot kept,
// and the pass ends until the next tick.
void InterfacePool::shrink() {
  while (std::optional<std::pair<std::string, pool::UpkeepSlot>> excess = slots_.PopExcessIdle()) {
    auto& [lease, upkeep] = *excess;
    if (auto err = doDestroy(lease)) {
      logging::Errorf("shrink: %v; requeue idle interface, retry next cycle", err);
      slots_.PushIdle(lease);
      upkeep.slot.Keep();
      return;
    }
    // Ends the upkeep ahead of the pause, so a caller at the limit that waits for upkeep does not
    // have to wait out the pacing as well.
    upkeep.End();
    std::this_thread::sleep_for(options_.interfaceDestroyPacing);
  }
}

// ---- devices ----

errord::Result<std::string> InterfacePool::doCreate() {
  // Held from taking the address to the finished record, so making a TAP never interleaves with
  // destroying one. The caller brings the slot; this method deals with the address and the device
  // alone.
  std::lock_guard lock(deviceMu_);
  std::optional<std::string> next = idleIp_.TryPop();
  if (!next) return errord::Unexpected(errord::Error::New("no idle ip available"));
  const std::string ip = std::move(*next);
  auto link = createTapDevice(ip);
  if (!link) {
    // Every failure after the pop has to return the address, or each failed attempt would shrink
    // the usable range by one.
    idleIp_.Push(ip);
    return errord::Unexpected(link.error());
  }
  auto res = tapResource(*link, ip);
  if (!res) {
    (void)links().LinkDel(*link);
    idleIp_.Push(ip);
    return errord::Unexpected(res.error());
  }
  std::string text = res->ToString();
  logging::Debugf("add network interface %v", text);
  return text;
}

// Destroys the device and frees its address but leaves the slot to the caller, which knows whether
// to keep it or give it back. The address is pushed last: after a failure the device may still
// exist, and a new endpoint with the same address would clash with it.
errord::Error InterfacePool::doDestroy(const std::string& lease) {
  auto res = NewNetResource(lease);
  if (!res) return errord::Errorf("parse net resource %q failed: %v", lease, res.error());
  // A runc endpoint's pair is its own: it takes no device lock.
  std::unique_lock lock(deviceMu_, std::defer_lock);
  if (res->EndpointType != kEndpointTypeVeth) lock.lock();
  if (!res->Interface) {
    return errord::Errorf("interface metadata missing for network resource %s", res->ToString());
  }
  if (auto err = destroyDevice(*res->Interface)) {
    return errord::Errorf("destroy interface %s failed: %v", res->ToString(), err);
  }
  logging::Infof("deleted interface: %s ", res->Interface->Name);
  idleIp_.Push(res->Ip);
  return {};
}

// A device that is already gone counts as destroyed, both at the lookup and at the deletion, so a
// retry after a partial failure can succeed. The "tap." prefix separates TAPs from veth pairs.
errord::Error InterfacePool::destroyDevice(const HostInterface& iface) {
  if (iface.Name.starts_with("tap.")) {
    auto link = links().LinkByName(iface.Name);
    if (!link) {
      if (netlink::IsLinkNotFound(link.error())) return {};
      return errord::Errorf("get TAP device %s failed: %w", iface.Name, link.error());
    }
    if (auto err = links().LinkDel(*link); err && !goneMeanwhile(err)) {
      return errord::Errorf("delete TAP device %s: %w", iface.Name, err);
    }
    return {};
  }
  // Converts the recorded name to its address and back to get the name of the host end. Deleting
  // that end is enough, as the kernel removes the peer with it.
  const std::string host = util::IpToVeth(util::VethToIp(iface.Name)).first;
  auto link = links().LinkByName(host);
  if (!link) {
    if (netlink::IsLinkNotFound(link.error())) return {};
    return errord::Errorf("get host device %s failed: %w", host, link.error());
  }
  if (auto err = links().LinkDel(*link); err && !goneMeanwhile(err)) return err;
  return {};
}

// ---- handout ----

errord::Result<std::string> InterfacePool::allocate(bool deferred) {
  // Shared, so handouts run side by side, while ShutDown takes the lock exclusively and thus waits
  // for them. closed_ is read under the same lock, so no handout can begin once the shutdown has
  // set it.
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::Unexpected(errord::ErrUnavailable);
  // An idle TAP already holds its slot. At the limit, an endpoint built ahead gives its slot up,
  // one still being torn down after its release gives it back first, and the idle cache's
  // upkeep under way (a TAP of the fill, an endpoint being built ahead) is waited for.
  std::optional<std::string> idle;
  std::optional<pool::Slot> slot;
  {
    pool::SlotCounter::Search search(slots_);
    for (;;) {
      if ((idle = slots_.PopIdle())) break;
      slot = slots_.Reserve();
      if (!slot) slot = evictReady();
      // An evicted endpoint passes its slot on directly, but a finished tear-down returns its slot
      // to the common count. Another caller may reserve it first, hence the second Reserve and, if
      // that fails too, another round as long as Retry allows one.
      if (!slot && awaitTeardowns()) slot = slots_.Reserve();
      if (slot) break;
      if (!search.Retry()) return errord::Unexpected(errord::ErrResourceExhausted);
    }
  }
  if (idle) return markUsingPooled(*idle, deferred);
  // The worker serves until ShutDown, which waits for this call: it answers.
  auto created = creator_.Create(std::move(*slot));
  if (!created) return errord::Unexpected(errord::ErrUnavailable);
  if (!*created) return errord::Unexpected(created->error());
  // Leased, quarantined or back in the idle queue, the TAP exists and keeps its slot.
  (*created)->slot.Keep();
  return markUsingPooled((*created)->value, deferred);
}

errord::Result<std::string> InterfacePool::markUsing(const std::string& lease) {
  auto res = NewNetResource(lease);
  if (!res) return errord::Unexpected(res.error());
  if (!res->Interface) {
    return errord::Unexpected(errord::Errorf(
        "interface is nil for resource %s, this indicates a creation failure", lease));
  }
  // setTapState works on the parsed record, so the text leased below is taken from it afterwards
  // and may differ from `lease`. Callers must go on with the returned text, because leases are
  // compared byte for byte.
  errord::Error err = setTapState(&*res, true);
  // Also on failure: the lease is then quarantined, out of the idle queue and leased to nobody,
  // so its device and address stay out of use.
  std::string text = res->ToString();
  leases_.Add(text);
  if (err) return errord::Unexpected(err);
  return text;
}

errord::Error InterfacePool::saveLeases(bool deferred) {
  if (!deferred) return leases_.Save();
  leases_.SaveDeferred();
  return {};
}

errord::Result<std::string> InterfacePool::markUsingPooled(const std::string& lease, bool deferred) {
  auto marked = markUsing(lease);
  if (!marked) return marked;
  // A lease that could not be stored must not reach the caller: after a crash nothing would tell
  // that its TAP is in use. The handout is therefore undone, and the rollback's own error, if
  // there is one, is joined to the first.
  if (auto err = saveLeases(deferred)) {
    return errord::Unexpected(errord::Join(err, rollbackPooledHandout(*marked)));
  }
  return marked;
}

errord::Error InterfacePool::rollbackPooledHandout(const std::string& marked) {
  auto res = NewNetResource(marked);
  errord::Error err = res ? setTapState(&*res, false) : res.error();
  if (err) {
    // The TAP may still be UP, so it must not return to the idle queue. It stays in leases_, and
    // marking the set dirty makes the saver try again to store it after the failed save.
    leases_.MarkDirty();
    return errord::Errorf("rollback pooled handout of %q: %w; lease stays active (quarantined)",
                          marked, err);
  }
  leases_.Remove(marked);
  slots_.PushIdle(res->ToString());
  return {};
}

// ---- ending leases ----

errord::Error InterfacePool::Deactivate(const std::string& lease) {
  // Takes the TAP DOWN but keeps the lease, its slot and its address. An unknown lease and one
  // whose TAP is lost both succeed without doing anything. The record changed by setTapState is
  // dropped, so the leased text stays the one its holder will later pass to Release.
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::ErrUnavailable;
  std::lock_guard lock(leaseMu_);
  if (!leases_.Has(lease) || lostTaps_.Has(lease)) return {};
  auto res = NewNetResource(lease);
  if (!res) return errord::Errorf("parse net resource for deactivation: %w", res.error());
  return setTapState(&*res, false);
}

errord::Error InterfacePool::Recycle(const std::string& lease) {
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::ErrUnavailable;
  std::lock_guard lock(leaseMu_);
  return RecycleLocked(lease);
}

// leaseMu_ must be held, so two calls for one lease cannot both push its TAP; the second finds no
// lease and succeeds. The TAP goes DOWN before the lease is removed, so a failure leaves the lease
// in place for a retry. No slot changes hands, since the device lives on, and storing the smaller
// set is left to the saver.
errord::Error InterfacePool::RecycleLocked(const std::string& lease) {
  if (!leases_.Has(lease)) return {};
  if (lostTaps_.Has(lease)) return releaseLostLocked(lease);
  auto res = NewNetResource(lease);
  if (!res) return errord::Errorf("parse net resource for recycle: %w", res.error());
  if (auto err = setTapState(&*res, false)) return err;
  leases_.Remove(lease);
  std::string text = res->ToString();
  logging::Infof("parse interface when recycle: %s ", text);
  slots_.PushIdle(text);
  return {};
}

errord::Error InterfacePool::Release(const std::string& lease) {
  // The lifecycle is read from the lease text itself, so a text that does not parse is refused
  // before any lock is taken. Ephemeral endpoints are not reusable and take their own path; the
  // others return to the idle queue.
  auto res = NewNetResource(lease);
  if (!res) return res.error();
  if (res->Lifecycle == kLifecycleEphemeral) return releaseEphemeral(lease, *res);
  return Recycle(lease);
}

errord::Error InterfacePool::Discard(const std::string& lease) {
  auto res = NewNetResource(lease);
  if (!res) return res.error();
  if (res->Lifecycle == kLifecycleEphemeral) return releaseEphemeral(lease, *res);
  std::shared_lock lifecycle(lifecycleMu_);
  if (closed_) return errord::ErrUnavailable;
  std::lock_guard lock(leaseMu_);
  if (lostTaps_.Has(lease)) return releaseLostLocked(lease);
  if (!leases_.Remove(lease)) return {};
  // Takes over the slot the lease was holding, so leaving the function gives it back: a total of 5
  // becomes 4. If the device cannot be destroyed, the lease is put back and the slot kept, so the
  // total stays 5 and a later call can try again.
  pool::Slot slot = slots_.Claim();
  if (auto err = doDestroy(lease)) {
    leases_.Add(lease);
    slot.Keep();
    return err;
  }
  return {};
}

// Leased texts come first, idle TAPs second; runc endpoints built ahead are in neither list. The
// lists are read one after the other, not as one snapshot, so a TAP changing hands in between can
// show up in both or in none.
std::pair<std::vector<std::string>, std::vector<std::string>> InterfacePool::Status() {
  return {leases_.List(), slots_.IdleList()};
}

// ---- lost TAPs ----

bool InterfacePool::hostRestarted() {
  // TAP devices live in the kernel and do not survive a reboot, and Linux draws a new boot ID at
  // each boot. A differing stored ID thus means that the TAPs behind stored leases are gone,
  // rather than deleted one by one.
  if (bootID_.empty() || !db_) return false;
  auto stored = db_->LoadRaw(kBootIDStoreKey);
  if (!stored) return false;
  return util::TrimASCIISpace(*stored) != bootID_;
}

void InterfacePool::storeBootID() {
  if (bootID_.empty() || !db_) return;
  if (auto err = db_->StoreRaw(kBootIDStoreKey, bootID_)) logging::Warnf("store host boot ID: %v", err);
}

errord::Error InterfacePool::releaseLostLocked(const std::string& lease) {
  auto res = NewNetResource(lease);
  if (!res) return errord::Errorf("parse net resource for release: %w", res.error());
  // The leased set is made durable first: a crash before the lost set is written leaves a lost
  // entry of no lease, which the next recovery drops.
  leases_.Remove(lease);
  if (auto err = leases_.Save()) {
    // Nothing has been given back yet, so restoring the lease makes the failed call repeatable.
    leases_.Add(lease);
    return err;
  }
  lostTaps_.Remove(lease);
  if (auto err = lostTaps_.Save()) logging::Warnf("release lost pooled TAP lease %s: %v", lease, err);
  { pool::Slot slot = slots_.Claim(); }  // the endpoint is gone: its slot goes back
  // The address becomes free only after the leased set without it has been stored. Otherwise a
  // crash could leave a stored lease for an address that a new endpoint already uses.
  idleIp_.Push(res->Ip);
  logging::Infof("released lost pooled TAP lease for %s", res->Ip);
  return {};
}

// ---- shutdown ----

errord::Error InterfacePool::ShutDown() {
  // Runs once; a concurrent caller waits for it to finish, and later callers get the same stored
  // error. The exclusive lock is held to the end, which is why nothing the joined threads do may
  // take lifecycleMu_.
  std::call_once(shutdownOnce_, [this] {
    std::unique_lock lifecycle(lifecycleMu_);
    closed_ = true;
    // Both threads are asked to stop before either is joined, so they wind down at the same time.
    leases_.RequestStopSaver();
    creator_.RequestStop();
    stopEphemeralWorker();
    leases_.StopSaver();
    creator_.Stop();

    // Released runc endpoints still waiting for their tear-down, then those built ahead.
    std::deque<std::string> released;
    std::deque<readyEndpoint> ready;
    {
      std::lock_guard lock(readyMu_);
      released.swap(teardown_);
      ready.swap(ready_);
    }
    // Has to come before cleanup: an endpoint that tearDown cannot destroy is leased again, and
    // cleanup, which walks the leased set, then gives it another try.
    for (const auto& lease : released) tearDown(lease);
    {
      std::lock_guard lock(readyMu_);
      pendingTeardowns_ = 0;
    }
    teardownDone_.notify_all();
    std::vector<errord::Error> ready_errs;
    for (auto& r : ready) {
      errord::Error err = doDestroy(r.record);
      r.netns.Reset();
      if (err) {
        ready_errs.push_back(errord::Errorf("destroy interface built ahead: %w", err));
      } else {
        pool::Slot slot = slots_.Claim();
      }
    }

    // cleanup reads leases_, so the sets are cleared after it. Saving them empty keeps the next
    // start from adopting leases of devices removed here.
    errord::Error cleanup_err = errord::Join(errord::Join(ready_errs), cleanup());
    leases_.Clear();
    lostTaps_.Clear();
    errord::Error store_err = errord::Join(leases_.Save(), lostTaps_.Save());
    errord::Error infra_err = cleanupNetworkInfrastructure();
    shutdownError_ = errord::Join(cleanup_err, store_err, infra_err);
  });
  return shutdownError_;
}

// Serves both ShutDown and the rollback of a failed start. It goes on past failures and returns
// them joined, so one stuck device does not keep the others. It calls destroyDevice directly,
// since neither addresses nor slots matter once the pool ends.
errord::Error InterfacePool::cleanup() {
  logging::Debugf("start to cleanup interfaces");
  std::vector<std::string> texts = slots_.IdleList();
  for (auto& t : leases_.List()) texts.push_back(std::move(t));
  std::vector<errord::Error> errs;
  std::unordered_set<std::string> handled;
  for (const auto& text : texts) {
    if (text.empty()) continue;
    auto res = NewNetResource(text);
    if (!res) {
      logging::Errorf("parse net resource failed: %v", res.error());
      errs.push_back(errord::Errorf("parse network resource: %w", res.error()));
      continue;
    }
    if (!res->Interface) {
      logging::Errorf("interface metadata missing when cleanup: %s", res->ToString());
      errs.push_back(errord::Errorf("interface metadata missing for network resource %s", res->ToString()));
      continue;
    }
    // One interface may stand in both lists or under two texts; it is handled at its first
    // appearance, whether or not that attempt succeeds.
    if (!handled.insert(res->Interface->Name).second) continue;
    if (auto err = destroyDevice(*res->Interface)) {
      logging::Errorf("destroy interface %s failed: %v", res->ToString(), err);
      errs.push_back(errord::Errorf("destroy interface %s: %w", res->Interface->Name, err));
      continue;
    }
    if (res->Lifecycle == kLifecycleEphemeral) {
      if (auto err = deleteEphemeral(res->NetNSPath)) errs.push_back(err);
    }
    std::this_thread::sleep_for(options_.interfaceDestroyPacing);
  }
  logging::Debugf("finish to cleanup interfaces");
  return errord::Join(errs);
}

errord::Error InterfacePool::cleanupNetworkInfrastructure() {
  errord::Error nat_err;
  if (NatBackend* nm = backend()) {
    if (auto err = nm->CleanupSNATRules(IpRange_)) {
      nat_err = errord::Errorf("cleanup SNAT rules for %s: %w", IpRange_, err);
    }
  } else {
    nat_err = noBackend(natBackend_);
  }
  errord::Error bridge_err;
  if (bridgeLink_) {
    auto br = findBridge(*nl_);
    if (!br) {
      bridge_err = errord::Errorf("find bridge %s: %w", kBridgeName, br.error());
    } else if (br->has_value()) {
      // The name alone does not prove that this is the pool's bridge: if it had index 7 at start
      // and "sandbox0" now has index 12, someone deleted and recreated it, and it is left alone. A
      // recorded index of 0 skips the comparison.
      if (bridgeLink_->index != 0 && bridgeLink_->index != (*br)->index) {
        bridge_err = errord::Errorf("refusing to delete replacement bridge %s: expected index %d, got %d",
                                    kBridgeName, bridgeLink_->index, (*br)->index);
      } else if (auto err = nl_->LinkDel((*br)->index)) {
        bridge_err = errord::Errorf("delete bridge %s: %w", kBridgeName, err);
      }
    }
  }
  return errord::Join(nat_err, bridge_err);
}

// ---- system link operations ----

errord::Result<netlink::Link> systemLinkOperations::LinkByName(const std::string& name) {
  return nl_->LinkByName(name);
}
// Like the setters below, this passes on the index from an earlier lookup. An index has meaning in
// one network namespace only, so the link has to come from the namespace of nl_.
errord::Error systemLinkOperations::LinkDel(const netlink::Link& link) { return nl_->LinkDel(link.index); }
errord::Error systemLinkOperations::LinkSetDown(const netlink::Link& link) {
  return nl_->LinkSetDown(link.index);
}
errord::Error systemLinkOperations::LinkSetHardwareAddr(const netlink::Link& link,
                                                        const std::vector<uint8_t>& mac) {
  return nl_->LinkSetHardwareAddr(link.index, mac);
}
errord::Error systemLinkOperations::LinkSetMaster(const netlink::Link& link, const netlink::Link& master) {
  return nl_->LinkSetMaster(link.index, master.index);
}
errord::Error systemLinkOperations::LinkSetUp(const netlink::Link& link) { return nl_->LinkSetUp(link.index); }

}  // namespace corvalod::networkmanager
