// What the access-control manager asks of its enforcement backend and of its DNS proxy.
//
// The manager calls every backend method with its lock held for writing; a backend therefore has
// no lock of its own and must not call back into the manager.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/networkacl/state.h"

namespace corvalod::networkacl {

// The latest end of one address's domain grants under one domain rule of an entry, in
// nanoseconds since the Unix epoch; 0 when the address has no grant under that rule.
struct domainGrantExpiry {
  std::array<uint8_t, 4> peer{};
  uint16_t ruleIndex = 0;
  int64_t expiresAt = 0;

  bool operator==(const domainGrantExpiry&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Brings the enforcement from the state of `old` to that of `next`. `old` is the zero entry
  // when nothing was installed; an empty policy in `next` removes the enforcement of `old`. A
  // failure may leave the backend half switched: the manager then calls rollbackApplyLocked.
  [[nodiscard]] virtual errord::Error applyLocked(const persistedEntry& old,
                                                  const persistedEntry& next) = 0;
  // Undoes a failed applyLocked(old, attempted).
  [[nodiscard]] virtual errord::Error rollbackApplyLocked(const persistedEntry& old,
                                                          const persistedEntry& attempted) = 0;
  // Removes everything installed for the entry, of every generation; every step is attempted and
  // the failures joined.
  [[nodiscard]] virtual errord::Error cleanupLocked(const std::string& sandboxID,
                                                    const persistedEntry& entry) = 0;
  // Brings the domain grants that the backend enforces from those of `previous` to those of
  // `next`: the same sandbox and generation, only DomainGrants differ. The sweep calls it, and the
  // manager when it takes back an answer whose commit failed.
  [[nodiscard]] virtual errord::Error applyDomainGrantsLocked(const persistedEntry& previous,
                                                              const persistedEntry& next) = 0;
  // Brings the domain grants that the backend enforces for some addresses of `entry`'s
  // generation to the ends in `expiries`: for each such address, every domain rule under which
  // it has a grant now or had one before (0 when it has none any more), sorted by address and
  // then rule. The grants of the entry's other addresses are not looked at, so the call costs
  // what the listed addresses cost, however many grants the entry holds. A failure may leave some
  // of them changed: the manager then calls it again with the ends as they were.
  [[nodiscard]] virtual errord::Error setDomainGrantExpiriesLocked(
      const persistedEntry& entry, std::span<const domainGrantExpiry> expiries) = 0;
  // Removes what the backend keeps under a host interface index that a sandbox used before a
  // restart and that no live entry uses now, without touching whatever interface now has that
  // index. Backends that key nothing by index do nothing.
  [[nodiscard]] virtual errord::Error forgetInterfaceIndexLocked(int64_t ifindex) = 0;
  // Whether a restart re-applies an entry from the stored entry unchanged (true) or from the
  // refreshed entry with its previous generation (false).
  virtual bool restoreFromStoredEntry() const = 0;
  // A batch of applyLocked calls that reach the enforcement together at commitBatchLocked, in
  // one transaction, instead of one after another. beginBatchLocked answers whether the backend
  // batches at all; while a batch is open a failed applyLocked leaves nothing to roll back, and
  // abortBatchLocked drops what was queued. A failed commit changes no enforcement of the batch.
  virtual bool beginBatchLocked() { return false; }
  [[nodiscard]] virtual errord::Error commitBatchLocked() { return {}; }
  virtual void abortBatchLocked() {}
  // Releases the backend's objects at shutdown or after a failed construction. With
  // `entriesLeft` the enforcement that those entries need stays in place for the next start.
  [[nodiscard]] virtual errord::Error close(bool entriesLeft) = 0;
};

// The DNS proxy on the bridge address.
class DNSProxy {
 public:
  virtual ~DNSProxy() = default;
  // Stops the proxy and waits for its tasks.
  [[nodiscard]] virtual errord::Error close() = 0;
};

// Whether a query from `source` (dotted IPv4) for `names` (as they stand in the request) is
// admitted.
using dnsAuthorizer =
    std::function<bool(const std::string& source, const std::vector<std::string>& names)>;
// The answer to send for an upstream answer to a query with address questions, or an error (the
// client then gets SERVFAIL). `grantNames` are the canonical names of the A and ANY questions.
using dnsObserver = std::function<errord::Result<std::vector<uint8_t>>(
    const std::string& source, const std::vector<std::string>& queryNames,
    const std::vector<std::string>& grantNames, std::span<const uint8_t> response)>;

// An observed answer whose grants may still be on their way to the disk: the answer may be sent
// only once `durable` (when set) returned no error; it blocks until then, so the proxy calls it
// away from its event loops. An error makes the client's answer SERVFAIL.
struct observedDNSAnswer {
  std::vector<uint8_t> payload;
  std::function<errord::Error()> durable;
};
using dnsDeferredObserver = std::function<errord::Result<observedDNSAnswer>(
    const std::string& source, const std::vector<std::string>& queryNames,
    const std::vector<std::string>& grantNames, std::span<const uint8_t> response)>;

struct DNSProxyArgs {
  std::array<uint8_t, 4> bridgeIP{};
  std::string resolverPath;
  int64_t globalLimit = 0;     // effective: never 0
  int64_t perSandboxLimit = 0;  // effective: never 0
  dnsAuthorizer authorize;
  dnsObserver observe;
  // Used instead of `observe` when set.
  dnsDeferredObserver observeDeferred;
};

}  // namespace corvalod::networkacl
