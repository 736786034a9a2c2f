#include "pkg/networkmanager/networkacl/acl_manager.h"

#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/logging/logging.h"
#include "internal/util/crash_point.h"
#include "internal/util/path.h"
#include "pkg/networkmanager/networkacl/dns_proxy.h"
#include "pkg/networkmanager/networkacl/bpf_backend.h"
#include "pkg/networkmanager/networkacl/iptables_backend.h"
#include "pkg/networkmanager/networkacl/ipv4.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/netlink/netlink.h"

namespace corvalod::networkacl {

namespace {

// The pinned maps of the eBPF backend, removed when no entry needs them any more.
constexpr const char* kPinnedMaps[] = {"POLICY_MAP",    "RULE_MAP",       "POLICY_V2_MAP",
                                       "DOMAIN_V2_MAP", "CONNECTION_MAP", "CONN_V2_MAP",
                                       "FRAGMENT_MAP",  "CONFIG_MAP"};

errord::Result<int64_t> LinkIndexByName(const std::string& name) {
  auto handle = netlink::Handle::Open();
  if (!handle) return errord::Unexpected(handle.error());
  auto link = (*handle)->LinkByName(name);
  if (!link) return errord::Unexpected(link.error());
  return static_cast<int64_t>(link->index);
}

// What every call that would reach the backend answers after Close.
errord::Error closedError() {
  return errord::Errorf("network ACL manager is closed: %w", errord::Error(errord::ErrUnavailable));
}

errord::Error RemoveIfPresent(const std::string& path, bool directory) {
  int rc = directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
  if (rc == 0 || errno == ENOENT) return {};
  int e = errno;
  return errord::Errorf("remove %s: %w", path, errord::Error::FromErrno(e));
}

}  // namespace

errord::Result<std::shared_ptr<ManagerImp>> New(const Config& config, Options options) {
  auto bridge = parseACLIPv4(config.BridgeIP);
  if (!bridge) return errord::Unexpected(errord::Error::New("network ACL bridge IP must be IPv4"));
  if (!options.linkIndex) options.linkIndex = LinkIndexByName;
  if (!options.newBackend) {
    // The eBPF backend pins where the manager removes the pins once no entry needs them.
    options.newBackend = [disableAttach = config.DisableAttach, pinDir = options.pinDir](
                             const std::string& name, const std::array<uint8_t, 4>& bridge)
        -> errord::Result<std::unique_ptr<Backend>> {
      if (name == "bpfnat") {
        auto b = newBPFBackend(bridge, disableAttach, pinDir);
        if (!b) return errord::Unexpected(b.error());
        return std::unique_ptr<Backend>(std::move(*b));
      }
      if (name == "iptables") {
        auto b = newIPTablesBackend(bridge);
        if (!b) return errord::Unexpected(b.error());
        return std::unique_ptr<Backend>(std::move(*b));
      }
      return errord::Unexpected(errord::Errorf("unsupported network ACL backend %q", name));
    };
  }
  if (!options.newDNSProxy) {
    options.newDNSProxy = [](const DNSProxyArgs& a) -> errord::Result<std::unique_ptr<DNSProxy>> {
      dnsProxyOptions opts;
      opts.observeDeferred = a.observeDeferred;
      auto p = newDNSProxy(a.bridgeIP, a.resolverPath, a.globalLimit, a.perSandboxLimit,
                           a.authorize, a.observe, opts);
      if (!p) return errord::Unexpected(p.error());
      return std::unique_ptr<DNSProxy>(std::move(*p));
    };
  }
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };

  std::shared_ptr<ManagerImp> m(new ManagerImp());
  m->store_ = config.Store;
  m->bridgeIP_ = *bridge;
  m->disableAttach_ = config.DisableAttach;
  m->options_ = std::move(options);
  if (auto err = m->loadState()) return errord::Unexpected(err);
  if (!config.GrantJournalPath.empty()) {
    // The grant changes committed since the state was last written whole.
    std::vector<grantJournalRecord> records;
    auto journal = grantJournal::Open(config.GrantJournalPath, &records);
    if (!journal) return errord::Unexpected(errord::Errorf("open grant journal: %w", journal.error()));
    replayJournal(m->entries_, records);
    m->journal_ = std::move(*journal);
  }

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
    ManagerImp* self = m.get();
    args.authorize = [self](const std::string& source, const std::vector<std::string>& names) {
      return self->authorizeDNS(source, names);
    };
    args.observe = [self](const std::string& source, const std::vector<std::string>& queryNames,
                          const std::vector<std::string>& grantNames,
                          std::span<const uint8_t> response) {
      return self->observeDNS(source, queryNames, grantNames, response);
    };
    args.observeDeferred = [self](const std::string& source,
                                  const std::vector<std::string>& queryNames,
                                  const std::vector<std::string>& grantNames,
                                  std::span<const uint8_t> response) {
      return self->observeDNSDeferred(source, queryNames, grantNames, response);
    };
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
  logging::Infof("network ACL initialized, backend=%s bridge=%s", name, ipv4Text(m->bridgeIP_));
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
  if (store_) {
    auto doc = encodeState(entries_);
    if (!doc) return doc.error();
    if (auto err = store_->StoreRaw(kStateKey, *doc)) return err;
  }
  // The store has every change made so far: the journal's records, and those queued for it.
  std::lock_guard journal(journalMu_);
  wholeStateDue_ = false;
  if (journal_ && (journal_->size() > 0 || journal_->broken())) {
    if (auto err = journal_->Reset()) {
      // Its records are older than the state and replay over it only as far as they agree
      // with it; the next commit writes the whole state again and retries.
      logging::Warnf("network ACL grant journal: %v", err);
      wholeStateDue_ = true;
    }
  }
  std::lock_guard commit(commitMu_);
  ++journalEpoch_;
  queued_.clear();
  durableVersion_ = std::max(durableVersion_, stateVersion_);
  commitCv_.notify_all();
  entryVersion_.clear();
  return {};
}

errord::Error ManagerImp::rollbackApplyLocked(const persistedEntry& old,
                                              const persistedEntry& attempted) {
  if (!backend_) return closedError();
  return backend_->rollbackApplyLocked(old, attempted);
}

errord::Error ManagerImp::Register(const Binding& binding, const Policy& policy) {
  std::unique_lock lock(mu_);
  if (!backend_) return closedError();
  auto ip = parseACLIPv4(binding.IP);
  if (binding.SandboxID.empty() || !ip || binding.HostVeth.empty()) {
    return errord::Error::New(
        "network ACL binding requires sandbox ID, IPv4 address, and host endpoint");
  }
  const std::string ipText = ipv4Text(*ip);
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
  if (!backend_) return closedError();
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
  // Closed: the entry stays as stored, for the next start's restore to clean up.
  if (!backend_) return closedError();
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
  if (!backend_) return closedError();
  return backend_->cleanupLocked(sandboxID, entry);
}

errord::Error ManagerImp::Restore(const std::map<std::string, Binding>& active) {
  std::unique_lock lock(mu_);
  if (!backend_) return closedError();
  std::map<std::string, persistedEntry> starts;
  std::map<int64_t, std::string> staleIndexes;  // index the sandbox had before -> sandbox ID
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
    auto ip = parseACLIPv4(binding.IP);
    refreshed.IP = ip ? ipv4Text(*ip) : binding.IP;
    refreshed.HostVeth = binding.HostVeth;
    refreshed.IfIndex = *ifindex;
    refreshed.Orphaned = false;
    if (stored.IfIndex != 0 && stored.IfIndex != refreshed.IfIndex) {
      staleIndexes.emplace(stored.IfIndex, id);
    }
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

  // The interface was made again while the daemon was down: what the backend still keeps under
  // the index it had is reached by nothing any more (the re-apply works on the new index) and
  // would stay for good. An index that a live sandbox's interface has now is left to that
  // sandbox's re-apply, which replaces it. The old link is gone or someone else's: not detached.
  for (const auto& [index, id] : staleIndexes) {
    const bool owned = std::any_of(active.begin(), active.end(), [&](const auto& a) {
      return entries_.at(a.first).IfIndex == index;
    });
    if (owned) continue;
    if (auto err = backend_->forgetInterfaceIndexLocked(index)) {
      return errord::Errorf("restore network ACL for %s: clean stale ifindex %d: %w", id, index,
                            err);
    }
  }

  std::map<std::string, persistedEntry> gone;
  for (const auto& [id, e] : entries_) {
    if (!active.contains(id)) gone[id] = e;
  }
  if (auto err = reconcileOrphansLocked(gone)) {
    return errord::Errorf("reconcile restored network ACL state: %w", err);
  }

  // Every sandbox's switch in one batch where the backend has them: with many sandboxes the
  // switches one after another keep the daemon from serving for a long time. The batch changes
  // the enforcement only at its commit, all or nothing; when anything in it fails, the switches
  // are made one at a time below, from the same start, and report the sandbox that fails.
  if (backend_->beginBatchLocked()) {
    errord::Error batchErr;
    for (const auto& [id, start] : starts) {
      if (auto err = backend_->applyLocked(start, entries_.at(id))) {
        batchErr = errord::Errorf("restore network ACL for %s: %w", id, err);
        break;
      }
    }
    if (batchErr) {
      backend_->abortBatchLocked();
    } else {
      batchErr = backend_->commitBatchLocked();
    }
    if (!batchErr) {
      for (const auto& [id, start] : starts) sourceIndex_[entries_.at(id).IP] = id;
      if (auto err = persistLocked()) {
        return errord::Errorf("persist restored network ACL state: %w", err);
      }
      return {};
    }
    logging::Warnf("batched network ACL restore failed, restoring one sandbox at a time: %v",
                   batchErr);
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
    lock.unlock();
    if (auto err = expireDomainGrants()) {
      logging::Warnf("expire network ACL domain grants: %v", err);
    }
    lock.lock();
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
  // The journal's changes go into the stored state: the next start begins on it alone.
  if (journal_) {
    if (auto err = persistLocked()) errs.push_back(errord::Errorf("persist network ACL state: %w", err));
  }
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

// ---- DNS admission and domain grants ----

std::vector<persistedDomainGrant> deduplicateDomainGrants(std::vector<persistedDomainGrant> grants) {
  auto key = [](const persistedDomainGrant& g) { return std::tie(g.Question, g.IP, g.RuleIndex); };
  // Sorted by key and, within a key, latest expiry first: the first of each key is the one kept.
  std::sort(grants.begin(), grants.end(), [&](const auto& a, const auto& b) {
    if (key(a) != key(b)) return key(a) < key(b);
    return a.ExpiresAt > b.ExpiresAt;
  });
  grants.erase(std::unique(grants.begin(), grants.end(),
                           [&](const auto& a, const auto& b) { return key(a) == key(b); }),
               grants.end());
  return grants;
}

int64_t ManagerImp::nowUnixNano() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             options_.now().time_since_epoch())
      .count();
}

errord::Error ManagerImp::applyDomainGrantsLocked(const persistedEntry& previous,
                                                  const persistedEntry& next) {
  if (!backend_) return closedError();
  return backend_->applyDomainGrantsLocked(previous, next);
}

namespace {

bool HasDomainRule(const Policy& policy) {
  if (!policy.Traffic) return false;
  for (const TrafficRule& rule : policy.Traffic->Rules) {
    if (!rule.PeerDomain.empty()) return true;
  }
  return false;
}

bool AdmitsAll(const Policy& policy, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!policy.AllowDNS(name)) return false;
  }
  return true;
}

// What an answer fails with when its sandbox's policy changed (or the sandbox went) after its
// query was admitted.
errord::Error policyChangedError(const std::string& source) {
  return errord::Errorf("network policy changed while resolving DNS for %s", source);
}

}  // namespace

bool ManagerImp::authorizeDNS(const std::string& source,
                              const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  auto src = sourceIndex_.find(source);
  if (src == sourceIndex_.end()) return false;
  auto it = entries_.find(src->second);
  if (it == entries_.end() || it->second.Orphaned) return false;
  return AdmitsAll(it->second.Policy, names);
}

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// The expiry of a grant made at `now` for `ttl` seconds, on a whole second: the next whole second
// after `now` plus the TTL. The same answer seen again within that second (or from a resolver
// whose cached TTL counts down) gives the same expiry, and so changes nothing.
int64_t grantExpiry(int64_t now, uint32_t ttl) {
  const int64_t second = (now + kNanosPerSecond - 1) / kNanosPerSecond;
  return (second + static_cast<int64_t>(ttl)) * kNanosPerSecond;
}

using grantKey = std::tuple<std::string, std::string, uint16_t>;

grantKey keyOf(const persistedDomainGrant& g) { return {g.Question, g.IP, g.RuleIndex}; }

// The manager's order of grants, compared in place.
bool grantKeyLess(const persistedDomainGrant& a, const persistedDomainGrant& b) {
  return std::tie(a.Question, a.IP, a.RuleIndex) < std::tie(b.Question, b.IP, b.RuleIndex);
}

bool sameGrantKey(const persistedDomainGrant& a, const persistedDomainGrant& b) {
  return a.RuleIndex == b.RuleIndex && a.IP == b.IP && a.Question == b.Question;
}

// The grant of `g`'s key in `grants` (in the manager's order), or end.
std::vector<persistedDomainGrant>::iterator findGrant(std::vector<persistedDomainGrant>& grants,
                                                      const persistedDomainGrant& g) {
  auto it = std::lower_bound(grants.begin(), grants.end(), g, grantKeyLess);
  return it != grants.end() && sameGrantKey(*it, g) ? it : grants.end();
}

}  // namespace

bool domainGrantsInOrder(const std::vector<persistedDomainGrant>& grants) {
  return std::adjacent_find(grants.begin(), grants.end(), [](const auto& a, const auto& b) {
           return !grantKeyLess(a, b);
         }) == grants.end();
}

bool answerChangesGrants(const std::vector<persistedDomainGrant>& current,
                         const std::vector<persistedDomainGrant>& answered) {
  for (const persistedDomainGrant& g : answered) {
    auto it = std::lower_bound(current.begin(), current.end(), g, grantKeyLess);
    if (it == current.end() || !sameGrantKey(*it, g) || it->ExpiresAt < g.ExpiresAt) return true;
  }
  return false;
}

size_t mergeDomainGrantsInPlace(std::vector<persistedDomainGrant>& grants,
                                const std::vector<persistedDomainGrant>& answered, size_t limit,
                                std::vector<domainGrantChange>& changes) {
  // The keys the answer adds, each counted once, before anything changes.
  std::vector<const persistedDomainGrant*> added;
  for (const persistedDomainGrant& g : answered) {
    if (findGrant(grants, g) == grants.end()) added.push_back(&g);
  }
  std::sort(added.begin(), added.end(), [](auto* a, auto* b) { return grantKeyLess(*a, *b); });
  const size_t adds = static_cast<size_t>(
      std::unique(added.begin(), added.end(), [](auto* a, auto* b) { return sameGrantKey(*a, *b); }) -
      added.begin());
  const size_t wanted = grants.size() + adds;
  if (wanted > limit) return wanted;
  for (const persistedDomainGrant& g : answered) {
    auto it = std::lower_bound(grants.begin(), grants.end(), g, grantKeyLess);
    if (it != grants.end() && sameGrantKey(*it, g)) {
      if (g.ExpiresAt <= it->ExpiresAt) continue;
      changes.push_back({g, it->ExpiresAt});
      it->ExpiresAt = g.ExpiresAt;
    } else {
      changes.push_back({g, 0});
      grants.insert(it, g);
    }
  }
  return wanted;
}

void revertDomainGrantsInPlace(std::vector<persistedDomainGrant>& grants,
                               std::span<const domainGrantChange> changes) {
  for (auto c = changes.rbegin(); c != changes.rend(); ++c) {
    auto it = findGrant(grants, c->grant);
    if (it == grants.end() || it->ExpiresAt != c->grant.ExpiresAt) continue;
    if (c->previousExpiresAt == 0) {
      grants.erase(it);
    } else {
      it->ExpiresAt = c->previousExpiresAt;
    }
  }
}

std::vector<persistedDomainGrant> revertDomainGrants(const std::vector<persistedDomainGrant>& grants,
                                                     std::span<const domainGrantChange> changed) {
  std::map<grantKey, const domainGrantChange*> undo;
  for (const auto& c : changed) undo[keyOf(c.grant)] = &c;
  std::vector<persistedDomainGrant> out;
  out.reserve(grants.size());
  for (persistedDomainGrant g : grants) {
    auto it = undo.find(keyOf(g));
    // Only what still stands as this answer left it goes back: a later answer's extension stays.
    if (it != undo.end() && g.ExpiresAt == it->second->grant.ExpiresAt) {
      if (it->second->previousExpiresAt == 0) continue;
      g.ExpiresAt = it->second->previousExpiresAt;
    }
    out.push_back(std::move(g));
  }
  return out;
}

int64_t latestGrantExpiry(const std::vector<persistedDomainGrant>& grants, std::string_view ip,
                          uint16_t rule) {
  int64_t latest = 0;
  for (auto run = grants.begin(); run != grants.end();) {
    // The part of the list with this grant's question, then the address and rule within it.
    const std::string& question = run->Question;
    auto end = std::partition_point(run, grants.end(),
                                    [&](const persistedDomainGrant& g) { return g.Question == question; });
    auto it = std::partition_point(run, end, [&](const persistedDomainGrant& g) {
      const int c = std::string_view(g.IP).compare(ip);
      return c < 0 || (c == 0 && g.RuleIndex < rule);
    });
    if (it != end && it->RuleIndex == rule && it->IP == ip) latest = std::max(latest, it->ExpiresAt);
    run = end;
  }
  return latest;
}

std::vector<domainGrantExpiry> domainGrantExpiries(const persistedEntry& entry,
                                                   std::span<const domainGrantChange> changes) {
  std::vector<uint16_t> domainRules;
  if (entry.Policy.Traffic) {
    const auto& rules = entry.Policy.Traffic->Rules;
    for (size_t i = 0; i < rules.size(); ++i) {
      if (!rules[i].PeerDomain.empty()) domainRules.push_back(static_cast<uint16_t>(i));
    }
  }
  std::vector<std::pair<std::array<uint8_t, 4>, const std::string*>> peers;
  peers.reserve(changes.size());
  for (const domainGrantChange& c : changes) {
    if (auto ip = parseDottedACLIPv4(c.grant.IP)) peers.emplace_back(*ip, &c.grant.IP);
  }
  std::sort(peers.begin(), peers.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  peers.erase(std::unique(peers.begin(), peers.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              peers.end());
  std::vector<domainGrantExpiry> out;
  for (const auto& [peer, text] : peers) {
    for (uint16_t rule : domainRules) {
      const int64_t latest = latestGrantExpiry(entry.DomainGrants, *text, rule);
      if (latest > 0) out.push_back({peer, rule, latest});
    }
  }
  return out;
}

uint64_t ManagerImp::grantChangeLocked(const std::string& id, uint64_t generation,
                                       std::vector<persistedDomainGrant> grants) {
  std::lock_guard lock(commitMu_);
  const uint64_t version = ++stateVersion_;
  if (!grants.empty()) queued_.push_back({id, generation, std::move(grants)});
  entryVersion_[id] = version;
  return version;
}

namespace {

// What turns `before` into `after`: each grant of `after` that `before` lacks or has with
// another expiry, and each of `before` that `after` lacks, with ExpiresAt 0.
std::vector<persistedDomainGrant> grantChanges(const std::vector<persistedDomainGrant>& before,
                                               const std::vector<persistedDomainGrant>& after) {
  std::map<grantKey, int64_t> was;
  for (const auto& g : before) was[keyOf(g)] = g.ExpiresAt;
  std::vector<persistedDomainGrant> out;
  for (const auto& g : after) {
    auto it = was.find(keyOf(g));
    if (it == was.end() || it->second != g.ExpiresAt) out.push_back(g);
    if (it != was.end()) was.erase(it);
  }
  for (const auto& [k, expires] : was) {
    out.push_back({std::get<0>(k), std::get<1>(k), 0, std::get<2>(k)});
  }
  return out;
}

}  // namespace

errord::Error ManagerImp::commitGrantChanges(std::vector<grantJournalRecord> changes,
                                             uint64_t epoch) {
  {
    std::lock_guard journal(journalMu_);
    {
      std::lock_guard commit(commitMu_);
      // A write of the whole state since the changes were taken has them.
      if (journalEpoch_ != epoch) return {};
    }
    if (journal_ && !wholeStateDue_ && !journal_->broken() &&
        journal_->size() < options_.grantJournalBound) {
      std::string frames;
      errord::Error err;
      for (const grantJournalRecord& r : changes) {
        auto frame = encodeJournalRecord(r);
        if (!frame) {
          err = frame.error();
          break;
        }
        frames += *frame;
      }
      if (!err) err = journal_->Append(frames);
      if (!err) return {};
      logging::Warnf("network ACL grant journal: %v; writing the whole state instead", err);
    }
    // The journal may have lost changes that later ones build on: until the whole state is
    // written, no commit appends.
    if (journal_) wholeStateDue_ = true;
  }
  return commitWholeState();
}

errord::Error ManagerImp::commitWholeState() {
  // Encoded once for every change up to now, and queued under the manager's lock, so that it
  // goes to the store in order with the writes of the other changes; the sync runs without it.
  std::shared_ptr<store::PendingWrite> written;
  {
    std::shared_lock state(mu_);
    if (!store_) {
      written = std::make_shared<store::CompletedWrite>(errord::Error());
    } else if (auto doc = encodeState(entries_); !doc) {
      written = std::make_shared<store::CompletedWrite>(doc.error());
    } else {
      written = store_->StoreRawDeferred(kStateKey, *doc);
    }
  }
  if (auto err = written->Wait()) return err;
  // Only this commit appends, so the journal holds nothing the state lacks.
  std::lock_guard journal(journalMu_);
  if (!journal_) return {};
  if (auto err = journal_->Reset()) {
    logging::Warnf("network ACL grant journal: %v", err);
    return {};
  }
  wholeStateDue_ = false;
  return {};
}

bool ManagerImp::isDurable(uint64_t version) {
  std::lock_guard lock(commitMu_);
  return durableVersion_ >= version;
}

errord::Error ManagerImp::waitDurable(uint64_t version) {
  std::unique_lock lock(commitMu_);
  while (true) {
    if (durableVersion_ >= version) return {};
    if (failedFrom_ <= version && version <= failedThrough_) return failedErr_;
    if (committing_) {
      commitCv_.wait(lock);
      continue;
    }
    // No commit under way: this waiter makes the one for every change up to now.
    committing_ = true;
    std::vector<grantJournalRecord> changes;
    changes.swap(queued_);
    const uint64_t snapshot = stateVersion_;
    const uint64_t epoch = journalEpoch_;
    lock.unlock();
    errord::Error err = commitGrantChanges(std::move(changes), epoch);
    lock.lock();
    committing_ = false;
    if (!err) {
      durableVersion_ = std::max(durableVersion_, snapshot);
    } else {
      failedFrom_ = durableVersion_ + 1;
      failedThrough_ = snapshot;
      failedErr_ = err;
    }
    commitCv_.notify_all();
  }
}

errord::Result<std::vector<uint8_t>> ManagerImp::observeDNS(
    const std::string& source, const std::vector<std::string>& queryNames,
    const std::vector<std::string>& grantNames, std::span<const uint8_t> response) {
  auto observed = observeDNSDeferred(source, queryNames, grantNames, response);
  if (!observed) return errord::Unexpected(observed.error());
  if (observed->durable) {
    if (auto err = observed->durable()) return errord::Unexpected(err);
  }
  return std::move(observed->payload);
}

errord::Result<observedDNSAnswer> ManagerImp::observeDNSDeferred(
    const std::string& source, const std::vector<std::string>& queryNames,
    const std::vector<std::string>& grantNames, std::span<const uint8_t> response) {
  bool active = false;
  bool admitted = false;
  bool domainRule = false;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    auto src = sourceIndex_.find(source);
    if (src != sourceIndex_.end()) {
      auto it = entries_.find(src->second);
      if (it != entries_.end() && !it->second.Orphaned) {
        active = true;
        generation = it->second.Generation;
        domainRule = HasDomainRule(it->second.Policy);
        admitted = AdmitsAll(it->second.Policy, queryNames);
      }
    }
  }
  if (!active) {
    return errord::Unexpected(errord::Errorf("DNS response source %s is not an active sandbox", source));
  }
  if (!admitted) return errord::Unexpected(policyChangedError(source));
  if (!domainRule) return observedDNSAnswer{std::vector<uint8_t>(response.begin(), response.end()), {}};

  // The answer is resolved without the lock; the entry is looked up again afterwards.
  auto resolved = resolveDNSResponse(response, grantNames);
  if (!resolved) return errord::Unexpected(resolved.error());
  const int64_t now = nowUnixNano();
  if (options_.afterResolveForTest) options_.afterResolveForTest();

  auto queued = std::make_shared<queuedAnswer>();
  uint64_t version = 0;  // for an answer that changes nothing: the state that has its grants
  std::string id;
  bool changes = false;
  {
    // Under the read lock, side by side with the sandbox's other answers: most answers change
    // nothing and are done here.
    std::shared_lock lock(mu_);
    auto src = sourceIndex_.find(source);
    if (src == sourceIndex_.end()) return errord::Unexpected(policyChangedError(source));
    id = src->second;
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.Orphaned || it->second.Generation != generation ||
        !AdmitsAll(it->second.Policy, queryNames)) {
      return errord::Unexpected(policyChangedError(source));
    }
    const persistedEntry& current = it->second;

    // An answer only adds grants or moves them later: an address that an earlier answer granted
    // keeps its grant until that answer's TTL ran out, whatever this one says. Expired grants go
    // with the sweep.
    static const std::vector<TrafficRule> kNoRules;
    const auto& rules = current.Policy.Traffic ? current.Policy.Traffic->Rules : kNoRules;
    for (const auto& [name, addrs] : resolved->addresses) {
      for (size_t i = 0; i < rules.size(); ++i) {
        const TrafficRule& rule = rules[i];
        if (rule.PeerDomain.empty() || !domainMatches(name, rule.PeerDomain, rule.PeerWildcard)) {
          continue;
        }
        for (const resolvedAddress& a : addrs) {
          queued->answered.push_back(
              {name, ipv4Text(a.IP), grantExpiry(now, a.TTL), static_cast<uint16_t>(i)});
        }
      }
    }
    changes = answerChangesGrants(current.DomainGrants, queued->answered);
    if (!changes) {
      // Nothing to change in the kernel or the store. The grants this answer names may still be
      // on their way to the disk for another answer of this sandbox: this one waits for that
      // commit too, and for no later one.
      auto v = entryVersion_.find(id);
      version = v != entryVersion_.end() ? v->second : 0;
    }
  }
  if (!changes) {
    observedDNSAnswer out{std::move(resolved->payload), {}};
    if (isDurable(version)) return out;
    out.durable = [this, version, id]() -> errord::Error {
      if (auto err = waitDurable(version)) {
        return errord::Errorf("persist DNS grants for %s: %w", id, err);
      }
      return {};
    };
    return out;
  }

  // The answer joins the others in flight: one pass under the write lock and one commit for all
  // of them. The first to find no pass under way runs one now; an answer that a running pass did
  // not take waits for the next in `durable`, which the proxy calls away from its event loops.
  queued->source = source;
  queued->id = std::move(id);
  queued->generation = generation;
  queued->queryNames = queryNames;
  {
    std::lock_guard lock(applyMu_);
    applyQueue_.push_back(queued);
  }
  applyQueuedAnswers(queued, /*wait=*/false);
  {
    // An answer that failed on its own (its sandbox's policy changed, too many grants) is told so
    // at once.
    std::lock_guard lock(applyMu_);
    if (queued->applied && queued->err) return errord::Unexpected(queued->err);
  }
  observedDNSAnswer out{std::move(resolved->payload), {}};
  out.durable = [this, queued]() { return awaitQueuedAnswer(queued); };
  return out;
}

void ManagerImp::applyQueuedAnswers(const std::shared_ptr<queuedAnswer>& answer, bool wait) {
  std::unique_lock lock(applyMu_);
  for (int passes = 0;;) {
    // Without `wait` (an event loop of the proxy), one more pass for the answers that came while
    // this one ran, which would otherwise wait for the proxy's committer, and no more.
    if (answer->applied && (wait || passes != 1 || applyQueue_.empty())) return;
    if (applying_) {
      if (!wait) return;  // the running pass, or the next, takes it
      applyCv_.wait(lock);
      continue;
    }
    applying_ = true;
    std::vector<std::shared_ptr<queuedAnswer>> batch;
    batch.swap(applyQueue_);
    lock.unlock();
    if (options_.beforeAnswerPassForTest) options_.beforeAnswerPassForTest();
    applyAnswerPass(batch);
    lock.lock();
    applying_ = false;
    ++passes;
    for (const auto& a : batch) a->applied = true;
    applyCv_.notify_all();
  }
}

void ManagerImp::applyAnswerPass(const std::vector<std::shared_ptr<queuedAnswer>>& batch) {
  if (batch.empty()) return;
  std::map<std::string, std::vector<queuedAnswer*>> byEntry;  // in the order queued
  for (const auto& a : batch) byEntry[a->id].push_back(a.get());
  std::unique_lock lock(mu_);
  for (const auto& [id, answers] : byEntry) applyEntryAnswersLocked(id, answers);
}

void ManagerImp::applyEntryAnswersLocked(const std::string& id,
                                         const std::vector<queuedAnswer*>& answers) {
  auto it = entries_.find(id);
  std::vector<queuedAnswer*> kept;
  std::vector<domainGrantChange> changes;  // of every kept answer, in the order made
  for (queuedAnswer* a : answers) {
    if (!backend_) {
      a->err = closedError();
      continue;
    }
    // Looked at again as the read pass did: an answer whose sandbox changed fails alone.
    auto src = sourceIndex_.find(a->source);
    if (src == sourceIndex_.end() || src->second != id || it == entries_.end() ||
        it->second.Orphaned || it->second.Generation != a->generation ||
        !AdmitsAll(it->second.Policy, a->queryNames)) {
      a->err = policyChangedError(a->source);
      continue;
    }
    std::vector<persistedDomainGrant>& grants = it->second.DomainGrants;
    // A list in another order (not one this daemon wrote) is put in order once.
    if (kept.empty() && !domainGrantsInOrder(grants)) {
      grants = deduplicateDomainGrants(std::move(grants));
    }
    const size_t from = changes.size();
    const size_t wanted = mergeDomainGrantsInPlace(grants, a->answered, maxDerivedDomainGrants, changes);
    if (wanted > maxDerivedDomainGrants) {
      a->err = errord::Errorf("sandbox %s has %d derived domain grants; maximum is %d", id, wanted,
                              maxDerivedDomainGrants);
      continue;
    }
    a->changed.assign(changes.begin() + static_cast<ptrdiff_t>(from), changes.end());
    kept.push_back(a);
  }
  if (kept.empty()) return;
  persistedEntry& entry = it->second;
  if (changes.empty()) {
    // Earlier answers made these changes already: these wait for the commit of the last one.
    auto v = entryVersion_.find(id);
    for (queuedAnswer* a : kept) a->version = v != entryVersion_.end() ? v->second : 0;
    return;
  }

  // One backend call for every address the pass changed; a failure fails every answer of the
  // entry in this pass, and only those.
  auto expiries = domainGrantExpiries(entry, changes);
  if (auto err = backend_->setDomainGrantExpiriesLocked(entry, expiries)) {
    revertDomainGrantsInPlace(entry.DomainGrants, changes);
    for (domainGrantExpiry& e : expiries) {
      e.expiresAt = latestGrantExpiry(entry.DomainGrants, ipv4Text(e.peer), e.ruleIndex);
    }
    const errord::Error failed = errord::Join(err, backend_->setDomainGrantExpiriesLocked(entry, expiries));
    for (queuedAnswer* a : kept) {
      a->err = failed;
      a->changed.clear();
    }
    return;
  }

  // The journal record: each changed grant as it now stands.
  std::vector<const persistedDomainGrant*> keys;
  keys.reserve(changes.size());
  for (const domainGrantChange& c : changes) keys.push_back(&c.grant);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return grantKeyLess(*a, *b); });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](auto* a, auto* b) { return sameGrantKey(*a, *b); }),
             keys.end());
  std::vector<persistedDomainGrant> record;
  record.reserve(keys.size());
  for (const persistedDomainGrant* k : keys) {
    auto at = findGrant(entry.DomainGrants, *k);
    record.push_back(at != entry.DomainGrants.end()
                         ? *at
                         : persistedDomainGrant{k->Question, k->IP, 0, k->RuleIndex});
  }
  const uint64_t version = grantChangeLocked(id, entry.Generation, std::move(record));
  for (queuedAnswer* a : kept) a->version = version;
}

errord::Error ManagerImp::awaitQueuedAnswer(const std::shared_ptr<queuedAnswer>& answer) {
  applyQueuedAnswers(answer, /*wait=*/true);
  if (answer->err) return answer->err;
  if (answer->changed.empty()) {
    if (auto err = waitDurable(answer->version)) {
      return errord::Errorf("persist DNS grants for %s: %w", answer->id, err);
    }
    return {};
  }
  return awaitGrantCommit(answer->version, answer->id, answer->generation, answer->changed);
}

errord::Error ManagerImp::awaitGrantCommit(uint64_t version, const std::string& id,
                                           uint64_t generation,
                                           const std::vector<domainGrantChange>& changed) {
  util::CrashPoint("dns-grant-before-commit");
  errord::Error committed = waitDurable(version);
  if (!committed) {
    util::CrashPoint("dns-grant-after-commit");
    return {};
  }
  // The sandbox is not told of what did not reach the disk: what this answer changed is taken
  // back, as far as no later answer changed it again.
  std::unique_lock lock(mu_);
  errord::Error undoErr;
  auto it = entries_.find(id);
  if (it != entries_.end() && !it->second.Orphaned && it->second.Generation == generation) {
    persistedEntry reverted = it->second;
    reverted.DomainGrants = revertDomainGrants(it->second.DomainGrants, changed);
    if (reverted != it->second) {
      undoErr = applyDomainGrantsLocked(it->second, reverted);
      if (!undoErr) {
        auto undone = grantChanges(it->second.DomainGrants, reverted.DomainGrants);
        it->second = std::move(reverted);
        // Goes to the store with the next commit.
        (void)grantChangeLocked(id, generation, std::move(undone));
      }
    }
  }
  return errord::Join(errord::Errorf("persist DNS grants for %s: %w", id, committed), undoErr);
}

errord::Error ManagerImp::expireDomainGrants() {
  uint64_t version = 0;
  std::vector<errord::Error> errs;
  {
    std::unique_lock lock(mu_);
    const int64_t now = nowUnixNano();
    for (auto& [id, entry] : entries_) {
      if (entry.Orphaned || entry.DomainGrants.empty()) continue;
      const bool expired = std::any_of(entry.DomainGrants.begin(), entry.DomainGrants.end(),
                                       [now](const auto& g) { return g.ExpiresAt <= now; });
      if (!expired) continue;
      persistedEntry next = entry;
      next.DomainGrants.clear();
      for (const persistedDomainGrant& g : entry.DomainGrants) {
        if (g.ExpiresAt > now) next.DomainGrants.push_back(g);
      }
      const persistedEntry old = entry;
      if (auto err = applyDomainGrantsLocked(old, next)) {
        errs.push_back(errord::Join(errord::Errorf("apply expired grants for %s: %w", id, err),
                                    applyDomainGrantsLocked(next, old)));
        continue;
      }
      auto removed = grantChanges(old.DomainGrants, next.DomainGrants);
      entry = std::move(next);
      // One commit carries every entry of the pass.
      version = grantChangeLocked(id, entry.Generation, std::move(removed));
    }
  }
  // Expired grants need no sync before they go (one that reappears after a crash is dropped by
  // the first sweep after the start); the pass waits for its write only to report a failed one.
  if (version != 0) {
    if (auto err = waitDurable(version)) {
      errs.push_back(errord::Errorf("persist expired grants: %w", err));
    }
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
