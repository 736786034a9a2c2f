/*
 * Gives an IPv4 range source NAT and forwards host ports by loading BPF programs, filling their
 * pinned maps and hooking them to tc. SetupSNATRules does the whole start-up and has to succeed
 * before forwardings can be installed; these then only edit a map that the programs read. The
 * members are guarded by mu_, and methods ending in Locked expect it to be held. A background task
 * sweeps the mapping table through plain descriptors, so it must be joined before the maps are
 * closed. The same tear-down serves a clean-up and a start-up that failed halfway.
 */
#include "pkg/networkmanager/bpfnat/manager.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "internal/logging/logging.h"
#include "internal/util/client_text.h"
#include "internal/util/fileutil.h"
#include "internal/util/netaddr.h"
#include "internal/util/strings.h"
#include "internal/util/undo.h"
#include "internal/util/unique_fd.h"
#include "pkg/networkmanager/bpfhost/memlock.h"
#include "pkg/networkmanager/bpfnat/control.h"

namespace corvalod::networkmanager::bpfnat {

namespace {

constexpr const char* kBPFFSPath = "/sys/fs/bpf";
constexpr long kBPFFSMagic = 0xcafe4a11;
constexpr const char* kIPForwardPath = "/proc/sys/net/ipv4/ip_forward";
constexpr const char* kRPFilterAllPath = "/proc/sys/net/ipv4/conf/all/rp_filter";
constexpr const char* kSandboxBridge = "sandbox0";
// The path repeats the name in kSandboxBridge; the two must change together.
constexpr const char* kSandboxConfPath = "/proc/sys/net/ipv4/conf/sandbox0";

errord::Error Errno(int e) { return errord::Error::FromErrno(e); }

// Whatever isn't the egress parent counts as ingress, so a new kind of parent would need its own
// case.
netlink::TcDirection DirectionOf(uint32_t parent) {
  return parent == kEgressParent ? netlink::TcDirection::kEgress : netlink::TcDirection::kIngress;
}

// A device may be reported missing in either form. The detaching code counts both as done, because
// the kernel removes filters and disciplines along with their device.
bool LinkGone(const errord::Error& err) {
  return netlink::IsLinkNotFound(err) || errord::IsErrno(err, ENODEV);
}

errord::Error ensureBPFFS() {
  if (auto err = util::Os().MkdirAll(kBPFFSPath, 0755)) {
    return errord::Errorf("create bpffs mount point: %w", err);
  }
  struct statfs st{};
  if (statfs(kBPFFSPath, &st) != 0) return errord::Errorf("stat bpffs: %w", Errno(errno));
  // The file-system type tells whether bpffs is already mounted. Mounting again would put an empty
  // file system over the pins of an earlier run and hide them.
  if (static_cast<long>(st.f_type) == kBPFFSMagic) return {};
  if (mount("bpffs", kBPFFSPath, "bpf", 0, nullptr) != 0) {
    return errord::Errorf("mount bpffs at %s: %w", kBPFFSPath, Errno(errno));
  }
  return {};
}

// libbpf answers 1 for supported, 0 for unsupported and a negative errno when the probe itself
// failed. The last two stay apart because selectGCMode falls back on the one and gives up on the
// other.
errord::Error libbpfHelperProbe(bpf_prog_type type, bpf_func_id helper) {
  const int rc = libbpf_probe_bpf_helper(type, helper, nullptr);
  if (rc == 1) return {};
  if (rc == 0) return errord::Error(ErrHelperNotSupported);
  return Errno(-rc);
}

// The mode is the one that was really loaded, which after a fallback differs from the one asked
// for.
struct loadedObjects {
  std::string mode;
  bpfObjects objects;
};
using objectLoader = std::function<errord::Result<bpfObjects>(const std::string& candidate)>;

// Each mode pins its maps in a directory of its own. The two objects store mappings in different
// layouts, so neither may pick up the other's pinned table.
errord::Result<bpfObjects> loadMode(const std::string& candidate) {
  const std::string dir = pinPathForMode(candidate);
  if (auto err = util::Os().MkdirAll(dir, 0700)) {
    return errord::Unexpected(
        errord::Errorf("create bpfnat pin directory for gc_mode=%s: %w", candidate, err));
  }
  auto spec = loadEmbeddedSpec(candidate);
  if (!spec) return errord::Unexpected(errord::Errorf("read embedded bpfnat object: %w", spec.error()));
  auto objects = LoadObjects(std::move(*spec), dir);
  if (!objects) {
    // A load that fails halfway may leave pins behind. Trouble in removing them is only logged, so
    // that the caller gets the load error, which is the cause.
    if (auto err = removePinDirectories(dir)) {
      logging::Warnf("cleanup failed bpfnat pins for gc_mode=%s: %v", candidate, err);
    }
    return errord::Unexpected(
        errord::Errorf("load embedded bpfnat object with gc_mode=%s: %w", candidate, objects.error()));
  }
  return std::move(*objects);
}

errord::Result<loadedObjects> loadWithGCModeFallback(const std::string& mode, const objectLoader& load) {
  auto first = load(mode);
  if (first) return loadedObjects{mode, std::move(*first)};
  // Only the timer object has a fallback; a failure of the userspace object is final.
  if (mode != kGCModeBPFTimer) return errord::Unexpected(first.error());
  logging::Warnf("bpfnat BPF timer object is unavailable; falling back to userspace GC: %v", first.error());
  auto second = load(std::string(kGCModeUserspace));
  if (second) return loadedObjects{std::string(kGCModeUserspace), std::move(*second)};
  // Both failures are in the text, but only the second is wrapped, so callers that test the
  // error's kind see the fallback's.
  return errord::Unexpected(errord::Errorf(
      "load bpfnat userspace GC fallback after BPF timer failure (%v): %w", first.error(), second.error()));
}

// Removes a directory that may be absent, and, when `keepIfNotEmpty`, may still hold entries.
errord::Error removeDir(const std::string& path, bool keepIfNotEmpty, std::string_view what) {
  if (rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  // rmdir refuses a directory that still has entries, and POSIX lets it report that with either
  // code.
  if (keepIfNotEmpty && (errno == ENOTEMPTY || errno == EEXIST)) return {};
  return errord::Errorf("%s: %w", what, Errno(errno));
}

bool usableAddress(uint32_t host_order) {
  const bool loopback = (host_order >> 24) == 127;
  const bool link_local = (host_order >> 16) == 0xA9FE;  // 169.254/16
  return !loopback && !link_local;
}

}  // namespace

// The timer object needs all three helpers, so the first unsupported one settles on userspace. A
// probe that fails for another reason is returned as an error and not taken as a no.
errord::Result<std::string> selectGCMode(const programHelperProbe& probe) {
  // An empty probe stands for libbpf's. The conditional yields a temporary, which the reference
  // keeps alive until the function returns.
  const programHelperProbe& p = probe ? probe : programHelperProbe(libbpfHelperProbe);
  static constexpr std::pair<bpf_func_id, const char*> kHelpers[] = {
      {BPF_FUNC_timer_init, "bpf_timer_init"},
      {BPF_FUNC_timer_set_callback, "bpf_timer_set_callback"},
      {BPF_FUNC_timer_start, "bpf_timer_start"},
  };
  for (const auto& [helper, name] : kHelpers) {
    errord::Error err = p(BPF_PROG_TYPE_SCHED_CLS, helper);
    if (!err) continue;
    if (errord::Is(err, ErrHelperNotSupported)) return std::string(kGCModeUserspace);
    return errord::Unexpected(errord::Errorf("probe bpfnat BPF timer helper %s: %w", name, err));
  }
  return std::string(kGCModeBPFTimer);
}

std::string pinPathForMode(std::string_view mode) { return std::string(kPinRoot) + "/" + std::string(mode); }

errord::Error removePinDirectories(const std::string& selectedPinPath) {
  // An empty path means that no pin directory was chosen, so the shared parents are left alone
  // too.
  if (selectedPinPath.empty()) return {};
  // Innermost first: each parent can only go once it is empty.
  errord::Error selected = removeDir(selectedPinPath, false, "remove bpfnat pin directory");
  // The root and its parent may still hold the other mode's directory or other pins, so being
  // non-empty is no error for them. For the selected directory it is, since a pin left there would
  // be taken up by the next load.
  errord::Error root = removeDir(kPinRoot, true, "remove bpfnat pin root");
  errord::Error parent = removeDir(kPinParent, true, "remove corvalod pin directory");
  return errord::Join(selected, root, parent);
}

errord::Result<std::string> readSysctl(const std::string& path) {
  auto content = util::ReadFile(path);
  if (!content) return errord::Unexpected(errord::Errorf("read sysctl %s: %w", path, content.error()));
  // The kernel ends the value with a line break; without trimming, "1\n" would not equal "1".
  return std::string(util::TrimSpace(*content));
}

// Checks and never writes: these settings reach beyond the sandbox bridge, so a wrong value stops
// the start-up with a message. setSysctl is for the settings that are changed here.
errord::Error requireSysctl(const std::string& path, const std::string& name, const std::string& value) {
  auto got = readSysctl(path);
  if (!got) return got.error();
  if (*got == value) return {};
  return errord::Errorf("bpfnat requires %s=%s, got %q; configure the host before starting corvalod", name,
                        value, *got);
}

errord::Error setSysctl(const std::string& path, const std::string& name, const std::string& value) {
  auto got = readSysctl(path);
  if (!got) return got.error();
  // A value that is already right isn't written, so this also succeeds where the file can be read
  // but not written.
  if (*got == value) return {};
  // Not an atomic replace: a sysctl is a kernel setting, written in place.
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644));
  const std::string line = value + "\n";
  if (!fd || write(fd.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return errord::Errorf("set %s=%s: %w", name, value, Errno(errno));
  }
  return {};
}

void runGCWithInterval(std::stop_token stop, int mappings_fd, int config_fd,
                       std::chrono::milliseconds interval, bool timer_object) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (true) {
    // Nothing notifies this variable and the predicate is always false, so the wait ends when the
    // interval has passed or, at once, when a stop is requested. The mutex is local and only there
    // because the wait needs one. The first pass comes after one full interval.
    cv.wait_for(lock, stop, interval, [] { return false; });
    if (stop.stop_requested()) return;
    // A failed pass is logged and the loop goes on, so the next interval tries again.
    if (auto err = timer_object ? collectUnarmed(mappings_fd) : collectExpired(mappings_fd, config_fd)) {
      logging::Warnf("bpfnat connection GC failed: %v", err);
    }
  }
}

// Link, hook and handle together identify one filter, so attaching it again replaces its record
// instead of adding a second.
std::string attachmentKey(int linkIndex, uint32_t parent, uint32_t handle) {
  return errord::Sprintf("%d/%d/%d", linkIndex, parent, handle);
}

// Only the background task is ended in this body; detaching and unpinning are left to
// CleanupSNATRules.
Manager::~Manager() {
  // The jthread stops and joins the expiry task before the maps it works on are closed.
  if (gc_.joinable()) {
    gc_.request_stop();
    gc_.join();
  }
}

void Manager::SetProbeProgramHelper(programHelperProbe probe) {
  std::lock_guard lock(mu_);
  // Read by the next SetupSNATRules; a manager that is already running keeps its mode.
  probeProgramHelper_ = std::move(probe);
}

void Manager::SetGCIntervalForTesting(std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  // The task gets a copy of the interval when it starts, so a change has no effect on one that is
  // running.
  gcInterval_ = interval;
}

Manager::Snapshot Manager::State() const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.initialized = initialized_;
  s.device = device_.link.name;
  // Left empty before initialization, when the zero address would read as 0.0.0.0.
  if (initialized_) s.deviceIP = util::FormatIPv4(ntohl(device_.ip));
  s.ipRange = ipRange_;
  s.gcMode = gcMode_;
  s.pinPath = pinPath_;
  for (const auto& [key, a] : attachments_) s.attachments.push_back(key);
  s.ownedQdiscs = ownedQdiscs_;
  // False also during a clean-up that has taken the thread over to join it, while `initialized` is
  // still true.
  s.gcRunning = gc_.joinable();
  return s;
}

errord::Error Manager::Configure(const BackendConfig& config) {
  std::lock_guard lock(mu_);
  if (initialized_) {
    // Repeating the same settings is harmless. Others are refused, because the programs are
    // already attached according to the old ones.
    if (config.Device == config_.Device && config.EnableLocalDNAT == config_.EnableLocalDNAT) return {};
    return errord::Errorf("bpfnat is already initialized with a different configuration");
  }
  config_ = config;
  return {};
}

errord::Error Manager::validateHostSysctlsLocked() {
  if (auto err = requireSysctl(kIPForwardPath, "net.ipv4.ip_forward", "1")) return err;
  // The kernel applies the higher of the "all" value and the interface's own, so the 0 written
  // later for the sandbox bridge would have no effect while "all" is 1 or 2.
  if (config_.EnableLocalDNAT) {
    if (auto err = requireSysctl(kRPFilterAllPath, "net.ipv4.conf.all.rp_filter", "0")) return err;
  }
  return {};
}

errord::Result<Manager::externalDevice> Manager::selectExternalDevice(const std::string& name) {
  externalDevice out;
  if (!name.empty()) {
    auto link = nl_->LinkByName(name);
    if (!link) return errord::Unexpected(errord::Errorf("find configured bpfnat device %s: %w", name, link.error()));
    out.link = std::move(*link);
  } else {
    // Only asks the kernel which route it would take; nothing is sent. The address stands for a
    // destination outside the host's own networks.
    auto routes = nl_->RouteGet("1.1.1.1");
    if (!routes) return errord::Unexpected(errord::Errorf("resolve IPv4 default route: %w", routes.error()));
    int index = 0;
    for (const auto& r : *routes) {
      if (r.link_index > 0) {
        index = r.link_index;
        break;
      }
    }
    if (index == 0) return errord::Unexpected(errord::Errorf("IPv4 default route has no output device"));
    auto link = nl_->LinkByIndex(index);
    if (!link) {
      return errord::Unexpected(errord::Errorf("find default-route device index %d: %w", index, link.error()));
    }
    out.link = std::move(*link);
  }
  auto addrs = nl_->AddrList(out.link.index);
  if (!addrs) {
    return errord::Unexpected(errord::Errorf("list IPv4 addresses on %s: %w", out.link.name, addrs.error()));
  }
  for (const auto& a : *addrs) {
    if (a.family != AF_INET) continue;
    auto ip = util::ParseIPv4(a.ip);
    if (!ip || !usableAddress(*ip)) continue;
    // Kept in network order, the form that the policy entry stores and that ntohl undoes for
    // messages.
    out.ip = htonl(*ip);
    return out;
  }
  return errord::Unexpected(errord::Errorf("bpfnat device %s has no usable IPv4 address", out.link.name));
}

errord::Error Manager::SetupSNATRules(const std::string& ipRange) {
  std::lock_guard lock(mu_);
  if (initialized_) {
    // Asking again for the same range succeeds without touching anything; a manager serves one
    // range at a time.
    if (ipRange == ipRange_) return {};
    return errord::Errorf("bpfnat already manages IP range %s", ipRange_);
  }
  // Until the state is recorded nothing needs undoing: the checks change nothing, and the loader
  // cleans up after itself.
  if (auto err = validateHostSysctlsLocked()) return err;
  if (auto err = ensureBPFFS()) return err;
  // Has to come before loading, because kernels that charge BPF maps to the locked-memory limit
  // would refuse to create them.
  if (auto err = bpfhost::RemoveMemlockLimit()) return err;
  auto mode = selectGCMode(probeProgramHelper_);
  if (!mode) return mode.error();
  auto nl = netlink::Handle::Open();
  if (!nl) return errord::Errorf("open netlink for bpfnat: %w", nl.error());
  nl_ = std::move(*nl);
  util::Undo undo;
  undo.Add([this] { nl_.reset(); });
  auto device = selectExternalDevice(config_.Device);
  if (!device) return undo.Run(device.error());
  auto loaded = loadWithGCModeFallback(*mode, loadMode);
  if (!loaded) return undo.Run(loaded.error());

  // The members are filled before the first map write or attachment, because the tear-down that
  // undoes a later failure works from them.
  objects_ = std::move(loaded->objects);
  device_ = std::move(*device);
  ipRange_ = ipRange;
  attachments_.clear();
  ownedQdiscs_.clear();
  // Taken from the load result and not from the selected mode, since the fallback may have changed
  // it; the pin path and the kind of sweep depend on it.
  gcMode_ = loaded->mode;
  pinPath_ = pinPathForMode(gcMode_);
  initialized_ = true;
  // The tear-down releases the netlink handle with the rest.
  undo.Dismiss();
  undo.Add([this] { return tearDownLocked(); });

  // The maps are filled before the programs are attached, so that the first packet already finds
  // its policy and port range.
  if (auto err = initializeMapsLocked(ipRange)) return undo.Run(err);
  if (auto err = attachLocked(device_.link, kIngressParent, physicalIngressHandle, "zr_bpfnat_in",
                              objects_.IngressProgram)) {
    return undo.Run(err);
  }
  if (auto err = attachLocked(device_.link, kEgressParent, physicalEgressHandle, "zr_bpfnat_out",
                              objects_.EgressProgram)) {
    return undo.Run(err);
  }
  if (config_.EnableLocalDNAT) {
    if (auto err = attachLocalPathLocked()) return undo.Run(err);
  }
  undo.Dismiss();
  {
    // The timer object's pairs expire by their timers; the task only sweeps the pairs the kernel
    // could not arm a timer for.
    const int mappings = MapFd(objects_.SNATMappings);
    const int cfg = MapFd(objects_.SNATConfig);
    // The task gets copies and never takes mu_, so a long sweep doesn't block other callers. The
    // descriptors have to stay open until it has been joined.
    const auto interval = gcInterval_;
    const bool timer_object = gcMode_ == kGCModeBPFTimer;
    gc_ = std::jthread([mappings, cfg, interval, timer_object](std::stop_token stop) {
      runGCWithInterval(stop, mappings, cfg, interval, timer_object);
    });
  }
  logging::Infof("bpfnat initialized on %s (%s), pins=%s gc_mode=%s local_dnat=%t", device_.link.name,
                 util::FormatIPv4(ntohl(device_.ip)), pinPath_, gcMode_, config_.EnableLocalDNAT);
  return {};
}

errord::Error Manager::initializeMapsLocked(const std::string& ipRange) {
  auto key = makeEgressPolicy(ipRange);
  if (!key) return key.error();
  egress_gw_policy_entry policy{device_.ip};
  // BPF_ANY overwrites, because a pinned map from an earlier run may still hold this range with an
  // older device address.
  if (bpf_map_update_elem(MapFd(objects_.EgressPolicies), &*key, &policy, BPF_ANY) != 0) {
    return errord::Errorf("install SNAT policy for %s: %w", ipRange, Errno(errno));
  }
  auto end = hostEphemeralPortEnd();
  if (!end) return end.error();
  // Translated ports start above the host's ephemeral range, so they can't meet ports the kernel
  // hands out. A range ending at 60999 gives 61000; one ending at 65535 gives 65536, which leaves
  // none and is an error.
  const uint32_t portMin = *end + 1;
  if (portMin > 65535) return errord::Errorf("host ephemeral port range leaves no ports for bpfnat");
  const int cfg = MapFd(objects_.SNATConfig);
  const uint32_t minKey = SNAT_CONFIG_PORT_MIN, maxKey = SNAT_CONFIG_PORT_MAX, maxValue = 65536;
  if (bpf_map_update_elem(cfg, &minKey, &portMin, BPF_ANY) != 0) {
    return errord::Errorf("set bpfnat source-port minimum: %w", Errno(errno));
  }
  if (bpf_map_update_elem(cfg, &maxKey, &maxValue, BPF_ANY) != 0) {
    return errord::Errorf("set bpfnat source-port maximum: %w", Errno(errno));
  }
  return refreshHostPortsLocked(portMin);
}

errord::Error Manager::refreshHostPortsLocked(uint32_t portMin) {
  const int fd = MapFd(objects_.HostPorts);
  // Reservations of an earlier run go first; the next key is taken before each deletion.
  uint32_t key = 0, next = 0;
  // A null key asks for the first entry. ENOENT means the end of the walk, here an empty map;
  // anything else is a real failure.
  bool more = bpf_map_get_next_key(fd, nullptr, &key) == 0;
  if (!more && errno != ENOENT) return errord::Errorf("iterate bpfnat host-port map: %w", Errno(errno));
  while (more) {
    // In a hash map, asking for the successor of a key that is gone starts again from the
    // beginning, which is why the order matters.
    more = bpf_map_get_next_key(fd, &key, &next) == 0;
    if (!more && errno != ENOENT) return errord::Errorf("iterate bpfnat host-port map: %w", Errno(errno));
    if (bpf_map_delete_elem(fd, &key) != 0 && errno != ENOENT) {
      return errord::Errorf("clear bpfnat host-port map: %w", Errno(errno));
    }
    key = next;
  }
  for (const auto& [path, protocol] : {std::pair<const char*, uint32_t>{"/proc/net/tcp", protocolTCP},
                                       std::pair<const char*, uint32_t>{"/proc/net/udp", protocolUDP}}) {
    auto ports = listeningPorts(path);
    if (!ports) return ports.error();
    for (uint16_t port : *ports) {
      // Ports below the minimum are never chosen for translation, so they need no reservation.
      if (port < portMin) continue;
      // The port fills the upper half of the key and the protocol the lower: port 61000 is 0xEE48,
      // so its key is 0xEE480000 plus the protocol number.
      const uint32_t k = static_cast<uint32_t>(port) << 16 | protocol;
      const uint8_t one = 1;
      if (bpf_map_update_elem(fd, &k, &one, BPF_ANY) != 0) {
        return errord::Errorf("reserve host port %d/%d in bpfnat: %w", port, protocol, Errno(errno));
      }
    }
  }
  return {};
}

errord::Error Manager::ensureClsact(const netlink::Link& link) {
  errord::Error err = nl_->QdiscAddClsact(link.index);
  if (!err) {
    // Only a discipline added here is recorded as owned. One that existed before may serve others,
    // and tear-down leaves it in place.
    ownedQdiscs_.insert(link.index);
    return {};
  }
  if (errord::IsErrno(err, EEXIST)) return {};
  return errord::Errorf("add clsact qdisc to %s: %w", link.name, err);
}

errord::Error Manager::attachLocked(const netlink::Link& link, uint32_t parent, uint32_t handle,
                                    const std::string& name, const bpf_program* program) {
  if (auto err = ensureClsact(link)) return err;
  const netlink::TcDirection direction = DirectionOf(parent);
  auto filters = nl_->FilterList(link.index, direction);
  if (!filters) return errord::Errorf("list existing filters on %s: %w", link.name, filters.error());
  for (const auto& f : *filters) {
    // A filter with the same handle and priority but another kind or name is somebody else's and
    // must not be overwritten. One with our name is left from an earlier run, and the replacement
    // below takes it over.
    if (f.handle == handle && f.priority == filterPriority && !(f.kind == "bpf" && f.name == name)) {
      return errord::Errorf("TC filter handle %x priority %d on %s is already in use", handle, filterPriority,
                            link.name);
    }
  }
  netlink::BpfFilter filter{.direction = direction, .priority = filterPriority, .handle = handle, .name = name};
  if (auto err = nl_->FilterReplaceBpf(link.index, filter, ProgramFd(program))) {
    return errord::Errorf("attach %s to %s: %w", name, link.name, err);
  }
  // Recorded only after success, so tear-down looks for no filter that was never attached.
  attachments_[attachmentKey(link.index, parent, handle)] = attachment{link.index, parent, handle, name};
  return {};
}

errord::Error Manager::configureLocalSysctlsLocked() {
  const std::string conf = kSandboxConfPath;
  // Locally started connections enter the bridge with one of the host's own addresses as source,
  // which the kernel drops as martian unless this is on.
  if (auto err = setSysctl(conf + "/accept_local", "net.ipv4.conf.sandbox0.accept_local", "1")) return err;
  return setSysctl(conf + "/rp_filter", "net.ipv4.conf.sandbox0.rp_filter", "0");
}

errord::Error Manager::attachLocalPathLocked() {
  auto lo = nl_->LinkByName("lo");
  if (!lo) return errord::Errorf("find loopback device for local DNAT: %w", lo.error());
  auto bridge = nl_->LinkByName(kSandboxBridge);
  if (!bridge) return errord::Errorf("find sandbox bridge for local DNAT: %w", bridge.error());
  const uint32_t zero = 0, index = static_cast<uint32_t>(bridge->index);
  // The map has one slot in use, key 0, which holds the interface index of the bridge.
  if (bpf_map_update_elem(MapFd(objects_.LocalRedirect), &zero, &index, BPF_ANY) != 0) {
    return errord::Errorf("configure local DNAT redirect to %s: %w", kSandboxBridge, Errno(errno));
  }
  if (auto err = configureLocalSysctlsLocked()) return err;
  if (auto err = attachLocked(*bridge, kIngressParent, bridgeIngressHandle, "zr_bpfnat_rev",
                              objects_.BridgeProgram)) {
    return err;
  }
  // The loopback program comes last, when its redirect target, the sysctls and the bridge program
  // are in place, so that no local connection enters a half-built path.
  return attachLocked(*lo, kIngressParent, localIngressHandle, "zr_bpfnat_loc", objects_.LocalProgram);
}

// Goes through all attachments even after a failure and returns the errors joined. A device that
// has vanished counts as detached.
errord::Error Manager::detachAllLocked() {
  std::vector<errord::Error> errs;
  for (auto it = attachments_.begin(); it != attachments_.end();) {
    const attachment& a = it->second;
    auto link = nl_->LinkByIndex(a.linkIndex);
    if (!link) {
      if (!LinkGone(link.error())) {
        errs.push_back(errord::Errorf("find link index %d to detach bpfnat: %w", a.linkIndex, link.error()));
      }
      it = attachments_.erase(it);
      continue;
    }
    auto filters = nl_->FilterList(link->index, DirectionOf(a.parent));
    if (!filters) {
      errs.push_back(errord::Errorf("list bpfnat filters on %s: %w", link->name, filters.error()));
      ++it;
      continue;
    }
    for (const auto& f : *filters) {
      // All four properties have to match, so filters of other programs on the same hook are left
      // alone.
      if (f.kind != "bpf" || f.name != a.name || f.handle != a.handle || f.priority != filterPriority) continue;
      if (auto err = nl_->FilterDelBpf(link->index, f); err && !errord::IsErrno(err, ENOENT)) {
        errs.push_back(errord::Errorf("detach %s from %s: %w", a.name, link->name, err));
      }
    }
    it = attachments_.erase(it);
  }
  // Comes after the filters, because a discipline is only removed once both its hooks are empty.
  errs.push_back(removeOwnedQdiscsLocked());
  return errord::Join(errs);
}

errord::Error Manager::removeOwnedQdiscsLocked() {
  std::vector<errord::Error> errs;
  for (auto it = ownedQdiscs_.begin(); it != ownedQdiscs_.end();) {
    auto link = nl_->LinkByIndex(*it);
    if (!link) {
      if (!LinkGone(link.error())) {
        errs.push_back(errord::Errorf("find link index %d to remove clsact: %w", *it, link.error()));
      }
      it = ownedQdiscs_.erase(it);
      continue;
    }
    // One clsact carries both hooks, and deleting it drops the filters of both, so both lists have
    // to be empty.
    auto in = nl_->FilterList(link->index, netlink::TcDirection::kIngress);
    auto out = nl_->FilterList(link->index, netlink::TcDirection::kEgress);
    if (!in || !out) {
      if (!in) errs.push_back(in.error());
      if (!out) errs.push_back(out.error());
      ++it;
      continue;
    }
    // Somebody else's filters keep the discipline alive.
    if (!in->empty() || !out->empty()) {
      // Ownership is given up here, so the discipline stays for whoever uses it now.
      it = ownedQdiscs_.erase(it);
      continue;
    }
    auto has = nl_->HasClsact(link->index);
    if (!has) {
      errs.push_back(errord::Errorf("list qdiscs on %s: %w", link->name, has.error()));
      ++it;
      continue;
    }
    if (*has) {
      if (auto err = nl_->QdiscDelClsact(link->index); err && !errord::IsErrno(err, ENOENT)) {
        errs.push_back(errord::Errorf("remove clsact from %s: %w", link->name, err));
      }
    }
    it = ownedQdiscs_.erase(it);
  }
  return errord::Join(errs);
}

errord::Error Manager::unpinMapsLocked() {
  std::vector<errord::Error> errs;
  for (bpf_map* map : {objects_.SNATMappings, objects_.EgressPolicies, objects_.DNATRules, objects_.SNATConfig,
                       objects_.HostPorts, objects_.LocalRedirect, objects_.Fragments}) {
    // Skips a map that the loaded object doesn't have or that was never pinned.
    if (map == nullptr || bpf_map__pin_path(map) == nullptr) continue;
    const int rc = bpf_map__unpin(map, nullptr);
    // libbpf returns the negative errno, hence the changed sign. A pin that is already gone is as
    // good as removed.
    if (rc != 0 && rc != -ENOENT) errs.push_back(errord::Errorf("unpin bpfnat map: %w", Errno(-rc)));
  }
  return errord::Join(errs);
}

// The configuration, the probe and the interval are kept, so a later SetupSNATRules can start
// again with them.
void Manager::resetLocked() {
  (void)objects_.close();
  device_ = {};
  ipRange_.clear();
  attachments_.clear();
  ownedQdiscs_.clear();
  gcMode_.clear();
  pinPath_.clear();
  nl_.reset();
  initialized_ = false;
}

// Programs are detached first, so that no packet runs them while the rest is taken down; unpinning
// comes before removing the directories, which must be empty. A failed step doesn't stop the
// following ones. The state is reset even then, so a repeated clean-up finds nothing to do.
errord::Error Manager::tearDownLocked() {
  errord::Error detach = detachAllLocked();
  errord::Error unpin = unpinMapsLocked();
  errord::Error closed = objects_.close();
  if (closed) closed = errord::Errorf("close bpfnat objects: %w", closed);
  // Has to run before the reset, which clears the path.
  errord::Error dirs = removePinDirectories(pinPath_);
  resetLocked();
  return errord::Join(detach, unpin, closed, dirs);
}

errord::Error Manager::CleanupSNATRules(const std::string&) {
  std::unique_lock lock(mu_);
  if (tearingDown_) {
    // A second caller waits for the first. The notification is given with the lock held, so the
    // waiter wakes into a finished tear-down and returns success; errors go to the first caller
    // alone.
    tearDownDone_.wait(lock, [this] { return !tearingDown_; });
    return {};
  }
  if (!initialized_) return {};
  // Moved out under the lock, so that exactly one caller joins the thread.
  std::jthread gc = std::move(gc_);
  if (gc.joinable()) {
    // A pass in progress ends before the maps it walks are closed; the lock is not held meanwhile,
    // so other callers are not stuck behind a walk of a large map.
    tearingDown_ = true;
    lock.unlock();
    gc.request_stop();
    gc.join();
    lock.lock();
    tearingDown_ = false;
    tearDownDone_.notify_all();
    // The lock was given up during the join, so the state is looked at afresh.
    if (!initialized_) return {};
  }

  errord::Error policy;
  // The recorded range is used and not the argument, which is ignored. A failure here is reported
  // but doesn't keep the tear-down from running.
  if (auto key = makeEgressPolicy(ipRange_); !key) {
    policy = key.error();
  } else if (bpf_map_delete_elem(MapFd(objects_.EgressPolicies), &*key) != 0 && errno != ENOENT) {
    policy = errord::Errorf("delete bpfnat SNAT policy: %w", Errno(errno));
  }
  return errord::Join(policy, tearDownLocked());
}

// Takes no lock, since it reads no member. An unknown name is an invalid argument; a known one
// gets the verdict of checkPortProtocol.
errord::Error Manager::CheckDNATProtocol(const std::string& protocol) const {
  if (!protocolNumber(protocol)) {
    return errord::Errorf("unsupported bpfnat protocol %q: %w", util::ClientText(protocol),
                          errord::ErrInvalidArgument);
  }
  return checkPortProtocol(protocol);
}

errord::Result<bool> Manager::forwardsElsewhereLocked(const DNATRule& rule,
                                                      const std::string& protocol, uint16_t dstPort,
                                                      errord::Error& conflict) const {
  dnat_rules_entry stored{};
  if (bpf_map_lookup_elem(MapFd(objects_.DNATRules), &rule.key, &stored) != 0) {
    if (errno != ENOENT) {
      return errord::Unexpected(errord::Errorf("lookup bpfnat DNAT rule: %w", Errno(errno)));
    }
    return false;
  }
  if (stored.daddr != rule.value.daddr || stored.dport != rule.value.dport) {
    conflict = DNATPortTaken(protocol, dstPort,
                             util::FormatIPv4(ntohl(stored.daddr)) + ":" +
                                 std::to_string(ntohs(stored.dport)));
  }
  return true;
}

errord::Error Manager::CheckDNATConflict(const std::string& protocol, uint16_t dstPort,
                                         const std::string& targetIP, uint16_t targetPort) const {
  // A trial without writing. The answer holds only while the lock is held, so SetupDNATRule makes
  // the same check again.
  return dnatRule(protocol, dstPort, targetIP, targetPort, /*install=*/false);
}

errord::Error Manager::SetupDNATRule(const std::string& protocol, uint16_t dstPort,
                                     const std::string& targetIP, uint16_t targetPort) {
  return dnatRule(protocol, dstPort, targetIP, targetPort, /*install=*/true);
}

errord::Error Manager::dnatRule(const std::string& protocol, uint16_t dstPort,
                                const std::string& targetIP, uint16_t targetPort,
                                bool install) const {
  // The arguments are checked before the lock is taken, so a bad request gets the same answer
  // whether or not the manager is initialized.
  if (auto err = checkForwardable(protocol, dstPort, targetPort)) return err;
  auto rule = makeDNATRule(protocol, dstPort, targetIP, targetPort);
  if (!rule) return rule.error();
  std::lock_guard lock(mu_);
  if (!initialized_) return errord::Errorf("bpfnat is not initialized");
  errord::Error conflict;
  auto present = forwardsElsewhereLocked(*rule, protocol, dstPort, conflict);
  if (!present) return present.error();
  // For an entry with the same target the conflict is empty, which makes a repeated installation
  // succeed without a write.
  if (*present || !install) return conflict;
  // BPF_NOEXIST fails on an entry that appeared since the lookup, for instance from another
  // process, instead of overwriting it.
  if (bpf_map_update_elem(MapFd(objects_.DNATRules), &rule->key, &rule->value, BPF_NOEXIST) != 0) {
    return errord::Errorf("install bpfnat DNAT rule: %w", Errno(errno));
  }
  return {};
}

errord::Error Manager::CleanupDNATRule(const std::string& protocol, uint16_t dstPort,
                                       const std::string& targetIP, uint16_t targetPort) {
  auto rule = makeDNATRule(protocol, dstPort, targetIP, targetPort);
  if (!rule) return rule.error();
  std::lock_guard lock(mu_);
  // Without loaded maps there is nothing to remove, so this is success, unlike in the set-up.
  if (!initialized_) return {};
  const int fd = MapFd(objects_.DNATRules);
  dnat_rules_entry stored{};
  if (bpf_map_lookup_elem(fd, &rule->key, &stored) != 0) {
    if (errno == ENOENT) return {};
    return errord::Errorf("lookup bpfnat DNAT rule for cleanup: %w", Errno(errno));
  }
  // Another sandbox's forwarding of the same host port stays.
  if (stored.daddr != rule->value.daddr || stored.dport != rule->value.dport) return {};
  if (bpf_map_delete_elem(fd, &rule->key) != 0 && errno != ENOENT) {
    return errord::Errorf("delete bpfnat DNAT rule: %w", Errno(errno));
  }
  return {};
}

// Only checks that the rule is well formed and local forwarding is on; the entry itself comes from
// SetupDNATRule.
errord::Error Manager::SetupLocalDNATRule(const std::string& protocol, uint16_t dstPort,
                                          const std::string& targetIP, uint16_t targetPort) {
  auto rule = makeDNATRule(protocol, dstPort, targetIP, targetPort);
  if (!rule) return rule.error();
  std::lock_guard lock(mu_);
  if (!initialized_) return errord::Errorf("bpfnat is not initialized");
  if (!config_.EnableLocalDNAT) return errord::Errorf("local DNAT is not enabled for bpfnat");
  // The loopback program reads the same DNAT_RULES_MAP: nothing to write.
  return {};
}

errord::Error Manager::CleanupLocalDNATRule(const std::string&, uint16_t, const std::string&, uint16_t) {
  // The entry is shared with the external path, and CleanupDNATRule removes it for both.
  return {};
}

errord::Error Manager::SetupNetworkRulesForActivating(const std::string&, const std::string&) { return {}; }
errord::Error Manager::CleanupNetworkRulesForActivating(const std::string&) { return {}; }

std::shared_ptr<Manager> DefaultManager() {
  // Never destroyed: the process may end at any time, as after a crash, and the pins and filters
  // then wait for the next start to adopt them.
  static Manager* const defaultManager = new Manager();
  // The empty deleter lets callers hold a shared_ptr while the manager outlives all of them. Both
  // statics are initialized once, even with concurrent first calls.
  static const std::shared_ptr<Manager> shared(defaultManager, [](Manager*) {});
  return shared;
}

void RegisterNATBackend(NatBackendRegistry& registry) {
  registry.Register(std::string(kNATBackendBpfnat), DefaultManager());
}

namespace {
// Registers the backend during static initialization, before main runs; the comma expression only
// gives the constant a value. The registry therefore has to be usable at that early point.
const bool kRegistered = (RegisterNATBackend(), true);
}  // namespace

}  // namespace corvalod::networkmanager::bpfnat
