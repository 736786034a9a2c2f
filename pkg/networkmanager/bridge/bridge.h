// The iptables NAT backend ("iptables").
//
// It keeps no state between calls: every operation works on the host's iptables rules alone, so
// any number of values are interchangeable. The rules, in the order iptables receives them:
//   source NAT          nat    POSTROUTING  -s <ipRange> -j MASQUERADE
//   port forward        nat    PREROUTING   -p <proto> --dport <dstPort> -j DNAT
//                                           --to-destination <targetIP>:<targetPort>
//   forward accept      filter FORWARD      -p <proto> -d <targetIP> --dport <targetPort> -j ACCEPT
//   local port forward  nat    OUTPUT       -p <proto> -m addrtype --dst-type LOCAL
//                                           --dport <dstPort> -j DNAT
//                                           --to-destination <targetIP>:<targetPort>
// The forward-accept rule matches the packet as it looks after translation (the sandbox's address
// and port), the others the host port.
#pragma once

#include <string>

#include "pkg/networkmanager/bridge/iptables.h"
#include "pkg/networkmanager/nat.h"

namespace corvalod::networkmanager::bridge {

class BridgeNatBackend final : public NatBackend,
                                   public LocalDNATManager,
                                   public DNATProtocolChecker {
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

  // The protocols whose ports iptables matches with "--dport": tcp, udp, sctp, dccp and udplite,
  // by name (any letter case) or by number.
  errord::Error CheckDNATProtocol(const std::string& protocol) const override;

 private:
  [[nodiscard]] errord::Result<IPTables> Client() const;
  Runner runner_;
};

// Registers "iptables" (this backend) in `registry` unless it holds one. The daemon calls it once
// before it resolves nat_backend.
void RegisterNATBackends(NatBackendRegistry& registry = NatBackends());

}  // namespace corvalod::networkmanager::bridge
