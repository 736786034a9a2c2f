// The service's glue between the sandbox lifecycle and host networking.
//
// networkGlue leases, deactivates, releases and discards network endpoints through the
// interface pool, and installs and removes a sandbox's port-forwarding rules through the selected
// NAT backend, remembering which rules belong to which sandbox.
//
// The rule lists are also kept in the metadata store under "portForwardState", so that a Delete
// after a restart of the daemon still removes the rules installed before it, and a restart after
// a Delete cut short gives a sandbox it re-adopts its rules back. A set-up records the
// rules it is about to install before it installs the first one, and a removal forgets them in the
// store only after it has removed them from the backend: a crash in between leaves the store
// naming rules that may be gone already, which is harmless because removing an absent rule
// succeeds; the other way round would leave rules nobody knows of.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "pkg/errord/errord.h"
#include "pkg/networkmanager/interface_manager.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/netresource.h"
#include "pkg/store/store.h"

namespace corvalod::server {

// The store key of the port-forwarding rules.
inline constexpr std::string_view kPortForwardStateKey = "portForwardState";
// A record that does not decode is kept under its key with this suffix.
inline constexpr std::string_view kDamagedSuffix = ".damaged";

// A leased endpoint: the lease text and its decoded record.
struct preparedNetwork {
  std::string resource;
  networkmanager::NetResource config;
};

// The most port mappings one start request may ask for: each costs the backend several commands
// (iptables runs under a lock every Start and Delete of the node shares), far beyond what a
// sandbox publishes.
inline constexpr int maxPortMappings = 256;

// One port mapping of a start request, read once where the request comes in: host port HostPort
// of Protocol forwarded to SandboxPort of the sandbox.
struct portMapping {
  std::string Protocol;  // handed to the backend unchanged
  uint16_t HostPort = 0;
  uint16_t SandboxPort = 0;

  bool operator==(const portMapping&) const = default;
};

// One forwarded port: host port DstPort of Protocol to TargetIP:TargetPort.
struct dnatRule {
  std::string Protocol;  // handed to the backend unchanged
  uint16_t DstPort = 0;
  std::string TargetIP;
  uint16_t TargetPort = 0;
  std::string SandboxID;

  bool operator==(const dnatRule&) const = default;
};

// The backend name for `name` ("" means "iptables"); "unsupported NAT backend %q" for a name the
// registry does not hold.
[[nodiscard]] errord::Result<std::string> resolveNATBackend(
    std::string_view name,
    const networkmanager::NatBackendRegistry& registry = networkmanager::NatBackends());

// Reads a port mapping text "protocol:dstPort:targetPort"; each port is a decimal number
// 1..65535, digits only (port 0 forwards nothing and is refused).
[[nodiscard]] errord::Result<portMapping> parsePortMapping(const std::string& port);

// The rule of the mapping text `port` towards `targetIP` (parsePortMapping's errors).
[[nodiscard]] errord::Result<dnatRule> parseDnatRule(const std::string& sandboxID,
                                                     const std::string& port,
                                                     const std::string& targetIP);

// Removes one rule: the local rule first when the backend offers local forwarding, then the rule
// itself; both are attempted and their failures joined.
[[nodiscard]] errord::Error cleanupDnatRule(networkmanager::NatBackend& backend,
                                            const dnatRule& rule);

class networkGlue {
 public:
  struct Options {
    std::shared_ptr<networkmanager::InterfaceManager> iface;  // none without an interface pool
    std::string natBackend;                                   // as resolveNATBackend gave it
    bool enableLocalDNAT = false;
    // Where the rule lists survive a restart; none keeps them in memory only.
    std::shared_ptr<store::DbStore> store;
    // The backends to look natBackend up in; none means the process-wide registry.
    const networkmanager::NatBackendRegistry* registry = nullptr;
  };

  // Builds the glue and loads the rule lists a previous run left in the store. A record that
  // cannot be read fails the construction; one that does not decode is kept aside under
  // "portForwardState.damaged" for the operator (or logged whole when that cannot be stored),
  // logged as one error line and replaced by an empty one, so that a damaged record never
  // blocks start-up. The rules it named are not known any more.
  [[nodiscard]] static errord::Result<std::shared_ptr<networkGlue>> New(Options options);

  // Leases an endpoint for a sandbox: one of its own for a runtime whose traits ask for a network
  // namespace of its own, a pooled one otherwise.
  // The lease record goes to the store with its next commit; FlushLeases makes it durable.
  [[nodiscard]] errord::Result<preparedNetwork> Prepare(const std::string& runtimeName,
                                                        const config::SandboxID& sandboxID);
  // Returns once the leases Prepare handed out are durable, or with the store's error.
  [[nodiscard]] errord::Error FlushLeases();
  // How many more endpoints Prepare would lease now without failing at the pool's limit; 0
  // without an interface pool.
  int64_t LeaseHeadroom() const;

  // Pass a lease text to the pool; an empty text does nothing.
  [[nodiscard]] errord::Error Deactivate(const std::string& resource);
  [[nodiscard]] errord::Error Release(const std::string& resource);
  [[nodiscard]] errord::Error Discard(const std::string& resource);

  // Installs a sandbox's forwarding rules towards targetIP and records them, replacing any earlier
  // record of the sandbox. On failure nothing stays installed (as far as the backend's removals
  // succeed) and nothing is recorded.
  [[nodiscard]] errord::Error setupPortMappings(const std::string& sandboxID,
                                                const std::vector<portMapping>& ports,
                                                const std::string& targetIP);
  // As setupPortMappings from mapping texts. The rules before the first text that does not read
  // are installed and then undone, and its error is returned.
  [[nodiscard]] errord::Error setupDnatRules(const std::string& sandboxID,
                                             const std::vector<std::string>& ports,
                                             const std::string& targetIP);

  // Refuses a protocol the backend cannot forward ports of, before anything is built for a start.
  // A backend that cannot tell beforehand accepts every protocol here and refuses at set-up.
  [[nodiscard]] errord::Error checkDnatProtocol(const std::string& protocol) const;

  // Looks up, before a start launches its sandbox, whether setupPortMappings would be refused now
  // by the backend (a host port that already forwards to another place), with the error it would
  // give; a backend that cannot tell beforehand accepts here. Nothing is changed: the set-up
  // still checks, for starts that race for one host port.
  [[nodiscard]] errord::Error checkPortConflicts(const std::vector<portMapping>& ports,
                                                 const std::string& targetIP) const;

  // Removes and forgets every recorded rule of a sandbox. Failures are logged, never returned.
  void cleanupDnatRules(const std::string& sandboxID);

  // A Delete's removal: the rules go from the backend as with cleanupDnatRules, but the store
  // keeps them as withdrawn until forgetDnatRules, once the sandbox is no longer registered. A
  // daemon killed in between finds them at its next start and puts them back for a sandbox it
  // re-adopts (restoreWithdrawnDnatRules), so a Delete the kill cut short before the runtime ended
  // the sandbox leaves it running with its forwarding.
  void withdrawDnatRules(const std::string& sandboxID);
  void forgetDnatRules(const std::string& sandboxID);
  // At start-up: installs again the withdrawn rules of every sandbox `registered` knows and
  // records them as installed; those of other sandboxes are forgotten (their Delete went past
  // the registry). Failures are logged. Returns the identifiers restored.
  std::vector<std::string> restoreWithdrawnDnatRules(
      const std::function<bool(const std::string&)>& registered);

  // Removes the recorded rules of every sandbox that `registered` does not know (none is known
  // without a predicate): at start-up, entries of sandboxes deleted while the daemon was down or
  // left by a start it did not live to finish or roll back. Returns the identifiers cleaned.
  std::vector<std::string> cleanupDnatRulesExcept(
      const std::function<bool(const std::string&)>& registered);

  // At start-up, once only the rules of registered sandboxes are recorded: hands every recorded
  // rule to a backend that offers DNATRuleUpgrader, which replaces those still installed in an
  // earlier form. A failure is logged; the rules stay recorded either way.
  void upgradeDnatRules();

  // The recorded rules of a sandbox, in installation order.
  std::vector<dnatRule> rulesOf(const std::string& sandboxID) const;

  const std::string& natBackend() const { return natBackend_; }
  bool enableLocalDNAT() const { return enableLocalDNAT_; }

 private:
  explicit networkGlue(Options options);

  std::shared_ptr<networkmanager::NatBackend> backend() const;
  // Removes `installed` from the backend, newest first, logging each failure.
  // Installs the rules of `ports`; a set `unread` (the error of a mapping text after them) undoes
  // them again and is returned.
  errord::Error installRules(const std::string& sandboxID, const std::vector<portMapping>& ports,
                             const std::string& targetIP, errord::Error unread);
  void rollbackRules(networkmanager::NatBackend& backend,
                     const std::vector<dnatRule>& installed);
  // Removes a sandbox's rules from the backend in order, logging each outcome.
  void removeFromBackend(const std::string& sandboxID, const std::vector<dnatRule>& rules);
  [[nodiscard]] errord::Error loadState();
  void setAsideDamagedState(const std::string& raw, const errord::Error& cause);
  // Writes the recorded and pending rules to the store (no-op without one).
  [[nodiscard]] errord::Error persist();
  void persistOrWarn();

  const std::shared_ptr<networkmanager::InterfaceManager> iface_;
  const std::string natBackend_;
  const bool enableLocalDNAT_;
  const std::shared_ptr<store::DbStore> store_;
  const networkmanager::NatBackendRegistry* const registry_;

  // Serialises writes of the store record so a later snapshot is never overwritten by an earlier
  // one. Lock order: persistMu_, then dnatMu_. The backend is never called under either.
  std::mutex persistMu_;
  mutable std::mutex dnatMu_;
  // Guarded by dnatMu_: the installed rules of each sandbox, and the rules an unfinished set-up is
  // installing (kept in the store only).
  std::map<std::string, std::vector<dnatRule>> dnatRules_;
  std::map<std::string, std::vector<dnatRule>> pendingRules_;
  // Guarded by dnatMu_: the rules a Delete has taken from the backend while its sandbox is still
  // registered (kept in the store only).
  std::map<std::string, std::vector<dnatRule>> withdrawnRules_;
};

}  // namespace corvalod::server
