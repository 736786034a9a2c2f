#include "pkg/networkmanager/bridge/bridge.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "internal/util/client_text.h"
#include "internal/util/netaddr.h"
#include "pkg/networkmanager/interface_pool.h"


namespace corvalod::networkmanager::bridge {
namespace {

const std::string kNat = "nat";
const std::string kFilter = "filter";

std::vector<std::string> SNATRule(const std::string& ip_range) {
  return {"-s", ip_range, "-j", "MASQUERADE"};
}

std::string Destination(const std::string& target_ip, uint16_t target_port) {
  return target_ip + ":" + std::to_string(target_port);
}

// Only packets for one of the host's own addresses that do not come in from the sandbox bridge:
// without both matches a forward would take what the sandboxes send to any address on that port,
// the host's own services and the DNS proxy on the bridge address included.
std::vector<std::string> PortForwardRule(const std::string& protocol, uint16_t dst_port,
                                         const std::string& target_ip, uint16_t target_port) {
  return {"-p", protocol, "-m", "addrtype", "--dst-type", "LOCAL", "!", "-i", kBridgeName,
          "--dport", std::to_string(dst_port), "-j", "DNAT", "--to-destination",
          Destination(target_ip, target_port)};
}

// The port forward as earlier builds installed it, which may outlive them on a host whose
// sandboxes kept running across the upgrade.
std::vector<std::string> EarlierPortForwardRule(const std::string& protocol, uint16_t dst_port,
                                                const std::string& target_ip,
                                                uint16_t target_port) {
  return {"-p", protocol, "--dport", std::to_string(dst_port), "-j", "DNAT",
          "--to-destination", Destination(target_ip, target_port)};
}

std::vector<std::string> ForwardAcceptRule(const std::string& protocol,
                                           const std::string& target_ip, uint16_t target_port) {
  return {"-p", protocol, "-d", target_ip, "--dport", std::to_string(target_port), "-j", "ACCEPT"};
}

std::vector<std::string> LocalPortForwardRule(const std::string& protocol, uint16_t dst_port,
                                              const std::string& target_ip,
                                              uint16_t target_port) {
  return {"-p", protocol, "-m", "addrtype", "--dst-type", "LOCAL", "--dport",
          std::to_string(dst_port), "-j", "DNAT", "--to-destination",
          Destination(target_ip, target_port)};
}

// iptables resolves a host name given to -d or --to-destination through DNS; only a literal
// IPv4 address may reach it.
errord::Error CheckTarget(const std::string& target_ip) {
  if (!util::ParseDottedIPv4(target_ip)) {
    return errord::Errorf("target IP %q is not an IPv4 address: %w", target_ip,
                          errord::ErrInvalidArgument);
  }
  return {};
}

// A protocol number written the one way iptables and this code read alike: decimal digits without
// a leading zero. iptables reads numbers in base 0 after blanks and a sign ("017" is 15, "0x11"
// is 17, "+6" is 6), so any other form is refused rather than read two ways.
bool PlainDecimal(std::string_view p) {
  return !p.empty() && p.size() <= 3 && (p.size() == 1 || p.front() != '0') &&
         std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Whether `p` starts as a number would: iptables tries a number before a name.
bool NumberLike(std::string_view p) {
  const size_t first = p.find_first_not_of(" \t\n\v\f\r");
  return first != std::string_view::npos &&
         (std::isdigit(static_cast<unsigned char>(p[first])) || p[first] == '+');
}

// The number of a protocol given by name (any case: iptables lowers it) or as a plain decimal
// number, when iptables has a port match for it; -1 otherwise. iptables prints "-p 6" back as
// "-p tcp", so rules are compared by this number.
int PortProtocolNumber(const std::string& protocol) {
  const int n = DNATProtocolNumber(protocol);
  for (const auto& [name, number] : kDNATPortProtocols) {
    if (n == number) return n;
  }
  return -1;
}

// A PREROUTING DNAT rule as `iptables -S` prints it.
struct ListedForward {
  int protocol = -1;  // PortProtocolNumber of its "-p"
  std::string dport;
  std::string destination;
  // Neither an interface nor an address-type match: the shape of the earlier form, which takes
  // every packet with the port.
  bool earlier_form = false;
};

std::optional<ListedForward> ParseForward(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  ListedForward rule;
  std::string jump;
  bool narrowed = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "-i" || words[i] == "--dst-type") narrowed = true;
    if (i + 1 == words.size()) break;
    if (words[i] == "-p") rule.protocol = PortProtocolNumber(words[i + 1]);
    if (words[i] == "--dport") rule.dport = words[i + 1];
    if (words[i] == "-j") jump = words[i + 1];
    if (words[i] == "--to-destination") rule.destination = words[i + 1];
  }
  if (jump != "DNAT" || rule.protocol < 0 || rule.dport.empty()) return std::nullopt;
  rule.earlier_form = !narrowed;
  return rule;
}

// Whether `rule` forwards host port `dst_port` of protocol number `protocol`.
bool Forwards(const ListedForward& rule, int protocol, uint16_t dst_port) {
  return rule.protocol == protocol && rule.dport == std::to_string(dst_port);
}

// The destination of the PREROUTING DNAT rule of `line` (an `iptables -S` line) when it forwards
// host port `dstPort` of protocol number `protocol`; empty otherwise. Rules of either form count:
// one an earlier build left still takes the port's packets.
std::string ForwardedTo(const std::string& line, int protocol, uint16_t dst_port) {
  const auto rule = ParseForward(line);
  return rule && Forwards(*rule, protocol, dst_port) ? rule->destination : "";
}

// Serialises the look for a conflicting rule with the append that follows it, so two starts
// cannot both find a host port free and forward it to two sandboxes. Values of the backend are
// interchangeable, so the lock is the process's.
std::mutex& DNATSetupMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

errord::Result<IPTables> BridgeNatBackend::Client() const { return IPTables::New(runner_); }

errord::Error BridgeNatBackend::SetupSNATRules(const std::string& ip_range) {
  auto ipt = Client();
  if (!ipt) return ipt.error();
  auto exists = ipt->Exists(kNat, "POSTROUTING", SNATRule(ip_range));
  if (!exists) return exists.error();
  if (*exists) return {};
  return ipt->Append(kNat, "POSTROUTING", SNATRule(ip_range));
}

errord::Error BridgeNatBackend::CleanupSNATRules(const std::string& ip_range) {
  auto ipt = Client();
  if (!ipt) return ipt.error();
  auto exists = ipt->Exists(kNat, "POSTROUTING", SNATRule(ip_range));
  if (!exists) return exists.error();
  if (!*exists) return {};
  return ipt->Delete(kNat, "POSTROUTING", SNATRule(ip_range));
}

errord::Error BridgeNatBackend::CheckMapping(const std::string& protocol, uint16_t dst_port,
                                            const std::string& target_ip,
                                            uint16_t target_port) const {
  if (auto err = CheckDNATProtocol(protocol)) return err;
  if (auto err = CheckForwardedPorts(dst_port, target_port)) return err;
  return CheckTarget(target_ip);
}

errord::Error BridgeNatBackend::FindConflict(const IPTables& ipt, const std::string& protocol,
                                             uint16_t dst_port, const std::string& target_ip,
                                             uint16_t target_port) const {
  // One host port forwards to one place: the first rule would take every packet, and a second
  // sandbox would get none of its traffic.
  auto rules = ipt.List(kNat, "PREROUTING");
  if (!rules) return errord::Errorf("failed to add PREROUTING DNAT rule: %v", rules.error());
  const int number = PortProtocolNumber(protocol);
  const std::string wanted = Destination(target_ip, target_port);
  for (const std::string& line : *rules) {
    const std::string dest = ForwardedTo(line, number, dst_port);
    if (!dest.empty() && dest != wanted) return DNATPortTaken(protocol, dst_port, dest);
  }
  return {};
}

errord::Error BridgeNatBackend::CheckDNATConflict(const std::string& protocol, uint16_t dst_port,
                                                  const std::string& target_ip,
                                                  uint16_t target_port) const {
  if (auto err = CheckMapping(protocol, dst_port, target_ip, target_port)) return err;
  auto ipt = Client();
  if (!ipt) return ipt.error();
  return FindConflict(*ipt, protocol, dst_port, target_ip, target_port);
}

errord::Error BridgeNatBackend::SetupDNATRule(const std::string& protocol, uint16_t dst_port,
                                                  const std::string& target_ip,
                                                  uint16_t target_port) {
  if (auto err = CheckMapping(protocol, dst_port, target_ip, target_port)) return err;
  auto ipt = Client();
  if (!ipt) return ipt.error();
  const auto forward = PortForwardRule(protocol, dst_port, target_ip, target_port);
  std::lock_guard lock(DNATSetupMu());
  if (auto err = FindConflict(*ipt, protocol, dst_port, target_ip, target_port)) return err;
  // Only a rule this call added may be taken back: the same mapping set up before (a repeated
  // start, a restart) must keep working when its FORWARD rule cannot be added now.
  auto present = ipt->Exists(kNat, "PREROUTING", forward);
  if (!present) return errord::Errorf("failed to add PREROUTING DNAT rule: %v", present.error());
  bool added = false;
  if (!*present) {
    if (auto err = ipt->Append(kNat, "PREROUTING", forward)) {
      return errord::Errorf("failed to add PREROUTING DNAT rule: %v", err);
    }
    added = true;
  }
  if (auto err = ipt->AppendUnique(kFilter, "FORWARD",
                                   ForwardAcceptRule(protocol, target_ip, target_port))) {
    if (added) (void)ipt->Delete(kNat, "PREROUTING", forward);
    return errord::Errorf("failed to add FORWARD rule: %v", err);
  }
  return {};
}

errord::Error BridgeNatBackend::CheckDNATProtocol(const std::string& protocol) const {
  if (PortProtocolNumber(protocol) < 0 && NumberLike(protocol) && !PlainDecimal(protocol)) {
    return errord::Errorf(
        "protocol %q is not a plain decimal number, and iptables reads numbers in base 0 (\"017\" "
        "is 15): %w",
        util::ClientText(protocol), errord::ErrInvalidArgument);
  }
  if (PortProtocolNumber(protocol) < 0) {
    return errord::Errorf("protocol %q has no ports iptables can forward: %w",
                          util::ClientText(protocol), errord::ErrInvalidArgument);
  }
  return {};
}

errord::Error BridgeNatBackend::CleanupDNATRule(const std::string& protocol, uint16_t dst_port,
                                                    const std::string& target_ip,
                                                    uint16_t target_port) {
  auto ipt = Client();
  if (!ipt) return ipt.error();
  // The rule of an earlier build goes too: a sandbox started before the upgrade is deleted after
  // it.
  errord::Error first = errord::Join(
      ipt->DeleteIfExists(kNat, "PREROUTING",
                          PortForwardRule(protocol, dst_port, target_ip, target_port)),
      ipt->DeleteIfExists(kNat, "PREROUTING",
                          EarlierPortForwardRule(protocol, dst_port, target_ip, target_port)));
  errord::Error second =
      ipt->DeleteIfExists(kFilter, "FORWARD", ForwardAcceptRule(protocol, target_ip, target_port));
  if (first) return errord::Errorf("failed to delete PREROUTING DNAT rule: %v", first);
  if (second) return errord::Errorf("failed to delete FORWARD rule: %v", second);
  return {};
}

errord::Error BridgeNatBackend::UpgradeDNATRules(const std::vector<DNATMapping>& mappings) {
  if (mappings.empty()) return {};
  auto ipt = Client();
  if (!ipt) return ipt.error();
  auto rules = ipt->List(kNat, "PREROUTING");
  if (!rules) return errord::Errorf("list PREROUTING rules: %v", rules.error());
  std::vector<ListedForward> earlier;
  for (const std::string& line : *rules) {
    if (auto rule = ParseForward(line); rule && rule->earlier_form) earlier.push_back(*rule);
  }
  std::vector<errord::Error> errs;
  for (const auto& m : mappings) {
    const int number = PortProtocolNumber(m.protocol);
    const std::string wanted = Destination(m.target_ip, m.target_port);
    const bool found = std::any_of(earlier.begin(), earlier.end(), [&](const ListedForward& r) {
      return Forwards(r, number, m.dst_port) && r.destination == wanted;
    });
    if (!found) continue;
    // The new rule first, so the sandbox is never without its forwarding; the earlier one is
    // removed only by its exact text.
    errord::Error err = SetupDNATRule(m.protocol, m.dst_port, m.target_ip, m.target_port);
    if (!err) {
      if (auto del = ipt->DeleteIfExists(
              kNat, "PREROUTING",
              EarlierPortForwardRule(m.protocol, m.dst_port, m.target_ip, m.target_port))) {
        err = errord::Errorf("failed to delete PREROUTING DNAT rule: %v", del);
      }
    }
    if (err) {
      errs.push_back(errord::Errorf("upgrade DNAT rule for %s:%d->%s:%d: %w", m.protocol,
                                    m.dst_port, m.target_ip, m.target_port, err));
    }
  }
  return errord::Join(errs);
}

errord::Error BridgeNatBackend::SetupLocalDNATRule(const std::string& protocol,
                                                       uint16_t dst_port,
                                                       const std::string& target_ip,
                                                       uint16_t target_port) {
  auto ipt = Client();
  if (!ipt) return ipt.error();
  if (auto err = CheckTarget(target_ip)) return err;
  if (auto err = ipt->AppendUnique(kNat, "OUTPUT",
                                   LocalPortForwardRule(protocol, dst_port, target_ip, target_port))) {
    return errord::Errorf("failed to add OUTPUT DNAT rule: %v", err);
  }
  return {};
}

errord::Error BridgeNatBackend::CleanupLocalDNATRule(const std::string& protocol,
                                                         uint16_t dst_port,
                                                         const std::string& target_ip,
                                                         uint16_t target_port) {
  auto ipt = Client();
  if (!ipt) return ipt.error();
  if (auto err = ipt->DeleteIfExists(
          kNat, "OUTPUT", LocalPortForwardRule(protocol, dst_port, target_ip, target_port))) {
    return errord::Errorf("failed to delete OUTPUT DNAT rule: %v", err);
  }
  return {};
}

errord::Error BridgeNatBackend::SetupNetworkRulesForActivating(const std::string&,
                                                                   const std::string&) {
  return {};
}

errord::Error BridgeNatBackend::CleanupNetworkRulesForActivating(const std::string&) {
  return {};
}

void RegisterNATBackends(NatBackendRegistry& registry) {
  if (!registry.Contains(kNATBackendIptables)) {
    registry.Register(std::string(kNATBackendIptables), std::make_shared<BridgeNatBackend>());
  }
}

namespace {
// Whatever links this backend finds it in the process-wide registry, as the backend packages'
// own initialisation is meant to provide.
const bool kRegistered = (RegisterNATBackends(), true);
}  // namespace

}  // namespace corvalod::networkmanager::bridge
