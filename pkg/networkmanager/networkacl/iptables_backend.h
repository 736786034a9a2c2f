// The iptables access-control backend: per sandbox two dispatcher chains that hook rules in
// FORWARD, INPUT and OUTPUT jump to, each pointing either at the shared drop barrier
// "ZR-ACL-DROP" or at the generation chain of the active policy; domain rules match ipset sets
// filled from the sandbox's domain grants. All IPv6 traffic of a sandbox's interface is dropped.
//
// Every change of a running sandbox's enforcement passes through the drop barrier, and a failure
// leaves it there (fail closed). The backend keeps no state of its own between calls (it all
// lives in iptables, ipset and the kernel) and has no lock: the manager calls it under its write
// lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <chrono>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "pkg/networkmanager/networkacl/conntrack.h"
#include "pkg/networkmanager/networkacl/iptables_client.h"
#include "pkg/networkmanager/networkacl/ipset_netlink.h"
#include "pkg/networkmanager/networkacl/ipv4.h"

namespace corvalod::networkacl {

inline constexpr const char* aclDropChain = "ZR-ACL-DROP";
inline constexpr uint32_t aclConnectionMark = 0xA5C10000;
inline constexpr uint32_t aclConnectionMarkMask = 0xFFFF0000;
inline constexpr uint32_t aclConnectionSourceBit = 1;
inline constexpr uint32_t aclConnectionDestinationBit = 2;

struct iptablesChainSet {
  std::string stableEgress, stableIngress, genEgress, genIngress;
};
iptablesChainSet iptablesChainNames(const std::array<uint8_t, 4>& ip, uint64_t generation);

struct iptablesHook {
  std::string chain;
  ruleSpec rule;
  bool operator==(const iptablesHook&) const = default;
};
std::vector<iptablesHook> aclIPTablesHooks(const std::string& ip, const std::string& hostVeth,
                                           const std::string& stableEgress,
                                           const std::string& stableIngress);
std::vector<iptablesHook> aclIP6TablesHooks(const std::string& hostVeth);

std::string domainSetName(const std::array<uint8_t, 4>& ip, uint64_t generation, int ruleIndex,
                          bool temporary);
std::string iptablesPortRange(uint16_t first, uint16_t last);
// The target of a dispatcher rule "-A <stable> -j <target>", or nothing.
std::optional<std::string> stableRuleTarget(const std::string& line, const std::string& stable);

// The rules of one generation chain, in chain order.
std::vector<ruleSpec> compileACLRules(const Policy& policy, uint8_t direction, uint64_t generation,
                                      const std::array<uint8_t, 4>& sandboxIP,
                                      const std::array<uint8_t, 4>& bridgeIP);

// What the backend needs of the host besides the programs; tests replace them.
struct iptablesHost {
  std::unique_ptr<iptablesClient> client;      // iptables
  std::unique_ptr<iptablesClient> ipv6Client;  // ip6tables
  std::unique_ptr<ipsetClient> ipset;
  // Element changes of the domain sets. Unset: the kernel's netlink protocol when `ipset` is
  // unset too and the kernel accepts it, else one "ipset restore" of `ipset` per change.
  std::unique_ptr<ipsetElements> elements;
  // Deletes every IPv4 flow the filter accepts; the netlink flush when unset.
  std::function<errord::Error(const conntrackFlowFilter&)> deleteFlows;
  std::function<std::chrono::system_clock::time_point()> now;
  std::string procSysBridge = "/proc/sys/net/bridge";
};

class iptablesBackend final : public Backend {
 public:
  ~iptablesBackend() override;
  errord::Error applyLocked(const persistedEntry& old, const persistedEntry& next) override {
    return apply(old, next);
  }
  errord::Error rollbackApplyLocked(const persistedEntry& old,
                                    const persistedEntry& attempted) override {
    return rollback(old, attempted);
  }
  errord::Error cleanupLocked(const std::string&, const persistedEntry& entry) override {
    return cleanup(entry);
  }
  errord::Error applyDomainGrantsLocked(const persistedEntry& previous,
                                        const persistedEntry& next) override {
    return applyDomainGrants(previous, next);
  }
  // The listed addresses' elements of the domain sets, in one batch as applyDomainGrantsLocked.
  errord::Error setDomainGrantExpiriesLocked(const persistedEntry& entry,
                                             std::span<const domainGrantExpiry> expiries) override {
    return setDomainGrantExpiries(entry, expiries);
  }
  // The chains, sets and flows are named after the address, not the interface index.
  errord::Error forgetInterfaceIndexLocked(int64_t) override { return {}; }
  bool restoreFromStoredEntry() const override { return true; }
  // The filter tables of iptables and ip6tables are read once and every change is queued, then
  // applied with iptables-restore in one transaction per family (IPv6 first: it only adds the
  // fail-closed drops); the destruction of a set that a rule in force references waits for the
  // commit, since those rules stay until then, and every other set command runs in order.
  bool beginBatchLocked() override;
  errord::Error commitBatchLocked() override;
  void abortBatchLocked() override;
  errord::Error close(bool entriesLeft) override;

  [[nodiscard]] errord::Error apply(const persistedEntry& old, const persistedEntry& next);
  [[nodiscard]] errord::Error rollback(const persistedEntry& old, const persistedEntry& attempted);
  [[nodiscard]] errord::Error cleanup(const persistedEntry& entry);
  [[nodiscard]] errord::Error applyDomainGrants(const persistedEntry& previous,
                                                const persistedEntry& next);
  [[nodiscard]] errord::Error setDomainGrantExpiries(const persistedEntry& entry,
                                                     std::span<const domainGrantExpiry> expiries);

  std::vector<ruleSpec> compileRulesForSandbox(const Policy& policy, uint8_t direction,
                                               uint64_t generation,
                                               const std::array<uint8_t, 4>& sandboxIP) const {
    return compileACLRules(policy, direction, generation, sandboxIP, bridgeIP_);
  }

  // Dispatcher operations, public for tests.
  [[nodiscard]] errord::Error forceStableBarrier(const std::string& stable);
  [[nodiscard]] errord::Error activateStable(const std::string& stable, const std::string& target);
  [[nodiscard]] errord::Error replaceStable(const std::string& stable, const std::string& target);
  [[nodiscard]] errord::Result<std::vector<iptablesHook>> ensureHooks(
      iptablesClient& client, const std::vector<iptablesHook>& hooks);
  [[nodiscard]] errord::Error deleteConntrack(const std::array<uint8_t, 4>& ip);
  std::function<errord::Error(const std::array<uint8_t, 4>&)> deleteConntrackForIP;

  iptablesClient& ipv4() { return *client_; }
  iptablesClient& ipv6() { return *ipv6Client_; }

 private:
  friend errord::Result<std::unique_ptr<iptablesBackend>> newIPTablesBackend(
      const std::array<uint8_t, 4>&, iptablesHost);
  iptablesBackend() = default;

  [[nodiscard]] errord::Error ensureBridgeNetfilter();
  [[nodiscard]] errord::Error validatePrerequisites();
  [[nodiscard]] errord::Error ensureDropBarrier();

  [[nodiscard]] errord::Error installStable(const std::string& stable, const std::string& target);
  [[nodiscard]] errord::Result<bool> stableIsCanonical(const std::string& stable,
                                                       const std::string& target);
  [[nodiscard]] errord::Result<bool> forceStableBarrierIfExists(const std::string& stable);
  [[nodiscard]] errord::Error forceBoth(const iptablesChainSet& names);
  [[nodiscard]] errord::Result<bool> insertHook(iptablesClient& client, const iptablesHook& hook);
  [[nodiscard]] errord::Error removeEndpointHooks(const std::vector<iptablesHook>& v4,
                                                  const std::vector<iptablesHook>& v6,
                                                  const std::map<std::string, bool>& existing);
  [[nodiscard]] errord::Error deleteChain(const std::string& chain);
  [[nodiscard]] errord::Error installGeneration(const std::string& chain, const Policy& policy,
                                                uint8_t direction, uint64_t generation,
                                                const std::array<uint8_t, 4>& sandboxIP);

  // Domain sets.
  [[nodiscard]] errord::Error ensureDomainSets(const std::array<uint8_t, 4>& ip,
                                               uint64_t generation, const Policy& policy);
  [[nodiscard]] errord::Error deleteDomainSets(const std::array<uint8_t, 4>& ip,
                                               uint64_t generation, const Policy& policy);
  [[nodiscard]] errord::Error deleteAllDomainSets(const std::array<uint8_t, 4>& ip);
  // Element changes in one batch: over netlink, or one `ipset restore` without it.
  [[nodiscard]] errord::Error applyElements(const std::vector<ipsetElement>& elements);
  [[nodiscard]] errord::Error updateDomainSets(const std::vector<ipsetElement>& changes);
  [[nodiscard]] errord::Error stageDomainGrants(const persistedEntry& entry);
  [[nodiscard]] errord::Result<std::vector<int>> prepareDomainGrantSets(
      const persistedEntry& entry, const std::array<uint8_t, 4>& ip);
  [[nodiscard]] errord::Error swapPreparedDomainGrantSets(const std::array<uint8_t, 4>& ip,
                                                          uint64_t generation,
                                                          const std::vector<int>& prepared);
  void destroyTemporarySets(const std::array<uint8_t, 4>& ip, uint64_t generation,
                            const std::vector<int>& indexes);

  std::unique_ptr<iptablesClient> client_;
  std::unique_ptr<iptablesClient> ipv6Client_;
  std::unique_ptr<ipsetClient> ipset_;
  std::unique_ptr<ipsetElements> elements_;  // null: through ipset_
  // While a batch is open: the live clients, whose places the batch clients take.
  struct openBatch;
  std::unique_ptr<openBatch> batch_;
  std::array<uint8_t, 4> bridgeIP_{};
  iptablesHost host_;
};

// Builds the backend: bridge netfilter on, the programs found, every feature the rules use
// proven on this host, and the drop barrier in place. Empty members of `host` take the real
// programs and the netlink flush.
[[nodiscard]] errord::Result<std::unique_ptr<iptablesBackend>> newIPTablesBackend(
    const std::array<uint8_t, 4>& bridgeIP, iptablesHost host = {});

// The set content of an entry: rule index -> address -> latest expiry (ns since the epoch).
[[nodiscard]] errord::Result<std::map<int, std::map<std::string, int64_t>>> compileIPSetGrants(
    const persistedEntry& entry, int64_t nowUnixNano);
// The element changes that bring the domain sets of `next`'s generation from `previous`'s grants
// to `next`'s at `nowUnixNano`: an add (or a new timeout) for each (rule, address) whose latest
// expiry changed and lies ahead, a delete for one that is gone or expired while the set may still
// holds it. Grants of rules without a domain are ignored.
// The element changes that bring the listed addresses (as setDomainGrantExpiriesLocked takes
// them) to their ends at `nowUnixNano`: an add with the new timeout for each (rule, address) whose
// end lies ahead, a delete for one without a live grant. Rules without a domain are ignored.
[[nodiscard]] errord::Result<std::vector<ipsetElement>> domainSetElements(
    const persistedEntry& entry, std::span<const domainGrantExpiry> expiries, int64_t nowUnixNano);
[[nodiscard]] errord::Result<std::vector<ipsetElement>> domainSetChanges(
    const persistedEntry& previous, const persistedEntry& next, int64_t nowUnixNano);

}  // namespace corvalod::networkacl
