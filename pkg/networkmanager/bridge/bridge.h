// The iptables NAT backend ("iptables").
//
// It keeps no state between calls: every operation works on the host's iptables rules alone, so
// any number of values are interchangeable. The rules, in the order iptables receives them:
//   source NAT          nat    POSTROUTING  -s <ipRange> -j MASQUERADE
//   port forward        nat    PREROUTING   -p <proto> -m addrtype --dst-type LOCAL
//                                           ! -i sandbox0 --dport <dstPort> -j DNAT
//                                           --to-destination <targetIP>:<targetPort>
//   forward accept      filter FORWARD      -p <proto> -d <targetIP> --dport <targetPort> -j ACCEPT
//   local port forward  nat    OUTPUT       -p <proto> -m addrtype --dst-type LOCAL
//                                           --dport <dstPort> -j DNAT
//                                           --to-destination <targetIP>:<targetPort>
// The forward-accept rule matches the packet as it looks after translation (the sandbox's address
// and port), the others the host port.
//
// The port forward takes only what is addressed to one of the host's own addresses and does not
// come in from the sandbox bridge: what the sandboxes send to any other address, or to the host
// itself (the bridge address and the DNS proxy on it included), is never handed to the sandbox
// that forwards the port. Earlier builds installed it without both matches
// ("-p <proto> --dport <dstPort> -j DNAT --to-destination ..."), which took every packet with that
// destination port; the clean-up removes either form, the conflict look-up counts either, and
// UpgradeDNATRules replaces the earlier form of the mappings it is given.
#pragma once

#include <string>
#include <vector>

#include "pkg/networkmanager/bridge/iptables.h"
#include "pkg/networkmanager/nat.h"

namespace corvalod::networkmanager::bridge {

class BridgeNatBackend final : public NatBackend,
                                   public LocalDNATManager,
                                   public DNATProtocolChecker,
                                   public DNATConflictChecker,
                                   public DNATRuleUpgrader {
 public:
  // `runner` replaces the running of iptables (tests); empty runs it for real.
  explicit BridgeNatBackend(Runner runner = nullptr) : runner_(std::move(runner)) {}

  errord::Error CleanupDNATRule(const std::string& protocol, uint16_t dst_port,
                                const std::string& target_ip, uint16_t target_port) override;
  errord::Error CleanupNetworkRulesForActivating(const std::string& ip) override;
  errord::Error CleanupSNATRules(const std::string& ip_range) override;
  errord::Error SetupDNATRule(const std::string& protocol, uint16_t dst_port,
                              const std::string& target_ip, uint16_t target_port) override;
  errord::Error SetupNetworkRulesForActivating(const std::string& ip,
                                               const std::string& env_id) override;
  errord::Error SetupSNATRules(const std::string& ip_range) override;

  errord::Error CleanupLocalDNATRule(const std::string& protocol, uint16_t dst_port,
                                     const std::string& target_ip,
                                     uint16_t target_port) override;
  errord::Error SetupLocalDNATRule(const std::string& protocol, uint16_t dst_port,
                                   const std::string& target_ip, uint16_t target_port) override;

  // The protocols whose ports iptables matches with "--dport": tcp, udp, sctp and dccp, by name
  // (any letter case) or by number in plain decimal (no sign, blank or leading zero: iptables
  // would read those in base 0).
  errord::Error CheckDNATProtocol(const std::string& protocol) const override;

  // What SetupDNATRule would refuse now, from the rules in place; nothing is changed.
  errord::Error CheckDNATConflict(const std::string& protocol, uint16_t dst_port,
                                  const std::string& target_ip,
                                  uint16_t target_port) const override;

  // One listing of PREROUTING; then, for each mapping forwarded by a rule of the earlier form,
  // SetupDNATRule and the removal of that rule.
  errord::Error UpgradeDNATRules(const std::vector<DNATMapping>& mappings) override;

 private:
  [[nodiscard]] errord::Result<IPTables> Client() const;
  // The protocol, both ports (not 0) and the target address (IPv4), before iptables runs.
  [[nodiscard]] errord::Error CheckMapping(const std::string& protocol, uint16_t dst_port,
                                           const std::string& target_ip,
                                           uint16_t target_port) const;
  // A PREROUTING rule that forwards the host port of this protocol to another place.
  [[nodiscard]] errord::Error FindConflict(const IPTables& ipt, const std::string& protocol,
                                           uint16_t dst_port, const std::string& target_ip,
                                           uint16_t target_port) const;
  Runner runner_;
};

// Registers "iptables" (this backend) in `registry` unless it holds one. The daemon calls it once
// before it resolves nat_backend.
void RegisterNATBackends(NatBackendRegistry& registry = NatBackends());

}  // namespace corvalod::networkmanager::bridge
