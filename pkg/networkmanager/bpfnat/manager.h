// The "bpfnat" NAT backend: the control plane of the datapath programs.
//
// SetupSNATRules checks the host, chooses how idle connections expire (kernel timers when the
// kernel has them, otherwise a task of ours over the legacy object; with timers the task sweeps
// only the pairs the kernel could not arm one for), loads one of the two objects
// with its maps pinned in /sys/fs/bpf/corvalod/bpfnat/<mode>, seeds the maps (source-NAT policy,
// source-port range, host ports that source NAT must not take) and attaches the programs to tc on
// the external device (and, with local DNAT, on "lo" and "sandbox0"). The DNAT operations turn
// port mappings into DNAT_RULES_MAP entries. CleanupSNATRules undoes all of it.
//
// What outlives the process: after CleanupSNATRules nothing. After a crash the filters stay with
// the old programs and the maps stay pinned; the next SetupSNATRules reuses the pins of the same
// mode (connections, DNAT rules and fragments included), rewrites the policy, port range and
// reservations, and replaces the filters, whose names and handles do not change. A clsact the
// crashed run created is taken for somebody else's and left in place.
//
// Thread safety: every operation is serialised by `mu_`. The expiry task takes no lock: it works
// on two map descriptors that stay open until CleanupSNATRules has stopped it, and
// CleanupSNATRules releases `mu_` while it waits for a running pass to end.
#pragma once

#include <linux/bpf.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/bpfnat/control.h"
#include "pkg/networkmanager/bpfnat/objects.h"
#include "pkg/networkmanager/nat.h"
#include "pkg/networkmanager/netlink/netlink.h"

namespace corvalod::networkmanager::bpfnat {

inline constexpr uint16_t filterPriority = 32000;
inline constexpr uint32_t physicalIngressHandle = 0xB1;  // "zr_bpfnat_in" on the device's ingress
inline constexpr uint32_t physicalEgressHandle = 0xB2;   // "zr_bpfnat_out" on its egress
inline constexpr uint32_t localIngressHandle = 0xB3;     // "zr_bpfnat_loc" on the ingress of "lo"
inline constexpr uint32_t bridgeIngressHandle = 0xB4;    // "zr_bpfnat_rev" on the ingress of "sandbox0"
inline constexpr std::chrono::seconds gcInterval{60};

// tc parents of a clsact discipline's two hooks.
inline constexpr uint32_t kIngressParent = 0xFFFFFFF2;
inline constexpr uint32_t kEgressParent = 0xFFFFFFF3;

inline constexpr const char* kPinParent = "/sys/fs/bpf/corvalod";
inline constexpr const char* kPinRoot = "/sys/fs/bpf/corvalod/bpfnat";

// What a programHelperProbe answers for a helper the program type may not call.
inline constexpr errord::Sentinel ErrHelperNotSupported{"helper not supported"};
// Whether programs of `type` may call `helper`: success, an error wrapping ErrHelperNotSupported,
// or any other failure of the probe.
using programHelperProbe = std::function<errord::Error(bpf_prog_type type, bpf_func_id helper)>;

// "bpf_timer" when the probe finds the three timer helpers for tc classifiers, "userspace" at the
// first one it reports unsupported ("probe bpfnat BPF timer helper %s: %w" for other failures).
// An empty probe is libbpf's.
[[nodiscard]] errord::Result<std::string> selectGCMode(const programHelperProbe& probe);

// /sys/fs/bpf/corvalod/bpfnat/<mode>.
std::string pinPathForMode(std::string_view mode);
// Removes `selectedPinPath` (absent is fine), then the bpfnat pin root and /sys/fs/bpf/corvalod
// when they are empty; an empty path does nothing.
[[nodiscard]] errord::Error removePinDirectories(const std::string& selectedPinPath);

[[nodiscard]] errord::Result<std::string> readSysctl(const std::string& path);
[[nodiscard]] errord::Error requireSysctl(const std::string& path, const std::string& name,
                                          const std::string& value);
// Writes `value` only when the file holds something else.
[[nodiscard]] errord::Error setSysctl(const std::string& path, const std::string& name,
                                      const std::string& value);

// The expiry task: every `interval`, one collectExpired pass over the two maps (a collectUnarmed
// sweep for the timer object), until `stop`.
void runGCWithInterval(std::stop_token stop, int mappings_fd, int config_fd,
                       std::chrono::milliseconds interval, bool timer_object = false);

struct attachment {
  int linkIndex = 0;
  uint32_t parent = 0;
  uint32_t handle = 0;
  std::string name;
};
// "%d/%d/%d" of link index, parent and handle.
std::string attachmentKey(int linkIndex, uint32_t parent, uint32_t handle);

class Manager final : public NatBackend,
                      public LocalDNATManager,
                      public ConfigurableNatBackend,
                      public DNATProtocolChecker,
                      public DNATConflictChecker {
 public:
  Manager() = default;
  // Stops the expiry task and closes the handles; filters and pins stay, as after a crash.
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  errord::Error Configure(const BackendConfig& config) override;
  errord::Error SetupSNATRules(const std::string& ipRange) override;
  errord::Error CleanupSNATRules(const std::string& ipRange) override;
  errord::Error SetupDNATRule(const std::string& protocol, uint16_t dstPort,
                              const std::string& targetIP, uint16_t targetPort) override;
  errord::Error CleanupDNATRule(const std::string& protocol, uint16_t dstPort,
                                const std::string& targetIP, uint16_t targetPort) override;
  errord::Error SetupLocalDNATRule(const std::string& protocol, uint16_t dstPort,
                                   const std::string& targetIP, uint16_t targetPort) override;
  errord::Error CleanupLocalDNATRule(const std::string& protocol, uint16_t dstPort,
                                     const std::string& targetIP, uint16_t targetPort) override;
  errord::Error SetupNetworkRulesForActivating(const std::string& ip,
                                               const std::string& envId) override;
  errord::Error CleanupNetworkRulesForActivating(const std::string& ip) override;
  // tcp and udp, by name (any letter case) or by number.
  errord::Error CheckDNATProtocol(const std::string& protocol) const override;
  // What SetupDNATRule would refuse now, from the rules in the map; nothing is changed.
  errord::Error CheckDNATConflict(const std::string& protocol, uint16_t dstPort,
                                  const std::string& targetIP, uint16_t targetPort) const override;

  // Replaces the helper probe of the next SetupSNATRules (empty: libbpf's).
  void SetProbeProgramHelper(programHelperProbe probe);
  // The expiry period of the next SetupSNATRules (tests; gcInterval otherwise).
  void SetGCIntervalForTesting(std::chrono::milliseconds interval);

  // What the instance manages now, for tests and diagnostics.
  struct Snapshot {
    bool initialized = false;
    std::string device;
    std::string deviceIP;
    std::string ipRange;
    std::string gcMode;
    std::string pinPath;
    std::vector<std::string> attachments;  // their keys, in order
    std::set<int> ownedQdiscs;
    bool gcRunning = false;
  };
  Snapshot State() const;

 private:
  struct externalDevice {
    netlink::Link link;
    uint32_t ip = 0;  // network order
  };

  [[nodiscard]] errord::Error validateHostSysctlsLocked();
  [[nodiscard]] errord::Result<externalDevice> selectExternalDevice(const std::string& name);
  [[nodiscard]] errord::Error initializeMapsLocked(const std::string& ipRange);
  [[nodiscard]] errord::Error refreshHostPortsLocked(uint32_t portMin);
  [[nodiscard]] errord::Error ensureClsact(const netlink::Link& link);
  [[nodiscard]] errord::Error attachLocked(const netlink::Link& link, uint32_t parent,
                                           uint32_t handle, const std::string& name,
                                           const bpf_program* program);
  [[nodiscard]] errord::Error attachLocalPathLocked();
  [[nodiscard]] errord::Error configureLocalSysctlsLocked();
  [[nodiscard]] errord::Error detachAllLocked();
  [[nodiscard]] errord::Error removeOwnedQdiscsLocked();
  [[nodiscard]] errord::Error unpinMapsLocked();
  // Detaches, unpins and closes everything of the current initialization, removes its pin
  // directories and forgets it.
  [[nodiscard]] errord::Error tearDownLocked();
  void resetLocked();
  // The conflict look-up of a DNAT rule, and with install its entry when nothing conflicts.
  errord::Error dnatRule(const std::string& protocol, uint16_t dstPort, const std::string& targetIP,
                         uint16_t targetPort, bool install) const;
  // Whether the map holds a rule for the host port of `rule`; `conflict` is set when it forwards
  // to another place than `rule` does.
  [[nodiscard]] errord::Result<bool> forwardsElsewhereLocked(const DNATRule& rule,
                                                             const std::string& protocol,
                                                             uint16_t dstPort,
                                                             errord::Error& conflict) const;

  mutable std::mutex mu_;
  BackendConfig config_;           // guarded by mu_
  bool initialized_ = false;       // guarded by mu_
  externalDevice device_;          // guarded by mu_
  std::string ipRange_;            // guarded by mu_
  bpfObjects objects_;             // guarded by mu_
  std::map<std::string, attachment> attachments_;  // guarded by mu_
  std::set<int> ownedQdiscs_;      // guarded by mu_
  std::string gcMode_;             // guarded by mu_
  std::string pinPath_;            // guarded by mu_
  std::jthread gc_;                // guarded by mu_
  // True while a CleanupSNATRules waits for the expiry task with mu_ released; a second teardown
  // waits on tearDownDone_ instead of closing the maps under the running pass.
  bool tearingDown_ = false;       // guarded by mu_
  std::condition_variable tearDownDone_;
  programHelperProbe probeProgramHelper_;  // guarded by mu_
  std::chrono::milliseconds gcInterval_ = gcInterval;  // guarded by mu_
  std::unique_ptr<netlink::Handle> nl_;    // guarded by mu_; the namespace of SetupSNATRules
};

// The process's one instance, registered as "bpfnat".
std::shared_ptr<Manager> DefaultManager();
// Adds DefaultManager() to `registry` under "bpfnat" (replacing what was there). The daemon calls
// it before it resolves nat_backend.
void RegisterNATBackend(NatBackendRegistry& registry = NatBackends());

}  // namespace corvalod::networkmanager::bpfnat
