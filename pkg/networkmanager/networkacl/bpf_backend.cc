/*
 * Turns a sandbox's persisted access policy into records in pinned BPF maps and hangs two tc
 * filters on its host interface, whose programs read those maps. newBPFBackend opens the maps;
 * applyLocked then compiles the fixed rules into one policy record per interface index, while
 * rules that name a domain become separate records per peer address, built from grants that
 * expire. Interface index and generation key the derived state, so a new generation is staged
 * beside the old one and made active by replacing the policy record. The Locked methods share the
 * maps and the set of owned qdiscs and take no lock themselves, so callers must serialise them.
 */
#include "pkg/networkmanager/networkacl/bpf_backend.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/undo.h"
#include "pkg/networkmanager/bpfhost/memlock.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/networkmanager/networkacl/ipv4.h"

namespace corvalod::networkacl {

using namespace aclbpf;

namespace {

constexpr const char* kBPFFSMount = "/sys/fs/bpf";
// Priority, handle, name and the kind "bpf" together identify a filter as ours in attachLocked and
// detachOneLocked. Changing one of them means that filters attached under the old values are no
// longer recognised or removed.
constexpr uint16_t kFilterPriority = 31900;
constexpr uint32_t kEgressHandle = 193;   // ingress hook ffff:fff2: frames sent by the sandbox
constexpr uint32_t kIngressHandle = 194;  // egress hook ffff:fff3: frames sent to the sandbox
constexpr const char* kEgressFilter = "zr_acl_out";
constexpr const char* kIngressFilter = "zr_acl_in";
// The pins that close unlinks. A map pinned in the directory under a name that is not listed here
// would keep the directory from being empty, and the final rmdir would fail.
constexpr const char* kMapNames[] = {"POLICY_MAP",    "RULE_MAP",    "POLICY_V2_MAP", "DOMAIN_V2_MAP",
                                     "CONN_V2_MAP",   "FRAGMENT_MAP", "CONFIG_MAP"};

// A failed call that left errno at 0 is reported as EIO, so a failure still carries a real error
// code.
errord::Error Errno(int e) { return errord::Error::FromErrno(e != 0 ? e : EIO); }

errord::Error ensureBPFFS() {
  std::error_code ec;
  std::filesystem::create_directories(kBPFFSMount, ec);
  if (ec) {
    return errord::Errorf("create bpffs mount point: %w", errord::Error::FromErrno(ec.value()));
  }
  struct statfs st {};
  if (::statfs(kBPFFSMount, &st) != 0) return errord::Errorf("stat bpffs: %w", Errno(errno));
  // A BPF file system that is already there is kept: mounting again would stack another one on top
  // and hide the pins below it.
  if (static_cast<unsigned long>(st.f_type) == BPF_FS_MAGIC) return {};
  if (::mount("bpffs", kBPFFSMount, "bpf", 0, nullptr) != 0) {
    return errord::Errorf("mount bpffs at %s: %w", kBPFFSMount, Errno(errno));
  }
  return {};
}

uint32_t asU32(const std::array<uint8_t, 4>& b) {
  uint32_t v;
  std::memcpy(&v, b.data(), 4);
  return v;
}

bool isNotFound(int e) { return e == ENOENT; }

// Walks a map's keys and deletes those `match` picks; all failures collected.
template <typename Key, typename Match>
void deleteMatching(bpf_map* map, const char* what, Match match, std::vector<errord::Error>& errs) {
  if (map == nullptr) return;
  const int fd = bpf_map__fd(map);
  // Keys are collected first and deleted after the walk. Asking a hash map for the key after one
  // that has just been deleted starts again at the first key, so deleting on the way could repeat
  // or prolong the walk.
  std::vector<Key> doomed;
  Key key{}, next{};
  Key* prev = nullptr;
  for (;;) {
    if (bpf_map_get_next_key(fd, prev, &next) != 0) {
      // ENOENT is the normal end of the walk, and also what an empty map gives at once. Any other
      // error ends the walk too, but the keys found so far are still deleted.
      if (errno != ENOENT) errs.push_back(errord::Errorf("walk %s: %w", what, Errno(errno)));
      break;
    }
    if (match(next)) doomed.push_back(next);
    key = next;
    prev = &key;
  }
  for (const Key& k : doomed) {
    // An entry that vanished since the walk counts as deleted.
    if (bpf_map_delete_elem(fd, &k) != 0 && !isNotFound(errno)) {
      errs.push_back(errord::Errorf("delete %s entry: %w", what, Errno(errno)));
    }
  }
}

bool sameIndex(uint32_t keyIndex, int64_t ifindex) {
  // The index is narrowed just as it is when keys are written, so both sides compare on the same
  // 32 bits.
  return keyIndex == static_cast<uint32_t>(ifindex);
}

// Gives applyLocked its baseline: going from the bare entry to the full one adds all of its domain
// records, and going the other way takes them out again.
persistedEntry withoutGrants(persistedEntry e) {
  e.DomainGrants.clear();
  return e;
}

// The flag names the tc hook, not the sandbox's direction: what the sandbox sends arrives at the
// host end, so true goes with the egress filter.
netlink::TcDirection hookOf(bool ingressHook) {
  return ingressHook ? netlink::TcDirection::kIngress : netlink::TcDirection::kEgress;
}

// The wall clock and the monotonic clock now, in nanoseconds: grants expire by the first, the
// datapath compares with the second.
struct clockReading {
  int64_t wall;
  uint64_t mono;
};
errord::Result<clockReading> readClocks() {
  timespec wall{}, mono{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  if (::clock_gettime(CLOCK_MONOTONIC, &mono) != 0) {
    return errord::Errorf("read monotonic clock: %w", Errno(errno));
  }
  return clockReading{static_cast<int64_t>(wall.tv_sec) * 1000000000 + wall.tv_nsec,
                      static_cast<uint64_t>(mono.tv_sec) * 1000000000ull +
                          static_cast<uint64_t>(mono.tv_nsec)};
}

}  // namespace

// Orders by the three key fields in turn, so the records of one generation and interface sit
// together in the map.
bool domainKeyLess::operator()(const domainPolicyKey& a, const domainPolicyKey& b) const {
  return std::tie(a.generation, a.ifindex, a.peer_ip) < std::tie(b.generation, b.ifindex, b.peer_ip);
}

// Builds the complete policy record, starting from zero: the update barrier stays 0, so writing
// the result also lifts a barrier left on the old record. Fails when the sandbox address is not
// IPv4 or when there are too many fixed rules; nothing is written to a map here.
errord::Result<policyV2Value> compileBPFPolicy(const persistedEntry& entry) {
  policyV2Value v{};
  v.generation = entry.Generation;
  const auto ip = parseDottedACLIPv4(entry.IP);
  if (!ip) return errord::Unexpected(errord::Errorf("sandbox IP %q is not IPv4", entry.IP));
  v.sandbox_ip = asU32(*ip);
  bool domainRules = false;
  uint16_t count = 0;
  if (entry.Policy.Traffic) {
    const TrafficPolicy& t = *entry.Policy.Traffic;
    v.traffic_enabled = 1;
    v.ingress_default = t.ActionFor(ACL_INGRESS);
    v.egress_default = t.ActionFor(ACL_EGRESS);
    v.mode = t.Mode;
    for (const TrafficRule& r : t.Rules) {
      if (!r.PeerDomain.empty()) {
        // A domain rule has no address yet, so it takes no slot and does not count towards the
        // limit. It only switches DNS on below, even when the policy has no DNS part; its records
        // come from the grants.
        domainRules = true;
        continue;
      }
      if (count >= MAX_POLICY_RULES) {
        return errord::Unexpected(
            errord::Errorf("compiled traffic policy exceeds %d rules", MAX_POLICY_RULES));
      }
      policy_v2_rule& out = v.rules[count++];
      out.peer_ip = asU32(r.PeerIP);
      out.priority = r.Priority;
      out.action = r.Action;
      out.protocol = r.Protocol;
      std::tie(out.peer_port_first, out.peer_port_last) = r.PeerPorts();
      std::tie(out.sandbox_port_first, out.sandbox_port_last) = r.SandboxPorts();
      out.peer_prefix = r.PeerPrefix;
      if (!r.PeerAny && r.PeerPrefix == 0 && entry.Policy.SchemaVersion != 2) out.peer_prefix = 32;
      // Directions are bits, so a rule that lists both of them still takes one slot.
      for (uint8_t d : r.Directions) out.directions |= d;
      out.match_flags = r.PeerAny ? RULE_MATCH_PEER_ANY : 0;
    }
  }
  v.dns_enabled = (entry.Policy.DNS.has_value() || domainRules) ? 1 : 0;
  v.rule_count = count;
  return v;
}

namespace {

// One rule of a peer's domain record: the rule's match and action, until `expiry` on the wall
// clock moved to the monotonic one.
void fillDomainRule(domain_policy_rule& out, const TrafficRule& r, int64_t expiry, int64_t wallNow,
                    uint64_t monotonicNow) {
  out.priority = r.Priority;
  std::tie(out.peer_port_first, out.peer_port_last) = r.PeerPorts();
  std::tie(out.sandbox_port_first, out.sandbox_port_last) = r.SandboxPorts();
  out.action = r.Action;
  out.protocol = r.Protocol;
  // Only the remaining time is carried over: a grant with 5 s left at monotonic second 100 expires
  // at monotonic second 105. An expired one gets 0.
  out.expires_at = expiry > wallNow ? static_cast<uint64_t>(expiry - wallNow) + monotonicNow : 0;
}

}  // namespace

// Groups grants by peer and then by rule, and makes one record per peer with the rules in index
// order. The caller passes both clock readings, so two compilations with the same pair give
// comparable records. An entry with generation 0 or without a traffic policy has no records.
errord::Result<domainRecords> compileDomainPoliciesAt(int64_t wallNow, uint64_t monotonicNow,
                                                      bool includeExpired,
                                                      const persistedEntry& entry) {
  domainRecords out;
  if (entry.Generation == 0 || !entry.Policy.Traffic) return out;
  const auto& rules = entry.Policy.Traffic->Rules;
  std::map<uint32_t, std::map<uint16_t, int64_t>> expiryByPeer;
  for (const persistedDomainGrant& g : entry.DomainGrants) {
    if (!includeExpired && g.ExpiresAt <= wallNow) continue;
    // Grants point at rules by index. One whose index is past the end, or whose rule no longer
    // names a domain, is skipped and not treated as an error.
    if (g.RuleIndex >= rules.size() || rules[g.RuleIndex].PeerDomain.empty()) continue;
    const auto ip = parseDottedACLIPv4(g.IP);
    if (!ip) {
      return errord::Unexpected(errord::Errorf("persisted domain grant IP %q is not IPv4", g.IP));
    }
    auto& expiry = expiryByPeer[asU32(*ip)][g.RuleIndex];
    // Several grants for the same peer and rule collapse into the latest: expiries 100 and 250
    // give one rule that runs to 250.
    expiry = std::max(expiry, g.ExpiresAt);
  }
  for (const auto& [peer, byRule] : expiryByPeer) {
    if (byRule.size() > MAX_POLICY_RULES) {
      in_addr a{peer};
      return errord::Unexpected(errord::Errorf("peer %s has %d derived rules; maximum is %d",
                                               std::string(inet_ntoa(a)), byRule.size(),
                                               MAX_POLICY_RULES));
    }
    // Starts at zero so that unused rule slots are equal in any two records;
    // stageDomainRecordsLocked compares whole records byte by byte.
    domainPolicyValue v{};
    uint16_t n = 0;
    for (const auto& [index, expiry] : byRule) {
      fillDomainRule(v.rules[n++], rules[index], expiry, wallNow, monotonicNow);
    }
    v.rule_count = n;
    domainPolicyKey k{};
    k.generation = entry.Generation;
    k.ifindex = static_cast<uint32_t>(entry.IfIndex);
    k.peer_ip = peer;
    out.emplace(k, v);
  }
  return out;
}

// The order matters: the BPF file system must be mounted before the pin directory is made on it,
// and the memory lock limit is lifted before the maps are loaded. If a later step fails, the
// half-built backend is destroyed and its destructor closes the objects.
errord::Result<std::unique_ptr<bpfBackend>> newBPFBackend(const std::array<uint8_t, 4>& bridgeIP,
                                                          bool disableAttach,
                                                          const std::string& pinDir) {
  if (auto err = ensureBPFFS()) return errord::Unexpected(err);
  if (auto err = networkmanager::bpfhost::RemoveMemlockLimit()) return errord::Unexpected(err);
  std::error_code ec;
  std::filesystem::create_directories(pinDir, ec);
  // The mode is set separately because create_directories leaves a directory that already exists
  // as it was, and applies the umask to a new one. Mode 0700 leaves the pins to the owner alone.
  if (ec || ::chmod(pinDir.c_str(), 0700) != 0) {
    const int e = ec ? ec.value() : errno;
    return errord::Unexpected(
        errord::Errorf("create network ACL pin directory: %w", errord::Error::FromErrno(e)));
  }
  std::unique_ptr<bpfBackend> b(new bpfBackend());
  b->disableAttach_ = disableAttach;
  b->bridgeIP_ = bridgeIP;
  b->pinDir_ = pinDir;
  auto objects = loadNetworkaclObjects(pinDir);
  if (!objects) return errord::Unexpected(objects.error());
  b->objects_ = std::move(*objects);
  const uint32_t zero = 0, bridge = asU32(bridgeIP);
  if (bpf_map_update_elem(mapFd(b->objects_.Config), &zero, &bridge, BPF_ANY) != 0) {
    return errord::Unexpected(errord::Errorf("configure network ACL bridge IP: %w", Errno(errno)));
  }
  // With attaching disabled no netlink handle is opened, so attachLocked and detachLocked must
  // return before they touch nl_.
  if (!disableAttach) {
    auto nl = netlink::Handle::Open();
    if (!nl) return errord::Unexpected(errord::Errorf("open netlink for network ACL: %w", nl.error()));
    b->nl_ = std::move(*nl);
  }
  return b;
}

// Closes the objects but leaves the pins, so the maps and their contents outlive this process.
// Only close removes pins.
bpfBackend::~bpfBackend() { (void)objects_.close(); }

// When entries are left, the pins are kept so that the maps live on for them. Otherwise each pin
// is unlinked and then the directory is removed. All steps are attempted and their errors joined;
// pins that are already gone are not errors.
errord::Error bpfBackend::close(bool entriesLeft) {
  std::vector<errord::Error> errs;
  errs.push_back(objects_.close());
  if (!entriesLeft && !pinDir_.empty()) {
    for (const char* name : kMapNames) {
      const std::string pin = pinDir_ + "/" + name;
      if (::unlink(pin.c_str()) != 0 && errno != ENOENT) {
        errs.push_back(errord::Errorf("remove network ACL pin %s: %w", pin, Errno(errno)));
      }
    }
    if (::rmdir(pinDir_.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(errord::Errorf("remove network ACL pin directory: %w", Errno(errno)));
    }
  }
  return errord::Join(errs);
}

errord::Error bpfBackend::removeV2PolicyMapLocked(int64_t ifindex) {
  // Index 0 means that the entry has no interface; the other removal methods treat it the same way
  // and do nothing.
  if (ifindex == 0) return {};
  const uint32_t key = static_cast<uint32_t>(ifindex);
  if (bpf_map_delete_elem(mapFd(objects_.Policies), &key) != 0 && !isNotFound(errno)) {
    return errord::Errorf("delete network ACL policy of ifindex %d: %w", ifindex, Errno(errno));
  }
  return {};
}

errord::Error bpfBackend::removeLegacyPolicyMapLocked(int64_t ifindex) {
  if (ifindex == 0) return {};
  const uint32_t key = static_cast<uint32_t>(ifindex);
  if (bpf_map_delete_elem(mapFd(objects_.LegacyPolicies), &key) != 0 && !isNotFound(errno)) {
    return errord::Errorf("delete legacy network ACL policy of ifindex %d: %w", ifindex,
                          Errno(errno));
  }
  return {};
}

errord::Error bpfBackend::removePolicyMapLocked(int64_t ifindex) {
  // Named steps: the arguments of one call are evaluated in no fixed order.
  auto v2 = removeV2PolicyMapLocked(ifindex);
  auto legacy = removeLegacyPolicyMapLocked(ifindex);
  return errord::Join(v2, legacy);
}

// Generation 0 is a wildcard here: it removes the interface's rules of every generation, while any
// other value removes just that one.
errord::Error bpfBackend::deleteRulesLocked(int64_t ifindex, uint64_t generation) {
  if (ifindex == 0) return {};
  std::vector<errord::Error> errs;
  deleteMatching<rule_key>(
      objects_.LegacyRules, "network ACL rules",
      [&](const rule_key& k) {
        return sameIndex(k.ifindex, ifindex) && (generation == 0 || k.generation == generation);
      },
      errs);
  return errord::Join(errs);
}

// Clears connections, fragments and domain records of one interface, with the same wildcard as
// deleteRulesLocked. A failure in one map does not stop the others from being cleared.
errord::Error bpfBackend::deleteDynamicStateLocked(int64_t ifindex, uint64_t generation) {
  if (ifindex == 0) return {};
  std::vector<errord::Error> errs;
  auto mine = [&](uint32_t index, uint64_t gen) {
    return sameIndex(index, ifindex) && (generation == 0 || gen == generation);
  };
  deleteMatching<connection_key>(
      objects_.Connections, "network ACL connections",
      [&](const connection_key& k) { return mine(k.ifindex, k.generation); }, errs);
  deleteMatching<fragment_key>(
      objects_.Fragments, "network ACL fragments",
      [&](const fragment_key& k) { return mine(k.ifindex, k.generation); }, errs);
  deleteMatching<domain_policy_key>(
      objects_.DomainPolicies, "network ACL domain policies",
      [&](const domain_policy_key& k) { return mine(k.ifindex, k.generation); }, errs);
  return errord::Join(errs);
}

// Forgets what the datapath remembers about some peers, so that their traffic is judged anew. The
// generation must match exactly here: 0 is no wildcard.
errord::Error bpfBackend::deleteConnectionsForPeersLocked(int64_t ifindex, uint64_t generation,
                                                          const std::set<uint32_t>& peers) {
  if (peers.empty() || ifindex == 0) return {};
  std::vector<errord::Error> errs;
  deleteMatching<connection_key>(
      objects_.Connections, "network ACL connections",
      [&](const connection_key& k) {
        return sameIndex(k.ifindex, ifindex) && k.generation == generation &&
               peers.count(k.peer_ip) != 0;
      },
      errs);
  deleteMatching<fragment_key>(
      objects_.Fragments, "network ACL fragments",
      [&](const fragment_key& k) {
        // A fragment key holds source and destination instead of a peer, and the peer can be
        // either one, depending on the direction.
        return sameIndex(k.ifindex, ifindex) && k.generation == generation &&
               (peers.count(k.source_ip) != 0 || peers.count(k.destination_ip) != 0);
      },
      errs);
  return errord::Join(errs);
}

// Marks the active record as being updated and returns true, with the record to write back in
// restore. Returns false when no barrier is needed: without a record, or with one of another
// generation, the entry's domain records are not yet the ones in force.
errord::Result<bool> bpfBackend::beginDomainGrantUpdateLocked(const persistedEntry& entry,
                                                              policyV2Value& restore) {
  if (entry.IfIndex == 0 || entry.Generation == 0) return false;
  const uint32_t key = static_cast<uint32_t>(entry.IfIndex);
  policyV2Value active{};
  if (bpf_map_lookup_elem(mapFd(objects_.Policies), &key, &active) != 0) {
    if (isNotFound(errno)) return false;
    return errord::Unexpected(
        errord::Errorf("inspect active policy before derived-domain update: %w", Errno(errno)));
  }
  if (active.generation != entry.Generation) return false;
  // The barrier is already up, for instance because an earlier update could not lift it. It is
  // taken over, and restore gets it cleared, so ending this update lifts it.
  if (active.update_barrier != 0) {
    restore = active;
    restore.update_barrier = 0;
    return true;
  }
  policyV2Value blocked = active;
  blocked.update_barrier = 1;
  // BPF_EXIST only replaces: if the record has gone since the lookup, this fails and does not
  // bring it back.
  if (bpf_map_update_elem(mapFd(objects_.Policies), &key, &blocked, BPF_EXIST) != 0) {
    return errord::Unexpected(
        errord::Errorf("install derived-domain update barrier: %w", Errno(errno)));
  }
  restore = active;
  return true;
}

// Writes back the whole record that beginDomainGrantUpdateLocked handed out, so the policy record
// must not be changed between the two calls, or that change would be lost.
errord::Error bpfBackend::endDomainGrantUpdateLocked(int64_t ifindex, const policyV2Value& restore) {
  const uint32_t key = static_cast<uint32_t>(ifindex);
  if (bpf_map_update_elem(mapFd(objects_.Policies), &key, &restore, BPF_EXIST) != 0) {
    return errord::Errorf("restore active policy after derived-domain update: %w", Errno(errno));
  }
  return {};
}

// Writes first, then deletes, and adds an undo step after each change that succeeded. On failure
// it returns without rolling back: the caller owns undo and must either run or dismiss it.
errord::Error bpfBackend::writeDomainRecordsLocked(const domainRecords& writes,
                                                   const std::vector<domainPolicyKey>& deletes,
                                                   util::Undo& undo) {
  const int fd = mapFd(objects_.DomainPolicies);
  // Each changed key goes back to the value it had, or away when it had none; the keys are
  // independent of each other, so the order of their undo does not matter.
  auto read = [fd](const domainPolicyKey& k, domainPolicyValue& was) -> errord::Result<bool> {
    if (bpf_map_lookup_elem(fd, &k, &was) == 0) return true;
    if (isNotFound(errno)) return false;
    return errord::Unexpected(errord::Errorf("inspect derived domain policy: %w", Errno(errno)));
  };
  auto putBack = [fd](const domainPolicyKey& k, const domainPolicyValue& was, bool had) {
    // Everything is captured by value because the step may run after this method has returned,
    // when the loop variables and the read value are gone.
    return [fd, k, was, had]() -> errord::Error {
      if (had) {
        if (bpf_map_update_elem(fd, &k, &was, BPF_ANY) != 0) {
          return errord::Errorf("restore domain policy: %w", Errno(errno));
        }
      } else if (bpf_map_delete_elem(fd, &k) != 0 && !isNotFound(errno)) {
        return errord::Errorf("delete domain policy: %w", Errno(errno));
      }
      return {};
    };
  };
  for (const auto& [k, v] : writes) {
    domainPolicyValue was{};
    auto had = read(k, was);
    if (!had) return had.error();
    if (bpf_map_update_elem(fd, &k, &v, BPF_ANY) != 0) {
      return errord::Errorf("update derived domain policy: %w", Errno(errno));
    }
    undo.Add(putBack(k, was, *had));
  }
  for (const domainPolicyKey& k : deletes) {
    domainPolicyValue was{};
    auto had = read(k, was);
    if (!had) return had.error();
    if (!*had) continue;
    // When deleteDomainRecord is set it stands in for the system call, and it must report the same
    // way: nonzero on failure, with the cause in errno.
    const int deleted = deleteDomainRecord ? deleteDomainRecord(fd, k) : bpf_map_delete_elem(fd, &k);
    if (deleted != 0) {
      // The entry went away between the lookup and the delete, so there is nothing to put back.
      if (isNotFound(errno)) continue;
      return errord::Errorf("remove replaced domain policy: %w", Errno(errno));
    }
    undo.Add(putBack(k, was, true));
  }
  return {};
}

// Moves the domain records from those of previous to those of next, and drops the flows of the
// peers that changed. If next's generation is active, the barrier is up from before the first
// write until finish, so the datapath does not run on a half-changed set.
errord::Error bpfBackend::stageDomainRecordsLocked(const persistedEntry& previous,
                                                   const persistedEntry& next) {
  auto clocks = readClocks();
  if (!clocks) return clocks.error();
  const auto [wallNow, monoNow] = *clocks;
  // Expired grants are included on this side because their records may still be in the map. Left
  // out here, they would not be found among the keys to delete.
  auto before = compileDomainPoliciesAt(wallNow, monoNow, true, previous);
  if (!before) return before.error();
  auto after = compileDomainPoliciesAt(wallNow, monoNow, false, next);
  if (!after) return after.error();

  policyV2Value restore{};
  auto barrier = beginDomainGrantUpdateLocked(next, restore);
  if (!barrier) return barrier.error();
  // Once the barrier may be up, each way out must pass through here, or the sandbox would stay
  // behind it. An error from lifting it is joined to the one that caused the exit.
  auto finish = [&](errord::Error err) {
    if (!*barrier) return err;
    if (auto end = endDomainGrantUpdateLocked(next.IfIndex, restore)) {
      return errord::Join(err, errord::Errorf("remove derived-domain update barrier: %w", end));
    }
    return err;
  };

  std::vector<domainPolicyKey> gone;
  for (const auto& [k, v] : *before) {
    if (after->count(k) == 0) gone.push_back(k);
  }
  util::Undo undo;
  if (auto err = writeDomainRecordsLocked(*after, gone, undo)) return finish(undo.Run(err));
  std::set<uint32_t> changed;
  for (const auto& [k, v] : *before) {
    auto it = after->find(k);
    // Both sides were compiled with the same clock readings, so an unchanged grant gives identical
    // bytes. With separate readings the expiry times would differ and each peer would look
    // changed.
    if (it == after->end() || std::memcmp(&it->second, &v, sizeof(v)) != 0) changed.insert(k.peer_ip);
  }
  for (const auto& [k, v] : *after) {
    if (before->count(k) == 0) changed.insert(k.peer_ip);
  }
  if (auto err = deleteConnectionsForPeersLocked(next.IfIndex, next.Generation, changed)) {
    // The undo covers the domain records only; connections and fragments deleted before the
    // failure stay deleted.
    return finish(undo.Run(errord::Errorf("remove stale derived-domain state: %w", err)));
  }
  undo.Dismiss();
  return finish({});
}

namespace {

// The latest expiry of each (peer, rule) of the entry's grants, expired ones included.
errord::Result<std::map<uint32_t, std::map<uint16_t, int64_t>>> grantExpiriesByPeer(
    const persistedEntry& entry) {
  std::map<uint32_t, std::map<uint16_t, int64_t>> out;
  for (const persistedDomainGrant& g : entry.DomainGrants) {
    const auto ip = parseDottedACLIPv4(g.IP);
    if (!ip) {
      return errord::Unexpected(errord::Errorf("persisted domain grant IP %q is not IPv4", g.IP));
    }
    auto& expiry = out[asU32(*ip)][g.RuleIndex];
    expiry = std::max(expiry, g.ExpiresAt);
  }
  return out;
}

}  // namespace

// Changes grants of a policy that is already in force. It compares the grants themselves, not
// compiled records, and stops early when no peer differs.
errord::Error bpfBackend::applyDomainGrantsLocked(const persistedEntry& previous,
                                                  const persistedEntry& next) {
  auto clocks = readClocks();
  if (!clocks) return clocks.error();
  const auto [wallNow, monoNow] = *clocks;
  auto before = grantExpiriesByPeer(previous);
  if (!before) return before.error();
  auto after = grantExpiriesByPeer(next);
  if (!after) return after.error();
  // Both directions are needed: the first loop finds peers that were removed or altered, the
  // second those that are new.
  std::set<uint32_t> changed;
  for (const auto& [peer, rules] : *before) {
    auto it = after->find(peer);
    if (it == after->end() || it->second != rules) changed.insert(peer);
  }
  for (const auto& [peer, rules] : *after) {
    auto it = before->find(peer);
    if (it == before->end() || it->second != rules) changed.insert(peer);
  }
  if (changed.empty()) return {};

  // Only the records of the peers whose grants changed are compiled and written.
  persistedEntry subset = next;
  // The subset keeps all grants of a changed peer, the unchanged ones too, because its record is
  // replaced as a whole. If a peer held rule 1 and now gains rule 3, both must be compiled or rule
  // 1 would be lost.
  subset.DomainGrants.clear();
  for (const persistedDomainGrant& g : next.DomainGrants) {
    const auto ip = parseDottedACLIPv4(g.IP);
    if (ip && changed.contains(asU32(*ip))) subset.DomainGrants.push_back(g);
  }
  auto records = compileDomainPoliciesAt(wallNow, monoNow, false, subset);
  if (!records) return records.error();

  // Each record is replaced as a whole, which the datapath sees either before or after: no
  // barrier is needed, and the sandbox's traffic flows throughout. A failure puts back what was
  // changed before it.
  std::vector<domainPolicyKey> gone;
  for (uint32_t peer : changed) {
    domainPolicyKey k{};
    k.generation = next.Generation;
    k.ifindex = static_cast<uint32_t>(next.IfIndex);
    k.peer_ip = peer;
    // A changed peer without a record has no usable grant left, for example because all have
    // expired, so its old record goes.
    if (records->count(k) == 0) gone.push_back(k);
  }
  util::Undo undo;
  if (auto err = writeDomainRecordsLocked(*records, gone, undo)) return undo.Run(err);
  undo.Dismiss();
  // Connections are left alone: one that a grant admitted lives by its own idle lifetime, and a
  // grant's end only refuses new ones.
  return {};
}

// Compiles expiries that are already grouped: each run of equal peers makes one record. The caller
// must pass a peer's rules complete and side by side, since a second run for the same peer would
// be dropped by emplace, and must not repeat a rule, since repeats are not merged.
errord::Result<domainRecords> compileDomainRecordsOf(int64_t wallNow, uint64_t monotonicNow,
                                                     const persistedEntry& entry,
                                                     std::span<const domainGrantExpiry> expiries,
                                                     std::vector<domainPolicyKey>* gone) {
  domainRecords out;
  if (entry.Generation == 0 || !entry.Policy.Traffic) return out;
  const auto& rules = entry.Policy.Traffic->Rules;
  for (size_t i = 0; i < expiries.size();) {
    const std::array<uint8_t, 4> peer = expiries[i].peer;
    domainPolicyValue v{};
    uint16_t n = 0;
    // The inner loop moves the outer index on. For A/1, A/3, B/1 it makes a record with two rules
    // for A and then one for B.
    for (; i < expiries.size() && expiries[i].peer == peer; ++i) {
      const domainGrantExpiry& e = expiries[i];
      if (e.expiresAt <= wallNow) continue;
      if (e.ruleIndex >= rules.size() || rules[e.ruleIndex].PeerDomain.empty()) continue;
      if (n >= MAX_POLICY_RULES) {
        return errord::Unexpected(errord::Errorf("peer %s has more than %d derived rules",
                                                 ipv4Text(peer), MAX_POLICY_RULES));
      }
      fillDomainRule(v.rules[n++], rules[e.ruleIndex], e.expiresAt, wallNow, monotonicNow);
    }
    v.rule_count = n;
    domainPolicyKey k{};
    k.generation = entry.Generation;
    k.ifindex = static_cast<uint32_t>(entry.IfIndex);
    k.peer_ip = asU32(peer);
    // A peer whose expiries have all passed or point at no domain rule gets no empty record. If
    // B/1 above has expired, B's key goes to gone for deletion, provided the caller asked for that
    // list.
    if (n > 0) {
      out.emplace(k, v);
    } else if (gone) {
      gone->push_back(k);
    }
  }
  return out;
}

// The direct path for new expiries of known peers: it needs no previous entry to compare with, as
// each listed peer is rewritten or removed. Peers that are not listed keep their records.
errord::Error bpfBackend::setDomainGrantExpiriesLocked(const persistedEntry& entry,
                                                       std::span<const domainGrantExpiry> expiries) {
  if (expiries.empty()) return {};
  auto clocks = readClocks();
  if (!clocks) return clocks.error();
  const auto [wallNow, monoNow] = *clocks;
  std::vector<domainPolicyKey> gone;
  auto records = compileDomainRecordsOf(wallNow, monoNow, entry, expiries, &gone);
  if (!records) return records.error();
  // As in applyDomainGrantsLocked: each record replaced whole, no barrier, no flow flushed.
  util::Undo undo;
  if (auto err = writeDomainRecordsLocked(*records, gone, undo)) return undo.Run(err);
  undo.Dismiss();
  return {};
}

// Returns true only when this call added the qdisc, which is what decides ownership in
// attachOneLocked. One that was there before is used but not claimed.
errord::Result<bool> bpfBackend::ensureClsact(const netlink::Link& link) {
  auto has = nl_->HasClsact(link.index);
  if (!has) return errord::Unexpected(has.error());
  if (*has) return false;
  if (auto err = nl_->QdiscAddClsact(link.index)) {
    return errord::Unexpected(errord::Errorf("add clsact to %s: %w", link.name, err));
  }
  return true;
}

errord::Error bpfBackend::attachOneLocked(const netlink::Link& link, bool ingressHook,
                                          uint32_t handle, const std::string& name,
                                          const bpf_program* program) {
  auto created = ensureClsact(link);
  if (!created) return created.error();
  // Ownership is noted before the filter is attached, so that removeOwnedQdiscLocked can still
  // take the qdisc away if attaching fails.
  if (*created) ownedQdiscs_.insert(link.index);
  netlink::BpfFilter filter{.direction = hookOf(ingressHook),
                            .priority = kFilterPriority,
                            .handle = handle,
                            .name = name};
  if (auto err = nl_->FilterReplaceBpf(link.index, filter, programFd(program))) {
    return errord::Errorf("attach %s to %s: %w", name, link.name, err);
  }
  return {};
}

// Deletes only filters that match in kind, handle, name and priority; others on the same hook are
// left alone. A filter that is already gone counts as detached.
errord::Error bpfBackend::detachOneLocked(const netlink::Link& link, bool ingressHook,
                                          uint32_t handle, const std::string& name) {
  auto filters = nl_->FilterList(link.index, hookOf(ingressHook));
  if (!filters) return filters.error();
  for (const auto& f : *filters) {
    if (f.kind != "bpf" || f.handle != handle || f.name != name || f.priority != kFilterPriority) {
      continue;
    }
    if (auto err = nl_->FilterDelBpf(link.index, f); err && !errord::IsErrno(err, ENOENT)) {
      return err;
    }
  }
  return {};
}

// Does nothing for a qdisc that this backend did not add. Ownership lives in memory only, so one
// added by an earlier process is not claimed.
errord::Error bpfBackend::removeOwnedQdiscLocked(const netlink::Link& link) {
  if (ownedQdiscs_.count(link.index) == 0) return {};
  auto in = nl_->FilterList(link.index, netlink::TcDirection::kIngress);
  auto out = nl_->FilterList(link.index, netlink::TcDirection::kEgress);
  if (!in || !out) {
    return errord::Join(in ? errord::Error() : in.error(), out ? errord::Error() : out.error());
  }
  // Deleting clsact takes its filters with it, so it stays while either hook has one, whoever put
  // it there. It also stays marked as owned, for a later attempt.
  if (!in->empty() || !out->empty()) return {};
  auto has = nl_->HasClsact(link.index);
  if (!has) return has.error();
  if (*has) {
    if (auto err = nl_->QdiscDelClsact(link.index); err && !errord::IsErrno(err, ENOENT)) {
      return err;
    }
  }
  ownedQdiscs_.erase(link.index);
  return {};
}

errord::Error bpfBackend::attachLocked(const persistedEntry& entry) {
  if (disableAttach_) return {};
  auto link = nl_->LinkByIndex(static_cast<int>(entry.IfIndex));
  if (!link) return errord::Errorf("find host endpoint index %d: %w", entry.IfIndex, link.error());
  // The kernel can give an index to another interface once the first is gone. The name check keeps
  // the policy from landing on a link that merely inherited the number.
  if (link->name != entry.HostVeth) {
    return errord::Errorf("refusing to attach network ACL to unexpected link for %s at ifindex %d",
                          entry.HostVeth, entry.IfIndex);
  }
  // In a switch both filters are already ours and enforce the active record; replacing the
  // egress one changes nothing of that (the programs only read the maps). When the ingress one
  // then fails, removing the egress filter would leave the sandbox's own traffic unchecked: only
  // one that this call added is taken away again. A failed look counts as none there before.
  bool egressWasOurs = false;
  if (auto before = nl_->FilterList(link->index, hookOf(true))) {
    egressWasOurs = std::any_of(before->begin(), before->end(), [](const netlink::BpfFilter& f) {
      return f.kind == "bpf" && f.handle == kEgressHandle && f.name == kEgressFilter &&
             f.priority == kFilterPriority;
    });
  }
  if (auto err = attachOneLocked(*link, true, kEgressHandle, kEgressFilter,
                                 objects_.EgressProgram)) {
    return errord::Join(err, removeOwnedQdiscLocked(*link));
  }
  if (auto err = attachOneLocked(*link, false, kIngressHandle, kIngressFilter,
                                 objects_.IngressProgram)) {
    if (egressWasOurs) return err;
    // In this order: the discipline goes only once no filter is left on it.
    auto detached = detachOneLocked(*link, true, kEgressHandle, kEgressFilter);
    auto qdisc = removeOwnedQdiscLocked(*link);
    return errord::Join(err, detached, qdisc);
  }
  return {};
}

errord::Error bpfBackend::detachLocked(const persistedEntry& entry) {
  if (disableAttach_ || entry.IfIndex == 0) return {};
  auto link = nl_->LinkByIndex(static_cast<int>(entry.IfIndex));
  if (!link) {
    // An interface that has disappeared took its filters with it, so there is nothing left to
    // detach.
    if (netlink::IsLinkNotFound(link.error()) || errord::IsErrno(link.error(), ENODEV)) return {};
    return link.error();
  }
  auto out = detachOneLocked(*link, true, kEgressHandle, kEgressFilter);
  auto in = detachOneLocked(*link, false, kIngressHandle, kIngressFilter);
  if (out || in) return errord::Join(out, in);
  return removeOwnedQdiscLocked(*link);
}

// Removes everything held for the entry's interface, in every generation. Detaching can fail
// without keeping the map entries from being deleted.
errord::Error bpfBackend::cleanupLocked(const std::string&, const persistedEntry& entry) {
  // The record, the filters, the rules, the state: one after the other, each attempted.
  auto policy = removePolicyMapLocked(entry.IfIndex);
  auto detached = detachLocked(entry);
  auto rules = deleteRulesLocked(entry.IfIndex, 0);
  auto state = deleteDynamicStateLocked(entry.IfIndex, 0);
  return errord::Join(policy, detached, rules, state);
}

// The same clearing as cleanupLocked, but with the index alone: no link is looked up and no filter
// is touched.
errord::Error bpfBackend::forgetInterfaceIndexLocked(int64_t ifindex) {
  auto policy = removePolicyMapLocked(ifindex);
  auto rules = deleteRulesLocked(ifindex, 0);
  auto state = deleteDynamicStateLocked(ifindex, 0);
  return errord::Join(policy, rules, state);
}

// Deletes the rules and state under the foreign record's own generation. The record itself stays
// in the map, blocked, until applyLocked overwrites it; if clearing fails it remains blocked.
errord::Error bpfBackend::clearForeignRecordLocked(int64_t ifindex, const policyV2Value& foreign) {
  // Held behind the barrier meanwhile: filters may still run on the interface, and the datapath
  // must not make new entries under the foreign record while its old ones are deleted.
  policyV2Value blocked = foreign;
  blocked.update_barrier = 1;
  const uint32_t key = static_cast<uint32_t>(ifindex);
  if (bpf_map_update_elem(mapFd(objects_.Policies), &key, &blocked, BPF_EXIST) != 0) {
    return errord::Errorf("block foreign network ACL policy of ifindex %d: %w", ifindex,
                          Errno(errno));
  }
  auto rules = deleteRulesLocked(ifindex, foreign.generation);
  auto state = deleteDynamicStateLocked(ifindex, foreign.generation);
  if (rules || state) {
    return errord::Errorf("clear foreign network ACL state of ifindex %d: %w", ifindex,
                          errord::Join(rules, state));
  }
  return {};
}

// Makes next the enforced policy, or withdraws enforcement when its policy is empty. What is in
// the map decides the order of steps: a first enforcement prepares the records before attaching
// filters, while a switch keeps the old record in force until the last write.
errord::Error bpfBackend::applyLocked(const persistedEntry& old, const persistedEntry& next) {
  if (next.Policy.Empty()) {
    if (old.IfIndex == 0) return {};
    // Removing the record is the one step that must succeed when a policy is cleared. What follows
    // is tidying up, so failures there are logged and the call still succeeds.
    if (auto err = removePolicyMapLocked(old.IfIndex)) return err;
    if (auto err = detachLocked(old)) {
      logging::Warnf("detach cleared network ACL from %s: %v", old.HostVeth, err);
    }
    if (auto err = deleteRulesLocked(old.IfIndex, 0)) {
      logging::Warnf("delete cleared network ACL rules from %s: %v", old.HostVeth, err);
    }
    if (auto err = deleteDynamicStateLocked(old.IfIndex, 0)) {
      logging::Warnf("delete cleared network ACL state from %s: %v", old.HostVeth, err);
    }
    return {};
  }
  auto value = compileBPFPolicy(next);
  if (!value) return value.error();
  const persistedEntry bare = withoutGrants(next);
  const int fd = mapFd(objects_.Policies);
  const uint32_t key = static_cast<uint32_t>(next.IfIndex);
  policyV2Value active{};
  bool present = true;
  if (bpf_map_lookup_elem(fd, &key, &active) != 0) {
    if (!isNotFound(errno)) {
      return errord::Errorf("inspect active network ACL policy: %w", Errno(errno));
    }
    present = false;
  }
  // A record of this generation that names another sandbox was left on the index by an earlier
  // owner of it. Its connection, fragment and domain entries carry the keys this sandbox's own
  // would, so an update in place would keep them live under the new policy: they go first, and
  // the record is then written as on a first enforcement.
  if (present && active.generation == next.Generation && active.sandbox_ip != value->sandbox_ip) {
    if (auto err = clearForeignRecordLocked(next.IfIndex, active)) return err;
    present = false;
  }
  // An active record tells which generation the datapath really used, so it takes precedence over
  // old. Without one, old names what to retire, possibly on a different interface index.
  int64_t retireIndex = present ? next.IfIndex : old.IfIndex;
  uint64_t retireGeneration = present ? active.generation : old.Generation;
  if (!present) {
    // The record goes first so that staging finds it and holds it behind the barrier while the
    // domain records are written. The filters come last and thus start with a complete policy.
    if (bpf_map_update_elem(fd, &key, &*value, BPF_ANY) != 0) {
      return errord::Errorf("stage network ACL generation %d: %w", next.Generation, Errno(errno));
    }
    if (auto err = stageDomainRecordsLocked(bare, next)) {
      std::vector<errord::Error> errs{
          errord::Errorf("stage derived domain grants for generation %d: %w", next.Generation, err)};
      if (auto u = stageDomainRecordsLocked(next, bare)) {
        errs.push_back(errord::Errorf("remove staged derived domain grants: %w", u));
      }
      if (auto u = removeV2PolicyMapLocked(next.IfIndex)) {
        errs.push_back(errord::Errorf("remove staged network ACL policy: %w", u));
      }
      return errord::Join(errs);
    }
    if (auto err = attachLocked(next)) return err;
  } else {
    // In a switch the filters are attached first, while the old record still applies. The domain
    // records follow under the new generation, and the policy record comes last because writing it
    // is the actual switch.
    if (auto err = attachLocked(next)) return err;
    if (auto err = stageDomainRecordsLocked(bare, next)) {
      std::vector<errord::Error> errs{
          errord::Errorf("stage derived domain grants for generation %d: %w", next.Generation, err)};
      if (auto u = stageDomainRecordsLocked(next, bare)) {
        errs.push_back(errord::Errorf("remove staged derived domain grants: %w", u));
      }
      return errord::Join(errs);
    }
    if (bpf_map_update_elem(fd, &key, &*value, BPF_ANY) != 0) {
      std::vector<errord::Error> errs{
          errord::Errorf("activate network ACL generation %d: %w", next.Generation, Errno(errno))};
      // Staging in reverse, from next to bare, removes the domain records just written; the
      // previous policy record is still in place.
      if (auto u = stageDomainRecordsLocked(next, bare)) {
        errs.push_back(errord::Errorf("remove inactive derived domain grants: %w", u));
      }
      return errord::Join(errs);
    }
  }
  // Retiring comes only after the switch. Going from generation 4 to 5 deletes what is keyed with
  // 4; when the generation is unchanged this is skipped, since it would delete the state now in
  // use. A failure is only logged, as the new policy is already active.
  if (retireGeneration != 0 && retireGeneration != next.Generation) {
    if (auto err = deleteRulesLocked(retireIndex, retireGeneration)) {
      logging::Warnf("delete old network ACL generation %d for %s: %v", retireGeneration, next.IP,
                     err);
    }
    if (auto err = deleteDynamicStateLocked(retireIndex, retireGeneration)) {
      logging::Warnf("delete old network ACL state generation %d for %s: %v", retireGeneration,
                     next.IP, err);
    }
  }
  return {};
}

}  // namespace corvalod::networkacl
