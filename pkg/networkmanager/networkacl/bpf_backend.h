// The eBPF enforcement backend: the access-control object loaded once with its maps pinned, a
// policy compiled into the interface's policy record, the programs attached with clsact and
// cls_bpf, generation switches without an unprotected moment, and the DNS-derived domain records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "internal/util/undo.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/backend.h"
#include "pkg/networkmanager/networkacl/bpf_objects.h"
#include "pkg/networkmanager/networkacl/state.h"

namespace corvalod::netlink {
class Handle;
struct Link;
}  // namespace corvalod::netlink

namespace corvalod::networkacl {

using policyV2Value = aclbpf::policy_v2_value;
using domainPolicyKey = aclbpf::domain_policy_key;
using domainPolicyValue = aclbpf::domain_policy_value;

// The interface's policy record of `entry`.
[[nodiscard]] errord::Result<policyV2Value> compileBPFPolicy(const persistedEntry& entry);

struct domainKeyLess {
  bool operator()(const domainPolicyKey& a, const domainPolicyKey& b) const;
};
using domainRecords = std::map<domainPolicyKey, domainPolicyValue, domainKeyLess>;
// The domain records of `entry`'s grants, expiries moved from the wall clock to the monotonic one.
[[nodiscard]] errord::Result<domainRecords> compileDomainPoliciesAt(int64_t wallNow,
                                                                    uint64_t monotonicNow,
                                                                    bool includeExpired,
                                                                    const persistedEntry& entry);

// The domain records of the addresses in `expiries` (as setDomainGrantExpiriesLocked takes
// them): one per address with a live grant; the key of each address without one goes to `gone`.
[[nodiscard]] errord::Result<domainRecords> compileDomainRecordsOf(
    int64_t wallNow, uint64_t monotonicNow, const persistedEntry& entry,
    std::span<const domainGrantExpiry> expiries, std::vector<domainPolicyKey>* gone);

class bpfBackend final : public Backend {
 public:
  ~bpfBackend() override;

  errord::Error applyLocked(const persistedEntry& old, const persistedEntry& next) override;
  errord::Error rollbackApplyLocked(const persistedEntry& old,
                                    const persistedEntry& attempted) override {
    return applyLocked(attempted, old);
  }
  errord::Error cleanupLocked(const std::string& sandboxID, const persistedEntry& entry) override;
  // Writes or deletes the records of the peers whose grants changed, each record whole, with no
  // barrier; connections are not flushed.
  errord::Error applyDomainGrantsLocked(const persistedEntry& previous,
                                        const persistedEntry& next) override;
  // Writes the records of the listed addresses, or deletes those without a live grant.
  errord::Error setDomainGrantExpiriesLocked(const persistedEntry& entry,
                                             std::span<const domainGrantExpiry> expiries) override;
  // The policy and legacy records of the index and every connection, fragment, rule and domain
  // entry of it, of every generation; nothing is detached.
  errord::Error forgetInterfaceIndexLocked(int64_t ifindex) override;
  bool restoreFromStoredEntry() const override { return false; }
  errord::Error close(bool entriesLeft) override;

  const bpfObjects& objects() const { return objects_; }
  // Deletes one domain record of an update (as bpf_map_delete_elem: 0, or -1 with errno); unset,
  // the map's own deletion. Tests replace it to fail a chosen deletion.
  std::function<int(int fd, const domainPolicyKey& key)> deleteDomainRecord;

  errord::Error deleteRulesLocked(int64_t ifindex, uint64_t generation);
  errord::Error deleteDynamicStateLocked(int64_t ifindex, uint64_t generation);
  errord::Error removePolicyMapLocked(int64_t ifindex);
  errord::Error removeV2PolicyMapLocked(int64_t ifindex);
  errord::Error removeLegacyPolicyMapLocked(int64_t ifindex);
  errord::Error attachLocked(const persistedEntry& entry);
  errord::Error detachLocked(const persistedEntry& entry);

 private:
  friend errord::Result<std::unique_ptr<bpfBackend>> newBPFBackend(
      const std::array<uint8_t, 4>& bridgeIP, bool disableAttach, const std::string& pinDir);
  bpfBackend() = default;

  errord::Error attachOneLocked(const netlink::Link& link, bool ingressHook, uint32_t handle,
                                const std::string& name, const bpf_program* program);
  errord::Error detachOneLocked(const netlink::Link& link, bool ingressHook, uint32_t handle,
                                const std::string& name);
  errord::Result<bool> ensureClsact(const netlink::Link& link);
  errord::Error removeOwnedQdiscLocked(const netlink::Link& link);
  errord::Result<bool> beginDomainGrantUpdateLocked(const persistedEntry& entry,
                                                    policyV2Value& restore);
  errord::Error endDomainGrantUpdateLocked(int64_t ifindex, const policyV2Value& restore);
  // Blocks the record another sandbox left on the index and deletes the entries of its generation.
  errord::Error clearForeignRecordLocked(int64_t ifindex, const policyV2Value& foreign);
  errord::Error deleteConnectionsForPeersLocked(int64_t ifindex, uint64_t generation,
                                                const std::set<uint32_t>& peers);
  // The domain records of a generation being staged or taken out again by applyLocked, behind
  // the update barrier when that generation is the active one, the changed peers' connections
  // dropped.
  errord::Error stageDomainRecordsLocked(const persistedEntry& previous,
                                         const persistedEntry& next);
  // Writes `writes` and deletes `deletes` from the domain-record map, each change's undo added to
  // `undo`; the first failure ends it.
  errord::Error writeDomainRecordsLocked(const domainRecords& writes,
                                         const std::vector<domainPolicyKey>& deletes,
                                         util::Undo& undo);

  bpfObjects objects_;
  std::unique_ptr<netlink::Handle> nl_;
  std::set<int> ownedQdiscs_;
  bool disableAttach_ = false;
  std::array<uint8_t, 4> bridgeIP_{};
  std::string pinDir_;
};

// Mounts bpffs at /sys/fs/bpf when needed, lifts the memlock limit, creates `pinDir` (mode
// 0700), loads the object with its maps pinned there and writes the bridge address.
[[nodiscard]] errord::Result<std::unique_ptr<bpfBackend>> newBPFBackend(
    const std::array<uint8_t, 4>& bridgeIP, bool disableAttach,
    const std::string& pinDir = kACLPinDir);

}  // namespace corvalod::networkacl
