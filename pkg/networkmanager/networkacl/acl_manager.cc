#include "pkg/networkmanager/networkacl/acl_manager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/path.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/netlink/netlink.h"

namespace corvalod::networkacl {

namespace {

// The pinned maps of the eBPF backend, removed when no entry needs them any more.
constexpr const char* kPinnedMaps[] = {"POLICY_MAP",    "RULE_MAP",       "POLICY_V2_MAP",
                                       "DOMAIN_V2_MAP", "CONNECTION_MAP", "CONN_V2_MAP",
                                       "FRAGMENT_MAP",  "CONFIG_MAP"};

// The 4-byte form of an IPv4 address, also written as an IPv4-mapped IPv6 address.
std::optional<std::array<uint8_t, 4>> ParseIPv4(const std::string& text) {
  std::array<uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  uint8_t v6[16];
  if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if (v6[i] != 0) return std::nullopt;
  }
  if (v6[10] != 0xff || v6[11] != 0xff) return std::nullopt;
  std::copy(v6 + 12, v6 + 16, v4.begin());
  return v4;
}

std::string IPv4Text(const std::array<uint8_t, 4>& ip) {
  return errord::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
}

errord::Result<int64_t> LinkIndexByName(const std::string& name) {
  auto handle = netlink::Handle::Open();
  if (!handle) return errord::Unexpected(handle.error());
  auto link = (*handle)->LinkByName(name);
  if (!link) return errord::Unexpected(link.error());
  return static_cast<int64_t>(link->index);
}

errord::Error NotBuilt(const std::string& what) {
  return errord::Errorf("%s is not implemented yet: %w", what,
                        errord::Error(errord::ErrNotImplemented));
}

errord::Error RemoveIfPresent(const std::string& path, bool directory) {
  int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc == 0 || errno == ENOENT) return {};
  int e = errno;
  return errord::Errorf("remove %s: %w", path, errord::Error::FromErrno(e));
}

}  // namespace

errord::Result<std::shared_ptr<ManagerImp>> New(const Config& config, Options options) {
  auto bridge = ParseIPv4(config.BridgeIP);
  if (!bridge) return errord::Unexpected(errord::Error::New("network ACL bridge IP must be IPv4"));
  if (!options.linkIndex) options.linkIndex = LinkIndexByName;
  if (!options.newBackend) {
    options.newBackend = [](const std::string& name, const std::array<uint8_t, 4>&)
        -> errord::Result<std::unique_ptr<Backend>> {
      return errord::Unexpected(NotBuilt(errord::Sprintf("network ACL backend %q", name)));
    };
  }
  if (!options.newDNSProxy) {
    options.newDNSProxy = [](const DNSProxyArgs&) -> errord::Result<std::unique_ptr<DNSProxy>> {
      return errord::Unexpected(NotBuilt("network ACL DNS proxy"));
    };
  }

  std::shared_ptr<ManagerImp> m(new ManagerImp());
  m->store_ = config.Store;
  m->bridgeIP_ = *bridge;
  m->disableAttach_ = config.DisableAttach;
  m->options_ = std::move(options);
  if (auto err = m->loadState()) return errord::Unexpected(err);

  const std::string name = config.Backend.empty() ? "bpfnat" : config.Backend;
  if (name != "bpfnat" && name != "iptables") {
    return errord::Unexpected(errord::Errorf("unsupported network ACL backend %q", name));
  }
  auto backend = m->options_.newBackend(name, m->bridgeIP_);
  if (!backend) return errord::Unexpected(backend.error());
  m->backend_ = std::move(*backend);
  m->backendName_ = name;

  if (!config.DisableProxy) {
    DNSProxyArgs args;
    args.bridgeIP = m->bridgeIP_;
    args.resolverPath = config.ResolverPath;
    args.globalLimit = config.DNSProxyConcurrencyLimit != 0 ? config.DNSProxyConcurrencyLimit
                                                            : DefaultDNSProxyConcurrencyLimit;
    args.perSandboxLimit = config.DNSProxyPerSandboxConcurrencyLimit != 0
                               ? config.DNSProxyPerSandboxConcurrencyLimit
                               : DefaultDNSProxyPerSandboxConcurrencyLimit;
    auto proxy = m->options_.newDNSProxy(args);
    if (!proxy) {
      // The entries loaded above still need their enforcement at the next start.
      (void)m->backend_->close(!m->entries_.empty());
      m->backend_.reset();
      return errord::Unexpected(proxy.error());
    }
    m->dns_ = std::move(*proxy);
    logging::Infof("network ACL DNS proxy concurrency limited to %d globally and %d per sandbox",
                   args.globalLimit, args.perSandboxLimit);
  }

  ManagerImp* raw = m.get();
  m->sweeper_ = std::jthread([raw](std::stop_token stop) { raw->sweepDomainGrants(stop); });
  logging::Infof("network ACL initialized, backend=%s bridge=%s", name, IPv4Text(m->bridgeIP_));
  return m;
}

ManagerImp::~ManagerImp() { stopSweeper(); }

errord::Error ManagerImp::loadState() {
  if (!store_) return {};
  auto raw = store_->LoadRaw(kStateKey);
  if (!raw) {
    if (errord::Is(raw.error(), errord::ErrNotFound)) return {};
    return errord::Errorf("load network ACL state: %w", raw.error());
  }
  auto entries = decodeState(*raw);
  if (!entries) return errord::Errorf("decode network ACL state: %w", entries.error());
  // Orphaned entries stay: their clean-up is retried. The source index waits for Restore.
  entries_ = std::move(*entries);
  return {};
}

errord::Error ManagerImp::persistLocked() {
  if (!store_) return {};
  auto doc = encodeState(entries_);
  if (!doc) return doc.error();
  return store_->StoreRaw(kStateKey, *doc);
}

errord::Error ManagerImp::rollbackApplyLocked(const persistedEntry& old,
                                              const persistedEntry& attempted) {
  return backend_->rollbackApplyLocked(old, attempted);
}

errord::Error ManagerImp::Register(const Binding& binding, const Policy& policy) {
  std::unique_lock lock(mu_);
  auto ip = ParseIPv4(binding.IP);
  if (binding.SandboxID.empty() || !ip || binding.HostVeth.empty()) {
    return errord::Error::New(
        "network ACL binding requires sandbox ID, IPv4 address, and host endpoint");
  }
  const std::string ipText = IPv4Text(*ip);
  auto ifindex = options_.linkIndex(binding.HostVeth);
  if (!ifindex) return errord::Errorf("find host endpoint %s: %w", binding.HostVeth, ifindex.error());

  std::map<std::string, persistedEntry> orphans;
  for (const auto& [id, e] : entries_) {
    const bool conflicts = id == binding.SandboxID || e.IfIndex == *ifindex || e.IP == ipText ||
                           e.HostVeth == binding.HostVeth;
    if (!conflicts) continue;
    if (!e.Orphaned) {
      return errord::Errorf("network ACL state for sandbox %s conflicts with active sandbox %s",
                            binding.SandboxID, id);
    }
    orphans[id] = e;
  }
  if (auto err = reconcileOrphansLocked(orphans)) {
    return errord::Errorf("reconcile orphaned network ACL: %w", err);
  }

  persistedEntry entry;
  entry.IP = ipText;
  entry.HostVeth = binding.HostVeth;
  entry.IfIndex = *ifindex;
  entry.Generation = policy.Empty() ? 0 : 1;
  entry.Policy = policy;
  entries_[binding.SandboxID] = entry;
  sourceIndex_[ipText] = binding.SandboxID;
  if (auto err = persistLocked()) {
    entries_.erase(binding.SandboxID);
    sourceIndex_.erase(ipText);
    return errord::Errorf("persist initial network ACL for %s: %w", binding.SandboxID, err);
  }
  if (auto err = backend_->applyLocked(persistedEntry{}, entry)) {
    // What the backend installed before it failed goes with the entry.
    return errord::Join(err, reconcileOrphansLocked({{binding.SandboxID, entry}}));
  }
  return {};
}

errord::Error ManagerImp::SetPolicy(const std::string& sandboxID, const Policy& policy) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(sandboxID);
  if (it == entries_.end() || it->second.Orphaned) return errord::Error(errord::ErrNotFound);
  const persistedEntry old = it->second;
  persistedEntry next = old;
  next.Policy = policy;
  next.DomainGrants.clear();
  next.Generation = nextGeneration(old.Generation);

  it->second = next;
  if (auto err = persistLocked()) {
    it->second = old;
    return errord::Errorf("persist network ACL update for %s: %w", sandboxID, err);
  }
  if (auto applyErr = backend_->applyLocked(old, next)) {
    it->second = old;
    errord::Error rollbackErr = rollbackApplyLocked(old, next);
    errord::Error persistErr = persistLocked();
    return errord::Join(
        applyErr,
        rollbackErr ? errord::Errorf("roll back network ACL update: %w", rollbackErr)
                    : errord::Error(),
        persistErr ? errord::Errorf("persist rolled-back network ACL update: %w", persistErr)
                   : errord::Error());
  }
  return {};
}

errord::Error ManagerImp::Remove(const std::string& sandboxID) {
  std::unique_lock lock(mu_);
  auto it = entries_.find(sandboxID);
  if (it == entries_.end()) return {};
  return reconcileOrphansLocked({{sandboxID, it->second}});
}

errord::Error ManagerImp::reconcileOrphansLocked(
    const std::map<std::string, persistedEntry>& candidates) {
  if (candidates.empty()) return {};

  // Intent: every candidate is marked orphaned and that mark is stored before the backend is
  // touched, so that a crash in the middle of a clean-up leaves an entry that the next start
  // cleans again instead of one that looks live.
  const auto savedIndex = sourceIndex_;
  std::map<std::string, std::optional<persistedEntry>> before;
  bool changed = false;
  for (const auto& [id, candidate] : candidates) {
    auto it = entries_.find(id);
    before[id] = it != entries_.end() ? std::optional(it->second) : std::nullopt;
    persistedEntry e = it != entries_.end() ? it->second : candidate;
    if (!e.Orphaned || it == entries_.end()) changed = true;
    e.Orphaned = true;
    auto src = sourceIndex_.find(e.IP);
    if (src != sourceIndex_.end() && src->second == id) sourceIndex_.erase(src);
    entries_[id] = std::move(e);
  }
  if (changed) {
    if (auto err = persistLocked()) {
      for (const auto& [id, old] : before) {
        if (old) {
          entries_[id] = *old;
        } else {
          entries_.erase(id);
        }
      }
      sourceIndex_ = savedIndex;
      return errord::Errorf("persist network ACL cleanup intent: %w", err);
    }
  }

  std::vector<errord::Error> errs;
  std::map<std::string, persistedEntry> cleaned;
  for (const auto& [id, candidate] : candidates) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    if (auto err = cleanupEntryLocked(id, it->second)) {
      errs.push_back(errord::Errorf("clean network ACL for %s: %w", id, err));
      continue;
    }
    cleaned[id] = it->second;
    entries_.erase(it);
  }
  if (auto err = persistLocked()) {
    for (auto& [id, e] : cleaned) entries_[id] = std::move(e);
    errs.push_back(errord::Errorf("persist removal of cleaned network ACL state: %w", err));
  }
  return errord::Join(errs);
}

errord::Error ManagerImp::cleanupEntryLocked(const std::string& sandboxID,
                                             const persistedEntry& entry) {
  for (const auto& [id, other] : entries_) {
    if (id == sandboxID || other.Orphaned || other.IfIndex != entry.IfIndex) continue;
    // The interface now carries another sandbox's traffic: cleaning by index would strip its
    // enforcement.
    return errord::Errorf("refusing cleanup of ifindex %d owned by active sandbox %s",
                          entry.IfIndex, id);
  }
  return backend_->cleanupLocked(sandboxID, entry);
}

errord::Error ManagerImp::Restore(const std::map<std::string, Binding>& active) {
  std::unique_lock lock(mu_);
  std::map<std::string, persistedEntry> starts;
  for (const auto& [id, binding] : active) {
    auto it = entries_.find(id);
    if (it == entries_.end()) {
      return errord::Errorf(
          "active sandbox %s has no managed network ACL state; drain the node before enabling ACL",
          id);
    }
    auto ifindex = options_.linkIndex(binding.HostVeth);
    if (!ifindex) {
      return errord::Errorf("restore network ACL for %s: find host endpoint %s: %w", id,
                            binding.HostVeth, ifindex.error());
    }
    const persistedEntry stored = it->second;
    persistedEntry refreshed = stored;
    auto ip = ParseIPv4(binding.IP);
    refreshed.IP = ip ? IPv4Text(*ip) : binding.IP;
    refreshed.HostVeth = binding.HostVeth;
    refreshed.IfIndex = *ifindex;
    refreshed.Orphaned = false;
    if (refreshed.Policy.Empty()) {
      starts[id] = refreshed;
    } else {
      refreshed.Generation = nextGeneration(stored.Generation);
      if (backend_->restoreFromStoredEntry()) {
        starts[id] = stored;
      } else {
        persistedEntry start = refreshed;
        start.Generation = stored.Generation;
        starts[id] = start;
      }
    }
    it->second = refreshed;
  }

  std::map<std::string, persistedEntry> gone;
  for (const auto& [id, e] : entries_) {
    if (!active.contains(id)) gone[id] = e;
  }
  if (auto err = reconcileOrphansLocked(gone)) {
    return errord::Errorf("reconcile restored network ACL state: %w", err);
  }

  for (const auto& [id, start] : starts) {
    const persistedEntry& refreshed = entries_.at(id);
    if (auto err = backend_->applyLocked(start, refreshed)) {
      return errord::Join(errord::Errorf("restore network ACL for %s: %w", id, err),
                          persistLocked());
    }
    sourceIndex_[refreshed.IP] = id;
  }
  if (auto err = persistLocked()) return errord::Errorf("persist restored network ACL state: %w", err);
  return {};
}

void ManagerImp::sweepDomainGrants(std::stop_token stop) {
  std::unique_lock lock(sweepMu_);
  while (!stop.stop_requested()) {
    if (sweepCv_.wait_for(lock, stop, options_.sweepInterval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    // Domain grants are recorded by the DNS admission path; until it records any there is
    // nothing to expire.
  }
}

void ManagerImp::stopSweeper() {
  std::call_once(grantStopOnce_, [this] {
    if (sweeper_.joinable()) {
      sweeper_.request_stop();
      sweeper_.join();
    }
  });
}

errord::Error ManagerImp::Close() {
  stopSweeper();
  std::vector<errord::Error> errs;
  if (dns_) {
    errs.push_back(dns_->close());
    dns_.reset();
  }

  std::unique_lock lock(mu_);
  const bool entriesLeft = !entries_.empty();
  if (backend_) {
    errs.push_back(backend_->close(entriesLeft));
    backend_.reset();
  }
  if (!entriesLeft) {
    // What is left of the eBPF backend's pins, once no entry needs them.
    for (const char* name : kPinnedMaps) {
      errs.push_back(RemoveIfPresent(util::Join(options_.pinDir, name), false));
    }
    errs.push_back(RemoveIfPresent(options_.pinDir, true));
  }
  return errord::Join(errs);
}

std::map<std::string, persistedEntry> ManagerImp::entriesForTest() const {
  std::shared_lock lock(mu_);
  return entries_;
}

std::map<std::string, std::string> ManagerImp::sourceIndexForTest() const {
  std::shared_lock lock(mu_);
  return sourceIndex_;
}

}  // namespace corvalod::networkacl
