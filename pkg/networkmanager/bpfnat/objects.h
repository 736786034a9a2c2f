// The bpfnat datapath objects: the two compiled variants carried in the daemon, parsed from
// memory and loaded with libbpf, with every map pinned by its name in one directory.
//
// The legacy object ("userspace" expiry) stamps each connection's last packet and leaves idle
// pairs to the daemon; the timer object ("bpf_timer" expiry) arms a kernel timer per connection.
// Both define the same four programs and seven maps, by the same names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/errord/errord.h"
#include "pkg/networkmanager/bpfnat/bpf/records.h"

struct bpf_object;
struct bpf_program;
struct bpf_map;

namespace corvalod::networkmanager::bpfnat {

inline constexpr std::string_view kGCModeBPFTimer = "bpf_timer";
inline constexpr std::string_view kGCModeUserspace = "userspace";

// The program and map names the control plane binds to.
inline constexpr const char* kEgressProgramName = "corvalod_egress_bpfnat";
inline constexpr const char* kIngressProgramName = "corvalod_ingress_bpfnat";
inline constexpr const char* kLocalProgramName = "corvalod_local_ingress_bpfnat";
inline constexpr const char* kBridgeProgramName = "corvalod_bridge_ingress_bpfnat";
inline constexpr const char* kSNATMappingsName = "SNAT_MAPPING_IPV4";
inline constexpr const char* kEgressPoliciesName = "EGRESS_POLICY_MAP";
inline constexpr const char* kDNATRulesName = "DNAT_RULES_MAP";
inline constexpr const char* kSNATConfigName = "SNAT_CONFIG_MAP";
inline constexpr const char* kHostPortsName = "POD_PORT_MAP";
inline constexpr const char* kLocalRedirectName = "LOCAL_REDIRECT_MAP";
inline constexpr const char* kFragmentsName = "NAT_FRAGMENT_MAP";

// The ELF bytes of each compiled object.
std::span<const uint8_t> LegacyObjectBytes();
std::span<const uint8_t> TimerObjectBytes();

// A parsed object that is not in the kernel yet. Owns the libbpf object until it is loaded.
class ObjectSpec {
 public:
  ObjectSpec() = default;
  explicit ObjectSpec(bpf_object* object) : object_(object) {}
  ObjectSpec(ObjectSpec&& other) noexcept : object_(other.Release()) {}
  ObjectSpec& operator=(ObjectSpec&& other) noexcept;
  ObjectSpec(const ObjectSpec&) = delete;
  ObjectSpec& operator=(const ObjectSpec&) = delete;
  ~ObjectSpec();

  bpf_object* Get() const { return object_; }
  bpf_object* Release() {
    bpf_object* o = object_;
    object_ = nullptr;
    return o;
  }

 private:
  bpf_object* object_ = nullptr;
};

// Parse the legacy or the timer object from the bytes built into the daemon ("can't load
// bpfnat_legacy: %w", "can't load bpfnat_timer: %w").
[[nodiscard]] errord::Result<ObjectSpec> loadBpfnat_legacy();
[[nodiscard]] errord::Result<ObjectSpec> loadBpfnat_timer();
// The object of an expiry mode: "bpf_timer" the timer object, "userspace" the legacy one.
[[nodiscard]] errord::Result<ObjectSpec> loadEmbeddedSpec(std::string_view mode);

// A loaded object: its four programs and seven maps, bound by name. The handles belong to the
// object and stay valid until close().
struct bpfObjects {
  bpf_program* EgressProgram = nullptr;
  bpf_program* IngressProgram = nullptr;
  bpf_program* LocalProgram = nullptr;
  bpf_program* BridgeProgram = nullptr;
  bpf_map* SNATMappings = nullptr;
  bpf_map* EgressPolicies = nullptr;
  bpf_map* DNATRules = nullptr;
  bpf_map* SNATConfig = nullptr;
  bpf_map* HostPorts = nullptr;
  bpf_map* LocalRedirect = nullptr;
  bpf_map* Fragments = nullptr;

  bpfObjects() = default;
  bpfObjects(bpfObjects&& other) noexcept;
  bpfObjects& operator=(bpfObjects&& other) noexcept;
  bpfObjects(const bpfObjects&) = delete;
  bpfObjects& operator=(const bpfObjects&) = delete;
  ~bpfObjects();

  bool loaded() const { return object_ != nullptr; }
  bpf_object* object() const { return object_; }
  // Closes every program and map handle (the pins stay). A second close does nothing.
  [[nodiscard]] errord::Error close();

 private:
  friend errord::Result<bpfObjects> LoadObjects(ObjectSpec spec, const std::string& pin_dir);
  bpf_object* object_ = nullptr;
};

// Loads every program (as a tc classifier) and map of `spec` into the kernel, each map pinned in
// `pin_dir` under its own name; a map already pinned there is reused when its definition matches,
// and fails the load when it does not. On failure nothing stays loaded.
[[nodiscard]] errord::Result<bpfObjects> LoadObjects(ObjectSpec spec, const std::string& pin_dir);

// The descriptor of a program or map of a loaded object.
int ProgramFd(const bpf_program* program);
int MapFd(const bpf_map* map);

}  // namespace corvalod::networkmanager::bpfnat
