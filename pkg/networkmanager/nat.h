// The NAT backend contract and the registry of backends by name.
//
// Sandboxes sit on a private bridge with addresses from ip_range. Their outgoing traffic is
// source-NATed behind the host and their published ports are forwarded from host ports to them.
// Two interchangeable backends do this behind NatBackend: "iptables" and "bpfnat". Each one
// registers itself in NatBackends() when its package initialises; nat_backend picks the one in
// use for the whole process.
//
// What callers rely on: set-up operations are idempotent (a rule already installed stays one
// copy), clean-up operations succeed when the rule is already gone, every operation is safe to run
// beside any other, and a set-up that fails leaves none of its own rules behind.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"

namespace corvalod::networkmanager {

class NatBackend {
 public:
  virtual ~NatBackend() = default;

  // Removes the forwarding of host port `dst_port` of `protocol` to `target_ip`:`target_port`.
  [[nodiscard]] virtual errord::Error CleanupDNATRule(const std::string& protocol, uint16_t dst_port,
                                                      const std::string& target_ip,
                                                      uint16_t target_port) = 0;
  // No caller uses the two activating operations; both backends succeed at once.
  [[nodiscard]] virtual errord::Error CleanupNetworkRulesForActivating(const std::string& ip) = 0;
  // Removes the source NAT of the address range (ip_range as configured, e.g. "10.0.0.1/22").
  [[nodiscard]] virtual errord::Error CleanupSNATRules(const std::string& ip_range) = 0;
  // Forwards host port `dst_port` of `protocol` (the caller's text, unchanged) to
  // `target_ip`:`target_port`. A backend refuses what it cannot install: an unknown protocol, a
  // target that is not IPv4, a host port that already targets another address.
  [[nodiscard]] virtual errord::Error SetupDNATRule(const std::string& protocol, uint16_t dst_port,
                                                    const std::string& target_ip,
                                                    uint16_t target_port) = 0;
  [[nodiscard]] virtual errord::Error SetupNetworkRulesForActivating(const std::string& ip,
                                                                     const std::string& env_id) = 0;
  // Source-NATs the address range behind the host.
  [[nodiscard]] virtual errord::Error SetupSNATRules(const std::string& ip_range) = 0;
};

// Optional: forwarding also for connections that start on the host itself. Ask a backend with
// dynamic_cast (or runtime-style As<>) whether it offers it.
class LocalDNATManager {
 public:
  virtual ~LocalDNATManager() = default;
  // Succeeds when no such rule exists.
  [[nodiscard]] virtual errord::Error CleanupLocalDNATRule(const std::string& protocol,
                                                           uint16_t dst_port,
                                                           const std::string& target_ip,
                                                           uint16_t target_port) = 0;
  [[nodiscard]] virtual errord::Error SetupLocalDNATRule(const std::string& protocol,
                                                         uint16_t dst_port,
                                                         const std::string& target_ip,
                                                         uint16_t target_port) = 0;
};

// Optional: tells whether the backend can forward ports of `protocol` at all, without touching the
// host, so that a start can refuse a mapping before it builds anything. An error wraps
// errord::ErrInvalidArgument.
class DNATProtocolChecker {
 public:
  virtual ~DNATProtocolChecker() = default;
  [[nodiscard]] virtual errord::Error CheckDNATProtocol(const std::string& protocol) const = 0;
};

// A host or sandbox port 0 matches and forwards nothing: both backends refuse it (an error that
// wraps ErrInvalidArgument).
[[nodiscard]] inline errord::Error CheckForwardedPorts(uint16_t dst_port, uint16_t target_port) {
  if (dst_port == 0 || target_port == 0) {
    return errord::Errorf("port 0 cannot be forwarded (host port %d, sandbox port %d): %w",
                          dst_port, target_port, errord::ErrInvalidArgument);
  }
  return {};
}

// The protocols with ports a forward can match ("-p X --dport N"), by name and IP protocol number.
// udplite has ports in the kernel but no port match in iptables.
inline constexpr std::pair<std::string_view, int> kDNATPortProtocols[] = {
    {"tcp", 6}, {"udp", 17}, {"dccp", 33}, {"sctp", 132}};

// The IP protocol number of a port-forwarding protocol as both backends read it: one of
// kDNATPortProtocols by name in any letter case, or a number in plain decimal (no sign, blank or
// leading zero); -1 for anything else. A mapping by name and one by number of the same protocol
// forward the same packets.
[[nodiscard]] inline int DNATProtocolNumber(std::string_view protocol) {
  for (const auto& [name, number] : kDNATPortProtocols) {
    if (protocol.size() == name.size() &&
        std::equal(protocol.begin(), protocol.end(), name.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
        })) {
      return number;
    }
  }
  if (protocol.empty() || protocol.size() > 3 || (protocol.size() > 1 && protocol.front() == '0')) {
    return -1;
  }
  int n = 0;
  for (char c : protocol) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n <= 255 ? n : -1;
}

// The refusal of a host port of a protocol that already forwards to another place (`destination`,
// "address:port"): one text from both backends, ALREADY_EXISTS at the API.
[[nodiscard]] inline errord::Error DNATPortTaken(const std::string& protocol, uint16_t dst_port,
                                                 const std::string& destination) {
  return errord::Errorf("host port %s/%d already targets %s: %w", protocol, dst_port, destination,
                        errord::ErrAlreadyExists);
}

// Optional: looks up, without changing anything, whether SetupDNATRule would refuse the mapping
// now (a host port that already forwards to another place, a protocol or port it cannot forward),
// so that a start can refuse before it launches the sandbox. The error is the one SetupDNATRule
// gives. SetupDNATRule still checks: two starts may both find a host port free here.
class DNATConflictChecker {
 public:
  virtual ~DNATConflictChecker() = default;
  [[nodiscard]] virtual errord::Error CheckDNATConflict(const std::string& protocol,
                                                        uint16_t dst_port,
                                                        const std::string& target_ip,
                                                        uint16_t target_port) const = 0;
};

// One forwarded port, as the contract's operations take it.
struct DNATMapping {
  std::string protocol;
  uint16_t dst_port = 0;
  std::string target_ip;
  uint16_t target_port = 0;
};

// Optional: a backend whose port-forward rules had another form in earlier builds. At start-up
// the service hands it the recorded mappings of the sandboxes it re-adopted: each one that is
// still installed in an earlier form is installed in the current form and its earlier rule is
// removed; the others are left as they are. Failures are joined, one per mapping; a mapping that
// failed keeps its earlier rule, so the sandbox keeps its forwarding.
class DNATRuleUpgrader {
 public:
  virtual ~DNATRuleUpgrader() = default;
  [[nodiscard]] virtual errord::Error UpgradeDNATRules(const std::vector<DNATMapping>& mappings) = 0;
};

struct BackendConfig {
  std::string Device;            // bpfnat_device; empty lets the backend choose
  bool EnableLocalDNAT = false;  // enable_local_dnat
};

// Optional: a backend that takes settings once at start-up, before anything else uses it.
class ConfigurableNatBackend {
 public:
  virtual ~ConfigurableNatBackend() = default;
  [[nodiscard]] virtual errord::Error Configure(const BackendConfig& config) = 0;
};

inline constexpr std::string_view kNATBackendIptables = "iptables";
inline constexpr std::string_view kNATBackendBpfnat = "bpfnat";

// Backend name -> backend. Filled while the backend packages initialise and only read afterwards;
// the lock keeps registration from tests and late initialisers safe all the same.
class NatBackendRegistry {
 public:
  // Adds or replaces the backend of `name`.
  void Register(std::string name, std::shared_ptr<NatBackend> backend) {
    std::unique_lock lock(mu_);
    backends_[std::move(name)] = std::move(backend);
  }
  void Unregister(std::string_view name) {
    std::unique_lock lock(mu_);
    if (auto it = backends_.find(name); it != backends_.end()) backends_.erase(it);
  }
  // The backend of `name`, or nullptr.
  std::shared_ptr<NatBackend> Get(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = backends_.find(name);
    return it == backends_.end() ? nullptr : it->second;
  }
  bool Contains(std::string_view name) const { return Get(name) != nullptr; }
  // The registered names in ascending order.
  std::vector<std::string> Names() const {
    std::shared_lock lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, backend] : backends_) names.push_back(name);
    return names;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<NatBackend>, std::less<>> backends_;
};

// The process-wide registry.
inline NatBackendRegistry& NatBackends() {
  static NatBackendRegistry registry;
  return registry;
}

}  // namespace corvalod::networkmanager
