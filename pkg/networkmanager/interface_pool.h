// The interface pool: the one owner, on the host, of what a sandbox needs for its network
// endpoint.
//
// It owns the private bridge "sandbox0" with the address written in ip_range, the range's other
// addresses, a bounded set of endpoints on the bridge, the leases that hand them out, and the
// durable list of leases (store key "bridgeIp"). Pooled endpoints are persistent TAP devices
// named after their address (tap.<hex>), created ahead of need, DOWN while idle and UP while
// leased; runc endpoints are veth pairs made for one sandbox. Both count against one limit.
//
// A lease is the JSON text of a NetResource; the pool compares texts byte for byte. Only the
// leased set is persisted: idle TAPs are found again on the host after a restart.
//
// Tasks: one worker, the pool's creator (the initial fill, on-demand creations, the 30 s trim);
// one saver (stores the leased set when it changed, every 5 s); and the runc worker, which builds
// runc endpoints ahead (once one has been asked for) and tears released ones down behind their
// release; all joined by ShutDown.
//
// Lock order, outermost first: lifecycleMu_ (operations shared, ShutDown exclusive), leaseMu_,
// deviceMu_; the locks inside slots_ (the count and the idle TAP queue), leases_ (the leased set
// and its writes), creator_ and readyMu_ are innermost and nothing else is taken while one of
// them is held. runc endpoints take no device lock. A Start at the limit waits inside slots_ for
// the idle cache's upkeep under way (the fill, the trim, a build ahead), holding lifecycleMu_
// shared only; none of those takes lifecycleMu_ or waits for a Start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "internal/util/queue.h"
#include "internal/util/unique_fd.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/pool/creator.h"
#include "pkg/pool/lease_set.h"
#include "pkg/pool/slots.h"
#include "pkg/store/store.h"

namespace corvalod::networkmanager {

// Upper bound of the sandbox limit and of the pool's size; the range must reach at least this far
// above the bridge address.
inline constexpr int maxVethNum = 1000;
inline constexpr char kBridgeName[] = "sandbox0";
inline constexpr uint8_t kBridgeMAC[6] = {0x02, 0x3f, 0xe1, 0xbd, 0x13, 0xb8};
inline constexpr char kLeaseStoreKey[] = "bridgeIp";
// The leases whose TAP vanished with a host restart while their sandbox was registered: they stay
// leased, without a device, until that sandbox gives them back.
inline constexpr char kLostTapStoreKey[] = "bridgeIpLost";
// The host's boot ID when the pool last recovered, to tell a restart of the host from one of the
// daemon.
inline constexpr char kBootIDStoreKey[] = "bridgeBootID";
inline constexpr char kEphemeralNetNSDir[] = "/var/run/netns";

// The sandbox limit for max_instance_num: below 1 or above 1000 gives 1000.
int MaxSandboxLimit(int maxInstanceNum);

// The link operations the pool applies to its pooled devices; replaceable as a whole.
class linkOperations {
 public:
  virtual ~linkOperations() = default;
  [[nodiscard]] virtual errord::Result<netlink::Link> LinkByName(const std::string& name) = 0;
  [[nodiscard]] virtual errord::Error LinkDel(const netlink::Link& link) = 0;
  [[nodiscard]] virtual errord::Error LinkSetDown(const netlink::Link& link) = 0;
  [[nodiscard]] virtual errord::Error LinkSetHardwareAddr(const netlink::Link& link,
                                                          const std::vector<uint8_t>& mac) = 0;
  [[nodiscard]] virtual errord::Error LinkSetMaster(const netlink::Link& link,
                                                    const netlink::Link& master) = 0;
  [[nodiscard]] virtual errord::Error LinkSetUp(const netlink::Link& link) = 0;
};

// The same operations through rtnetlink in the namespace of `handle`.
class systemLinkOperations final : public linkOperations {
 public:
  explicit systemLinkOperations(std::shared_ptr<netlink::Handle> handle) : nl_(std::move(handle)) {}
  errord::Result<netlink::Link> LinkByName(const std::string& name) override;
  errord::Error LinkDel(const netlink::Link& link) override;
  errord::Error LinkSetDown(const netlink::Link& link) override;
  errord::Error LinkSetHardwareAddr(const netlink::Link& link,
                                    const std::vector<uint8_t>& mac) override;
  errord::Error LinkSetMaster(const netlink::Link& link, const netlink::Link& master) override;
  errord::Error LinkSetUp(const netlink::Link& link) override;

 private:
  std::shared_ptr<netlink::Handle> nl_;
};

// The host interface record of a link (flags in the record's bit set: 1 up, 2 broadcast,
// 4 loopback, 8 point-to-point, 16 multicast, 32 running).
HostInterface interfaceFromLink(const netlink::Link& link);

// 02:<prefix>:a:b:c:d for the IPv4 address a.b.c.d; 0xfd for a TAP's host side, 0xfc for the
// guest side.
inline constexpr uint8_t kHostMACPrefix = 0xfd;
inline constexpr uint8_t kGuestMACPrefix = 0xfc;
[[nodiscard]] errord::Result<std::vector<uint8_t>> deterministicMAC(uint8_t prefix,
                                                                    const std::string& address);

// Replaceable hooks and timings; the defaults are the host's own operations and the production
// intervals.
struct InterfacePoolOptions {
  std::shared_ptr<linkOperations> linkOps;
  std::function<errord::Result<std::vector<HostInterface>>()> listLinks;
  // Entry names of /var/run/netns; a missing directory gives an error with ENOENT.
  std::function<errord::Result<std::vector<std::string>>()> listNetNS;
  std::function<errord::Error(const std::string& path)> deleteNetNS;
  // Sets up the named namespace of a runc endpoint and returns its path; it replaces the whole
  // set-up, the peer's forwarding setting included.
  std::function<errord::Result<std::string>(const std::string& sandboxID, const NetResource& record)>
      setupNetNS;
  // Root of the per-interface IPv4 settings; empty means /proc/sys/net/ipv4/conf.
  std::string sysctlRoot;
  // Where the pool looks its NAT backend up; none means the process-wide registry.
  const NatBackendRegistry* registry = nullptr;
  // The host's boot ID; empty means /proc/sys/kernel/random/boot_id.
  std::string bootIDPath;
  std::chrono::milliseconds shrinkInterval{30'000};
  std::chrono::milliseconds storeInterval{5'000};
  std::chrono::milliseconds interfaceDestroyPacing{20};
  // runc endpoints kept ready ahead of their sandboxes once a runc endpoint has been asked for;
  // below 0: the idle-cache size. Without setupNetNS only.
  int readyEphemeral = -1;
  // Called on the creator's thread once the start-up fill of the idle cache has ended: a lease
  // taken before then may still be followed by one more TAP of the fill.
  std::function<void()> fillEnded;
};

class InterfacePool final : public InterfaceManager {
 public:
  ~InterfacePool() override;

  errord::Result<std::string> Allocate() override { return allocate(/*deferred=*/false); }
  errord::Result<std::string> AllocateEphemeral(const config::SandboxID& sandbox_id) override {
    return allocateEphemeral(sandbox_id, /*deferred=*/false);
  }
  errord::Result<std::string> AllocateDeferred() override { return allocate(/*deferred=*/true); }
  errord::Result<std::string> AllocateEphemeralDeferred(
      const config::SandboxID& sandbox_id) override {
    return allocateEphemeral(sandbox_id, /*deferred=*/true);
  }
  errord::Error FlushLeases() override { return leases_.Flush(); }
  errord::Error Deactivate(const std::string& lease) override;
  errord::Error Recycle(const std::string& lease) override;
  errord::Error Release(const std::string& lease) override;
  errord::Error Discard(const std::string& lease) override;
  std::pair<std::vector<std::string>, std::vector<std::string>> Status() override;
  int64_t CacheSizeLimit() const override { return cacheSize_; }
  int64_t LeaseHeadroom() const override;
  std::string BridgeIp() const override { return BridgeIp_; }
  errord::Error ShutDown() override;

  // For tests and diagnostics: endpoints that exist or are being made.
  int Total() const;
  // runc endpoints built ahead and not yet leased.
  int ReadyEphemeral() const;
  // The free addresses, in queue order.
  std::vector<std::string> IdleIps() const { return idleIp_.List(); }

 private:
  friend errord::Result<std::shared_ptr<InterfacePool>> NewInterfaceManager(
      std::shared_ptr<store::DbStore> db, const std::string& ipRange, int size, int cacheSize,
      const std::string& natBackend, const std::vector<std::string>& sandboxRoots,
      InterfacePoolOptions options);

  InterfacePool(int size, int cacheSize, std::shared_ptr<store::DbStore> db);

  linkOperations& links() const { return *linkOps_; }
  NatBackend* backend() const;
  errord::Result<std::vector<HostInterface>> interfacesOnHost();

  // The worker's tasks.
  void fillToCacheSize(const std::stop_token& stop);
  void shrink();

  // Devices.
  errord::Result<std::string> doCreate();
  errord::Error doDestroy(const std::string& lease);
  errord::Error destroyDevice(const HostInterface& iface);

  // TAP endpoints.
  errord::Result<netlink::Link> createTapDevice(const std::string& address);
  errord::Result<NetResource> tapResource(const netlink::Link& link, const std::string& address);
  errord::Error setTapState(NetResource* resource, bool up);
  errord::Error load(std::set<std::string> candidates);
  // Whether the host restarted since the pool last recovered; false when either boot ID is unknown.
  bool hostRestarted();
  // Stores bootID_ for the next recovery.
  void storeBootID();
  // Gives back a lease whose TAP was lost; leaseMu_ is held.
  errord::Error releaseLostLocked(const std::string& lease);

  // Handout (deferred: the lease record is handed to the store, see AllocateDeferred).
  errord::Result<std::string> allocate(bool deferred);
  errord::Result<std::string> allocateEphemeral(const config::SandboxID& sandboxID, bool deferred);
  // Saves the leased set, or hands it to the store when deferred.
  errord::Error saveLeases(bool deferred);
  errord::Result<std::string> markUsing(const std::string& lease);
  errord::Result<std::string> markUsingPooled(const std::string& lease, bool deferred);
  errord::Error rollbackPooledHandout(const std::string& marked);
  errord::Error RecycleLocked(const std::string& lease);

  // runc endpoints.
  errord::Result<std::string> doCreateEphemeral();
  errord::Result<netlink::Link> createDevice(const std::string& address);
  errord::Result<std::string> setupEphemeral(const std::string& sandboxID, const NetResource& record);
  // Destroys a runc endpoint whose set-up failed, giving its slot back; one that cannot be
  // destroyed keeps the slot as a quarantined lease.
  errord::Error rollbackEphemeralCreation(const std::string& lease, const std::string& nsPath,
                                          pool::Slot slot);
  errord::Error releaseEphemeral(const std::string& lease, const NetResource& record);
  errord::Error deleteEphemeral(const std::string& path);
  errord::Result<std::vector<std::string>> ephemeralNamespaces();

  // runc endpoints built ahead, and the ones given back, torn down behind the release.
  struct readyEndpoint {
    std::string record;  // the lease record without its namespace
    util::UniqueFd netns;
  };
  void ephemeralLoop(const std::stop_token& stop);
  // Builds one endpoint into `slot`; false when it could not.
  bool buildReadyEndpoint(netlink::Handle& nl, pool::Slot slot);
  // Builds one endpoint (buildEphemeralEndpoint) on `nl` into `slot`, which it keeps on success;
  // a failure undoes what was made and gives the slot back (a pair that cannot be destroyed keeps
  // it as a quarantined lease).
  errord::Result<readyEndpoint> buildEphemeral(netlink::Handle& nl, pool::Slot slot);
  std::optional<readyEndpoint> popReady();
  // Names and leases a ready endpoint for `sandboxID`.
  errord::Result<std::string> leaseReady(const std::string& sandboxID, readyEndpoint ready,
                                         bool deferred);
  // Destroys a released runc endpoint; one that cannot be destroyed is leased again (quarantined)
  // so that a later Release retries.
  void tearDown(const std::string& lease);
  // The slot of an endpoint built ahead, which is destroyed; nothing when none is ready.
  std::optional<pool::Slot> evictReady();
  // Waits until the released runc endpoints queued for tear-down are gone (their slots free);
  // false when none was queued.
  bool awaitTeardowns();
  void stopEphemeralWorker();

  errord::Error cleanup();
  errord::Error cleanupNetworkInfrastructure();

  const int size_;
  const int cacheSize_;
  std::string IpRange_;
  std::string BridgeIp_;
  util::Queue<std::string> idleIp_{std::string()};
  // The count of endpoints that exist or are being made (at most size_) and the idle TAP queue.
  pool::IdleSlots<std::string> slots_;
  // The leased set, stored under "bridgeIp".
  pool::LeaseSet leases_;
  // The leases of leases_ whose device is lost, stored under "bridgeIpLost".
  pool::LeaseSet lostTaps_;
  std::shared_ptr<store::DbStore> db_;
  // The host's boot ID, read once at construction; empty when it could not be read.
  std::string bootID_;
  std::optional<netlink::Link> bridgeLink_;
  std::shared_ptr<netlink::Handle> nl_;
  std::shared_ptr<linkOperations> linkOps_;
  InterfacePoolOptions options_;
  const NatBackendRegistry* registry_ = nullptr;
  std::string natBackend_;
  std::string sandboxRoot_;
  std::vector<uint8_t> mask_;

  std::mutex deviceMu_;
  std::mutex leaseMu_;

  std::shared_mutex lifecycleMu_;
  bool closed_ = false;  // guarded by lifecycleMu_

  int readyTarget_ = 0;
  mutable std::mutex readyMu_;
  std::condition_variable readyCv_;
  std::deque<readyEndpoint> ready_;       // guarded by readyMu_
  std::deque<std::string> teardown_;      // released runc leases; guarded by readyMu_
  int pendingTeardowns_ = 0;              // queued or under way; guarded by readyMu_
  std::condition_variable teardownDone_;
  bool wantReady_ = false;                // a runc endpoint was asked for; guarded by readyMu_
  bool ephemeralStopping_ = false;        // guarded by readyMu_

  // The workers, declared after everything they use.
  std::jthread ephemeralWorker_;
  pool::Creator<std::string> creator_;
  std::once_flag shutdownOnce_;
  errord::Error shutdownError_;
};

// Builds the pool: recovers the stored leases, creates or adopts the bridge with its address and
// source NAT, re-adopts the devices on the host and starts the worker and the saver. `size` is
// the sandbox limit (at most 1000), `cacheSize` the requested idle-cache size (bounded by twice
// the CPU count), `sandboxRoots` the "containers" directory under rootDir (only the first is
// kept). On failure it undoes its own network set-up unless leases of running sandboxes remain.
[[nodiscard]] errord::Result<std::shared_ptr<InterfacePool>> NewInterfaceManager(
    std::shared_ptr<store::DbStore> db, const std::string& ipRange, int size, int cacheSize,
    const std::string& natBackend, const std::vector<std::string>& sandboxRoots,
    InterfacePoolOptions options = {});

// Named namespaces of runc endpoints: /var/run/netns/runc-<sandbox ID>. A path is refused unless
// the identifier in it passes the sandbox-ID rule.
[[nodiscard]] errord::Error ValidateEphemeralNetNSPath(const std::string& path);
[[nodiscard]] errord::Result<config::SandboxID> sandboxIDFromEphemeralNetNSPath(
    const std::string& path);
// Unbinds and removes a named runc namespace; one already gone counts as deleted.
[[nodiscard]] errord::Error deleteEphemeralNetNS(const std::string& path);
// The entry names of /var/run/netns; a missing directory gives an error with ENOENT.
[[nodiscard]] errord::Result<std::vector<std::string>> listNamedNetNS();
// Switches IPv4 forwarding off on the veth peer `name` (pv.<hex> only) by writing "forwarding"
// under `sysctlRoot` (empty: /proc/sys/net/ipv4/conf), as seen from the network namespace behind
// `netns_fd` (below 0: the calling thread's). The calling thread's namespace never changes.
[[nodiscard]] errord::Error disablePeerForwarding(int netns_fd, const std::string& sysctlRoot,
                                                  const std::string& name);
// Creates a network namespace with no name and returns a descriptor of it; it ends once the last
// descriptor and the last process in it are gone. The calling thread's namespace does not change.
[[nodiscard]] errord::Result<util::UniqueFd> createNetNS();
// Binds the namespace behind `netns_fd` at /var/run/netns/<name>, which must not exist yet.
[[nodiscard]] errord::Error bindNetNS(int netns_fd, const std::string& name);
// What a runc endpoint is built from: the pair's names (hv.<hex>, pv.<hex>), the sandbox's address,
// mask and gateway, the bridge's index and the root of the IPv4 settings (empty:
// /proc/sys/net/ipv4/conf).
struct EphemeralEndpointSpec {
  std::string hostName;
  std::string peerName;
  std::string ip;
  std::vector<uint8_t> mask;
  std::string gateway;
  int bridgeIndex = 0;
  std::string sysctlRoot;
};
struct EphemeralEndpoint {
  netlink::Link peer;    // the peer as the kernel made it, inside the namespace, before it was up
  util::UniqueFd netns;  // the namespace, with no name yet (bindNetNS gives it one)
};
// Builds a runc endpoint: a network namespace with no name and the veth pair whose host end
// `hostName` is UP on the bridge and whose peer is created straight inside the namespace as
// "eth0", with IPv4 forwarding off (the file "forwarding" of eth0 under the settings root as seen
// from the namespace), the address, a default route through the gateway, eth0 and "lo" UP. On
// failure the namespace ends with its descriptor; `*pairCreated` tells whether the pair was made,
// which the caller then deletes by its host end (until the kernel has ended the namespace, the
// pair would otherwise remain). Several builds may run at once.
[[nodiscard]] errord::Result<EphemeralEndpoint> buildEphemeralEndpoint(netlink::Handle& host,
                                                                       const EphemeralEndpointSpec& spec,
                                                                       bool* pairCreated);

}  // namespace corvalod::networkmanager
