/*
 * Leases network interfaces for sandboxes and installs, records and removes the port forwarding
 * rules that point at them. A port string is parsed into a mapping, written ahead to the store as
 * pending, set up in the NAT backend and only then held as installed. Deletion can run in two
 * steps: rules are withdrawn first, then forgotten, or put back at a later start if the sandbox is
 * still registered. The installed, pending and withdrawn maps share dnatMu_, which is not held
 * during backend calls, store writes or registry callbacks. Saving takes persistMu_ before
 * dnatMu_, so nothing may save while holding dnatMu_.
 */
#include "service/netglue/network_glue.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/logging/logging.h"
#include "pkg/errord/format.h"
#include "service/runtimecatalog/runtime_catalog.h"

namespace corvalod::server {
namespace {

using networkmanager::LocalDNATManager;
using networkmanager::NatBackend;

constexpr int kPortForwardStateVersion = 1;
// Reaches the client wrapped, for example as "invalid dstPort: 0, err: port 0 cannot be
// forwarded".
constexpr std::string_view kPortZero = "port 0 cannot be forwarded";

// strconv.ParseUint(text, 10, 16) with Go's error texts, which clients see inside our messages.
errord::Result<uint16_t> parsePort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return errord::Unexpected(errord::Errorf("strconv.ParseUint: parsing %s: %s",
                                             errord::Quote(text), why));
  };
  // Without this check the loop below would not run and empty text would read as port 0.
  if (text.empty()) return fail("invalid syntax");
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    n = n * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so n never exceeds 655359 and cannot overflow. It also decides
    // which error wins: "99999x" is out of range at its fifth digit, before the x is seen, while
    // "80x" is invalid syntax.
    if (n > 0xFFFF) return fail("value out of range");
  }
  return static_cast<uint16_t>(n);
}

// Keeps empty fields, so the caller can count colons by counting fields: "tcp:8080:80" gives
// three, "tcp:" gives "tcp" and "", and empty text gives one empty field.
std::vector<std::string> splitColons(const std::string& text) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(':', start);
    if (pos == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The member names are the stored format and must stay in step with ruleFromJson(), which rejects
// a rule that lacks one of them. The ordered type writes them in the order set here.
nlohmann::ordered_json ruleToJson(const dnatRule& rule) {
  nlohmann::ordered_json j;
  j["Protocol"] = rule.Protocol;
  j["DstPort"] = rule.DstPort;
  j["TargetIP"] = rule.TargetIP;
  j["TargetPort"] = rule.TargetPort;
  j["SandboxID"] = rule.SandboxID;
  return j;
}

errord::Result<uint16_t> portFromJson(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // The parser marks only non-negative integers as unsigned, so -1, 80.0 and "80" are all refused.
  // The range is tested on the 64-bit value before narrowing, because a cast alone would turn
  // 65616 into port 80.
  if (it == j.end() || !it->is_number_unsigned() || it->get<uint64_t>() > 0xFFFF) {
    return errord::Unexpected(errord::Errorf("member %s is not a port number", key));
  }
  return static_cast<uint16_t>(it->get<uint64_t>());
}

errord::Result<std::string> stringFromJson(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return errord::Unexpected(errord::Errorf("member %s is not a string", key));
  }
  return it->get<std::string>();
}

// Strict about the five members it needs: the first one that is absent or of the wrong type fails
// the rule, and with it the whole record. Other members are ignored.
errord::Result<dnatRule> ruleFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return errord::Unexpected(errord::Error::New("rule is not an object"));
  dnatRule rule;
  auto protocol = stringFromJson(j, "Protocol");
  if (!protocol) return errord::Unexpected(protocol.error());
  auto dst = portFromJson(j, "DstPort");
  if (!dst) return errord::Unexpected(dst.error());
  auto ip = stringFromJson(j, "TargetIP");
  if (!ip) return errord::Unexpected(ip.error());
  auto target = portFromJson(j, "TargetPort");
  if (!target) return errord::Unexpected(target.error());
  auto id = stringFromJson(j, "SandboxID");
  if (!id) return errord::Unexpected(id.error());
  rule.Protocol = *protocol;
  rule.DstPort = *dst;
  rule.TargetIP = *ip;
  rule.TargetPort = *target;
  rule.SandboxID = *id;
  return rule;
}

using ruleLists = std::map<std::string, std::vector<dnatRule>>;

// The record as written by persist():
// {"Version":1,"Sandboxes":{"<id>":[<rule>...]},"Withdrawn":{"<id>":[<rule>...]}}.
// A record without "Withdrawn" (an older daemon's) has none.
errord::Result<ruleLists> decodeRuleLists(const nlohmann::json& doc, const char* member) {
  auto fail = [](errord::Error err) -> errord::Result<ruleLists> {
    return errord::Unexpected(std::move(err));
  };
  ruleLists loaded;
  auto sandboxes = doc.find(member);
  // An absent or null member means no rules, not damage.
  if (sandboxes == doc.end() || sandboxes->is_null()) return loaded;
  if (!sandboxes->is_object()) {
    return fail(errord::Errorf("decode %s: %s is not an object", kPortForwardStateKey, member));
  }
  for (const auto& [id, rules] : sandboxes->items()) {
    if (!rules.is_array()) {
      return fail(errord::Errorf("decode %s: rules of %s are not a list", kPortForwardStateKey, id));
    }
    // The entry is created before its rules are read, and the reference stays valid while the list
    // is filled because map nodes do not move.
    std::vector<dnatRule>& list = loaded[id];
    for (const auto& rule_json : rules) {
      auto rule = ruleFromJson(rule_json);
      if (!rule) {
        return fail(
            errord::Errorf("decode %s: rule of %s: %w", kPortForwardStateKey, id, rule.error()));
      }
      list.push_back(std::move(*rule));
    }
    // Drops the entry made above for an empty list, so a loaded map has no sandbox without rules.
    // The list reference is dead after this line.
    if (list.empty()) loaded.erase(id);
  }
  return loaded;
}

struct portForwardState {
  ruleLists installed;
  ruleLists withdrawn;
};

errord::Result<portForwardState> decodePortForwardState(const std::string& raw) {
  // With exceptions off, malformed text comes back as a discarded value, which the next check
  // turns into an ordinary error. Valid JSON that is not an object, such as [], fails there too.
  nlohmann::json doc = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return errord::Unexpected(errord::Errorf("decode %s: not a JSON object", kPortForwardStateKey));
  }
  auto installed = decodeRuleLists(doc, "Sandboxes");
  if (!installed) return errord::Unexpected(installed.error());
  auto withdrawn = decodeRuleLists(doc, "Withdrawn");
  if (!withdrawn) return errord::Unexpected(withdrawn.error());
  return portForwardState{std::move(*installed), std::move(*withdrawn)};
}

// Merges the sources by sandbox, in the order given. With installed {a:[r1]} and pending {a:[r2],
// b:[r3]} the result is {a:[r1,r2], b:[r3]}. Duplicates are kept. The maps are read in place, so
// the caller holds the lock that guards them.
nlohmann::ordered_json encodeRuleLists(std::initializer_list<const ruleLists*> sources) {
  // Started as an object so that empty sources are written as {} and not as null.
  nlohmann::ordered_json sandboxes = nlohmann::ordered_json::object();
  for (const auto* source : sources) {
    for (const auto& [id, rules] : *source) {
      auto& list = sandboxes[id];
      if (list.is_null()) list = nlohmann::ordered_json::array();
      for (const auto& rule : rules) list.push_back(ruleToJson(rule));
    }
  }
  return sandboxes;
}

}  // namespace

// An empty name selects iptables, but the default must be registered like any other name or it is
// refused as well.
errord::Result<std::string> resolveNATBackend(std::string_view name,
                                              const networkmanager::NatBackendRegistry& registry) {
  std::string resolved = name.empty() ? std::string(networkmanager::kNATBackendIptables)
                                      : std::string(name);
  if (!registry.Contains(resolved)) {
    return errord::Unexpected(errord::Errorf("unsupported NAT backend %q", resolved));
  }
  return resolved;
}

// Splits "tcp:8080:80" into protocol tcp, host port 8080 and sandbox port 80. The protocol text is
// passed on unchecked, even when empty; checkDnatProtocol() is where a backend can judge it.
errord::Result<portMapping> parsePortMapping(const std::string& port) {
  std::vector<std::string> fields = splitColons(port);
  if (fields.size() != 3) {
    return errord::Unexpected(errord::Errorf(
        "invalid port format: %s, expected format: protocol:dstPort:targetPort", port));
  }
  // Port 0 reads, but a rule for it matches nothing, or forwards to nowhere.
  auto nonZero = [](errord::Result<uint16_t> port) -> errord::Result<uint16_t> {
    // A parse error passes through untouched, so "abc" keeps its own message and only a number
    // that reads as 0 gets this one.
    if (port && *port == 0) return errord::Unexpected(errord::Error::New(std::string(kPortZero)));
    return port;
  };
  auto dst = nonZero(parsePort(fields[1]));
  if (!dst) {
    return errord::Unexpected(errord::Errorf("invalid dstPort: %s, err: %v", fields[1], dst.error()));
  }
  auto target = nonZero(parsePort(fields[2]));
  if (!target) {
    return errord::Unexpected(
        errord::Errorf("invalid targetPort: %s, err: %v", fields[2], target.error()));
  }
  return portMapping{fields[0], *dst, *target};
}

errord::Result<dnatRule> parseDnatRule(const std::string& sandboxID, const std::string& port,
                                       const std::string& targetIP) {
  auto mapping = parsePortMapping(port);
  if (!mapping) return errord::Unexpected(mapping.error());
  // Filled by position, so this list must follow the field order of dnatRule: the host port comes
  // before the target address and the sandbox port after it.
  return dnatRule{mapping->Protocol, mapping->HostPort, targetIP, mapping->SandboxPort, sandboxID};
}

// Tries both halves even if the local one fails, so one error does not leave the other half in
// place. The errors are joined for the caller.
errord::Error cleanupDnatRule(NatBackend& backend, const dnatRule& rule) {
  errord::Error local_err;
  // Removed whether or not local forwarding is on now: it may have been on when the rule was made,
  // and a backend takes a missing local rule as removed.
  if (auto* local = dynamic_cast<LocalDNATManager*>(&backend)) {
    if (auto err = local->CleanupLocalDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP,
                                               rule.TargetPort)) {
      local_err = errord::Errorf("cleanup local DNAT: %w", err);
    }
  }
  errord::Error dnat_err;
  if (auto err = backend.CleanupDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP,
                                         rule.TargetPort)) {
    dnat_err = errord::Errorf("cleanup DNAT: %w", err);
  }
  return errord::Join(local_err, dnat_err);
}

// The registry is kept as a plain pointer and not owned, so one passed in the options must outlive
// this object. Without one, the shared NatBackends() registry is used.
networkGlue::networkGlue(Options options)
    : iface_(std::move(options.iface)),
      natBackend_(std::move(options.natBackend)),
      enableLocalDNAT_(options.enableLocalDNAT),
      store_(std::move(options.store)),
      registry_(options.registry ? options.registry : &networkmanager::NatBackends()) {}

// Fails only when the store cannot be read. A damaged record does not stop the start, since
// loadState() sets it aside and carries on with empty maps.
errord::Result<std::shared_ptr<networkGlue>> networkGlue::New(Options options) {
  std::shared_ptr<networkGlue> glue(new networkGlue(std::move(options)));
  if (auto err = glue->loadState()) {
    return errord::Unexpected(errord::Errorf("load port forwarding state: %w", err));
  }
  return glue;
}

errord::Error networkGlue::loadState() {
  if (!store_) return {};
  auto raw = store_->LoadRaw(std::string(kPortForwardStateKey));
  if (!raw) {
    if (errord::IsNotFound(raw.error())) return {};
    // Any other read failure must be reported: carrying on with empty maps would let the next
    // persist() overwrite a record that may still be good.
    return raw.error();
  }
  if (raw->empty()) return {};
  auto loaded = decodePortForwardState(*raw);
  if (!loaded) {
    // Called before dnatMu_ is taken, because it ends in persist(), which locks dnatMu_ itself.
    setAsideDamagedState(*raw, loaded.error());
    return {};
  }
  std::lock_guard lock(dnatMu_);
  dnatRules_ = std::move(loaded->installed);
  withdrawnRules_ = std::move(loaded->withdrawn);
  if (!dnatRules_.empty()) {
    logging::Infof("loaded port forwarding rules of %d sandboxes", dnatRules_.size());
  }
  return {};
}

void networkGlue::setAsideDamagedState(const std::string& raw, const errord::Error& cause) {
  const std::string aside = std::string(kPortForwardStateKey) + std::string(kDamagedSuffix);
  // The copy is made before the record is replaced. If it cannot be stored, the log line carries
  // the raw text, as the replacement below goes ahead regardless.
  if (auto err = store_->StoreRaw(aside, raw)) {
    logging::Errorf(
        "port forwarding state is damaged (%v) and could not be kept aside (%v); starting with "
        "no recorded rules, the record was: %q",
        cause, err, raw);
  } else {
    logging::Errorf(
        "port forwarding state is damaged (%v); kept aside as %q, starting with no recorded rules",
        cause, aside);
  }
  // The damaged record is replaced at once, so the next start does not trip over it again.
  persistOrWarn();
}

errord::Error networkGlue::persist() {
  if (!store_) return {};
  // Held from the snapshot through the write, so records reach the store in the order they were
  // taken. Otherwise a slow writer could put an older snapshot over a newer one.
  std::lock_guard persist_lock(persistMu_);
  nlohmann::ordered_json doc;
  doc["Version"] = kPortForwardStateVersion;
  {
    std::lock_guard lock(dnatMu_);
    // Pending rules are saved among the installed ones, so after a crash in the middle of an
    // install the next start loads them as installed and can clean them up.
    doc["Sandboxes"] = encodeRuleLists({&dnatRules_, &pendingRules_});
    if (!withdrawnRules_.empty()) doc["Withdrawn"] = encodeRuleLists({&withdrawnRules_});
  }
  // Compact output. Bytes that are not valid UTF-8 are replaced, where the default handler would
  // throw.
  std::string data = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return store_->StoreRaw(std::string(kPortForwardStateKey), data);
}

void networkGlue::persistOrWarn() {
  if (auto err = persist()) logging::Warnf("persist port forwarding state: %v", err);
}

// Looked up by name on each call and may be null, so callers test it. A dynamic_cast from a null
// pointer gives null, which is why some of them test only the cast result.
std::shared_ptr<NatBackend> networkGlue::backend() const {
  return registry_->Get(natBackend_);
}

errord::Result<preparedNetwork> networkGlue::Prepare(const std::string& runtimeName,
                                                        const config::SandboxID& sandboxID) {
  if (!iface_) return errord::Unexpected(errord::Error::New("interface manager not configured"));
  // A runtime with its own namespace gets a lease tied to the sandbox ID; other runtimes get one
  // requested without it.
  const bool ownNamespace =
      runtimeTraits(runtimeName).Endpoint == runtime::EndpointKind::OwnNamespace;
  errord::Result<std::string> lease =
      ownNamespace ? iface_->AllocateEphemeralDeferred(sandboxID) : iface_->AllocateDeferred();
  if (!lease) return errord::Unexpected(lease.error());
  auto decoded = networkmanager::NewNetResource(*lease);
  if (!decoded) {
    // The caller never learns of this lease, so it has to be given back here. A failure to do so
    // is only logged and the parse error is still returned.
    if (auto err = iface_->Recycle(*lease)) {
      logging::Warnf("recycle malformed network resource %q failed: %v", *lease, err);
    }
    return errord::Unexpected(
        errord::Errorf("parse net device(%s) failed, err: %v", *lease, decoded.error()));
  }
  return preparedNetwork{std::move(*lease), std::move(*decoded)};
}

// Without an interface manager there is nothing to lease, hence 0.
int64_t networkGlue::LeaseHeadroom() const { return iface_ ? iface_->LeaseHeadroom() : 0; }

errord::Error networkGlue::FlushLeases() {
  if (!iface_) return {};
  return iface_->FlushLeases();
}

// An empty resource means nothing was leased and succeeds even without an interface manager; a
// non-empty one without a manager is an error. Release() and Discard() start with the same two
// checks in the same order.
errord::Error networkGlue::Deactivate(const std::string& resource) {
  if (resource.empty()) return {};
  if (!iface_) return errord::Error::New("interface manager not configured");
  return iface_->Deactivate(resource);
}

errord::Error networkGlue::Release(const std::string& resource) {
  if (resource.empty()) return {};
  if (!iface_) return errord::Error::New("interface manager not configured");
  return iface_->Release(resource);
}

errord::Error networkGlue::Discard(const std::string& resource) {
  if (resource.empty()) return {};
  if (!iface_) return errord::Error::New("interface manager not configured");
  return iface_->Discard(resource);
}

// Undoes rules newest first. Failures are logged and the loop goes on, so the caller can still
// return the error that caused the rollback.
void networkGlue::rollbackRules(NatBackend& backend, const std::vector<dnatRule>& installed) {
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    if (auto err = cleanupDnatRule(backend, *it)) {
      logging::Warnf("rollback DNAT rule for %s:%d->%s:%d failed: %v", it->Protocol, it->DstPort,
                     it->TargetIP, it->TargetPort, err);
    }
  }
}

errord::Error networkGlue::setupPortMappings(const std::string& sandboxID,
                                             const std::vector<portMapping>& ports,
                                             const std::string& targetIP) {
  return installRules(sandboxID, ports, targetIP, {});
}

errord::Error networkGlue::setupDnatRules(const std::string& sandboxID,
                                          const std::vector<std::string>& ports,
                                          const std::string& targetIP) {
  std::vector<portMapping> read;
  for (const auto& port : ports) {
    auto mapping = parsePortMapping(port);
    // The ports read so far are still installed, so that errors surface in list order. For
    // "tcp:8080:80" followed by "bad", a failure to install 8080 is returned if there is one;
    // otherwise 8080 is rolled back and the error for "bad" is returned. Ports after the bad one
    // are not looked at.
    if (!mapping) return installRules(sandboxID, read, targetIP, mapping.error());
    read.push_back(std::move(*mapping));
  }
  return installRules(sandboxID, read, targetIP, {});
}

// All or nothing: either every rule is installed and recorded, or those already made are rolled
// back and an error is returned. A set unread error makes the call fail even when every rule goes
// in.
errord::Error networkGlue::installRules(const std::string& sandboxID,
                                        const std::vector<portMapping>& ports,
                                        const std::string& targetIP, errord::Error unread) {
  // With an unread error the call goes on even without ports, so that a missing or unsuitable
  // backend is reported ahead of it.
  if (ports.empty() && !unread) return {};
  std::shared_ptr<NatBackend> nm = backend();
  if (!nm) return errord::Errorf("network manager not found for type: %s", natBackend_);
  // Points into the object that nm owns, so it is valid only while nm is held.
  LocalDNATManager* local = dynamic_cast<LocalDNATManager*>(nm.get());
  if (enableLocalDNAT_ && local == nullptr) {
    return errord::Errorf("network manager %s does not support local DNAT", natBackend_);
  }

  // Record what is about to be installed before touching the backend (see the header).
  auto ruleOf = [&](const portMapping& m) {
    return dnatRule{m.Protocol, m.HostPort, targetIP, m.SandboxPort, sandboxID};
  };
  std::vector<dnatRule> intended;
  // Filled only when there is a store. An empty list later means that nothing was written ahead
  // and nothing has to be taken back.
  if (store_) {
    for (const auto& mapping : ports) intended.push_back(ruleOf(mapping));
  }
  bool had_entry = false;
  if (!intended.empty()) {
    {
      std::lock_guard lock(dnatMu_);
      pendingRules_[sandboxID] = intended;
    }
    if (auto err = persist()) {
      std::lock_guard lock(dnatMu_);
      // The backend has not been touched yet, so dropping the pending entry is the whole undo.
      pendingRules_.erase(sandboxID);
      return errord::Errorf("persist port forwarding state: %w", err);
    }
  }
  auto give_up = [&](const std::vector<dnatRule>& installed) {
    // The rules go before the pending entry does, so a crash during the rollback still finds them
    // named in the store.
    rollbackRules(*nm, installed);
    if (!intended.empty()) {
      {
        std::lock_guard lock(dnatMu_);
        pendingRules_.erase(sandboxID);
      }
      persistOrWarn();
    }
  };

  std::vector<dnatRule> installed;
  for (const auto& mapping : ports) {
    const dnatRule rule = ruleOf(mapping);
    if (auto err = nm->SetupDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP, rule.TargetPort)) {
      // The failed rule itself is left out, since its setup did not succeed.
      give_up(installed);
      // Wrapped, so that a host port another sandbox holds keeps its ALREADY_EXISTS.
      return errord::Errorf("failed to add DNAT rule for %s:%d->%s:%d: %w", rule.Protocol,
                            rule.DstPort, rule.TargetIP, rule.TargetPort, err);
    }
    if (enableLocalDNAT_) {
      // local cannot be null here: the check at the top refuses a backend without local support
      // when enableLocalDNAT_ is set.
      if (auto err = local->SetupLocalDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP,
                                               rule.TargetPort)) {
        std::vector<dnatRule> with_this = installed;
        // The main rule of this port is already in place and only its local half failed, so this
        // port must be rolled back along with the earlier ones.
        with_this.push_back(rule);
        give_up(with_this);
        return errord::Errorf("failed to add local DNAT rule for %s:%d->%s:%d: %v", rule.Protocol,
                              rule.DstPort, rule.TargetIP, rule.TargetPort, err);
      }
    }
    logging::Infof("Added DNAT rule: %s:%d -> %s:%d for sandbox %s", rule.Protocol, rule.DstPort,
                   rule.TargetIP, rule.TargetPort, sandboxID);
    installed.push_back(rule);
  }
  if (unread) {
    give_up(installed);
    return unread;
  }

  {
    // The rules move from pending to installed under one lock. A concurrent persist() would
    // otherwise see them in neither map and lose them, or in both and write them twice.
    std::lock_guard lock(dnatMu_);
    // Must be read before the assignment below creates the entry. If 8080 was held and 9090 is
    // new, the write-ahead record lists both while the map now holds only 9090, so the record is
    // written again.
    had_entry = dnatRules_.count(sandboxID) > 0;
    dnatRules_[sandboxID] = installed;
    pendingRules_.erase(sandboxID);
  }
  // The write-ahead record already equals the new state unless an earlier entry was replaced.
  if (store_ && had_entry) persistOrWarn();
  return {};
}

// Asks the backend ahead of an install and words a conflict as installRules() would. A backend
// that is missing or has no conflict check passes here, and the install then reports the problem.
errord::Error networkGlue::checkPortConflicts(const std::vector<portMapping>& ports,
                                              const std::string& targetIP) const {
  if (ports.empty()) return {};
  std::shared_ptr<NatBackend> nm = backend();
  auto* checker = dynamic_cast<networkmanager::DNATConflictChecker*>(nm.get());
  if (checker == nullptr) return {};
  for (const auto& m : ports) {
    if (auto err = checker->CheckDNATConflict(m.Protocol, m.HostPort, targetIP, m.SandboxPort)) {
      return errord::Errorf("failed to add DNAT rule for %s:%d->%s:%d: %w", m.Protocol,
                            m.HostPort, targetIP, m.SandboxPort, err);
    }
  }
  return {};
}

// A missing backend, or one without a protocol check, accepts any protocol at this point.
errord::Error networkGlue::checkDnatProtocol(const std::string& protocol) const {
  std::shared_ptr<NatBackend> nm = backend();
  if (auto* checker = dynamic_cast<networkmanager::DNATProtocolChecker*>(nm.get())) {
    return checker->CheckDNATProtocol(protocol);
  }
  return {};
}

// Best effort: a rule that cannot be removed is logged and the rest are still tried. It neither
// takes a lock nor changes the maps; callers have already moved the rules out of dnatRules_.
void networkGlue::removeFromBackend(const std::string& sandboxID,
                                       const std::vector<dnatRule>& rules) {
  std::shared_ptr<NatBackend> nm = backend();
  for (const auto& rule : rules) {
    if (!nm) {
      logging::Warnf("network manager not found for type %s, cannot delete DNAT rule %s:%d->%s:%d",
                     natBackend_, rule.Protocol, rule.DstPort, rule.TargetIP, rule.TargetPort);
      continue;
    }
    if (auto err = cleanupDnatRule(*nm, rule)) {
      logging::Warnf("failed to delete DNAT rule for %s:%d->%s:%d: %v", rule.Protocol,
                     rule.DstPort, rule.TargetIP, rule.TargetPort, err);
    } else {
      logging::Infof("Deleted DNAT rule: %s:%d -> %s:%d for sandbox %s", rule.Protocol,
                     rule.DstPort, rule.TargetIP, rule.TargetPort, sandboxID);
    }
  }
}

void networkGlue::cleanupDnatRules(const std::string& sandboxID) {
  std::vector<dnatRule> rules;
  {
    std::lock_guard lock(dnatMu_);
    auto it = dnatRules_.find(sandboxID);
    if (it == dnatRules_.end()) return;
    // Taking the entry out under the lock makes one caller responsible for it: a second cleanup of
    // the same sandbox finds nothing and returns.
    rules = std::move(it->second);
    dnatRules_.erase(it);
  }
  removeFromBackend(sandboxID, rules);
  // Written after the backend work, so this call does not itself drop the record while its rules
  // may still stand.
  persistOrWarn();
}

// First step of a two-step delete. The rules leave the backend but stay recorded as withdrawn
// until forgetDnatRules() drops them or restoreWithdrawnDnatRules() puts them back.
void networkGlue::withdrawDnatRules(const std::string& sandboxID) {
  std::vector<dnatRule> rules;
  {
    std::lock_guard lock(dnatMu_);
    auto it = dnatRules_.find(sandboxID);
    if (it == dnatRules_.end()) return;
    rules = it->second;
    auto& withdrawn = withdrawnRules_[sandboxID];
    // Appended, so rules withdrawn earlier for the same sandbox are kept.
    withdrawn.insert(withdrawn.end(), it->second.begin(), it->second.end());
    dnatRules_.erase(it);
  }
  // The record moves to the withdrawn list before any rule goes: a crash from here on leaves the
  // store naming the rules either way.
  persistOrWarn();
  removeFromBackend(sandboxID, rules);
}

void networkGlue::forgetDnatRules(const std::string& sandboxID) {
  {
    std::lock_guard lock(dnatMu_);
    // Nothing withdrawn means nothing changed, so the store write is skipped.
    if (withdrawnRules_.erase(sandboxID) == 0) return;
  }
  persistOrWarn();
}

// Settles deletes that began but did not finish. With a and b withdrawn and only a registered, a's
// rules are set up again and its ID is returned, while b's leave the record with the write at the
// end. Without a callback no sandbox counts as registered and none is restored.
std::vector<std::string> networkGlue::restoreWithdrawnDnatRules(
    const std::function<bool(const std::string&)>& registered) {
  ruleLists withdrawn;
  {
    std::lock_guard lock(dnatMu_);
    // Takes the whole list at once, leaving the member empty, so the loop below can work without
    // the lock.
    withdrawn.swap(withdrawnRules_);
  }
  if (withdrawn.empty()) return {};
  std::vector<std::string> restored;
  std::shared_ptr<NatBackend> nm = backend();
  auto* local = dynamic_cast<LocalDNATManager*>(nm.get());
  for (auto& [id, rules] : withdrawn) {
    // The registry is asked with no lock of ours held.
    if (!registered || !registered(id)) continue;
    std::vector<dnatRule> reinstalled;
    for (const auto& rule : rules) {
      errord::Error err =
          nm ? nm->SetupDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP, rule.TargetPort)
             : errord::Errorf("network manager not found for type: %s", natBackend_);
      // Unlike installRules(), a backend without local support is no error here; the local half is
      // skipped.
      if (!err && enableLocalDNAT_ && local != nullptr) {
        err = local->SetupLocalDNATRule(rule.Protocol, rule.DstPort, rule.TargetIP,
                                        rule.TargetPort);
      }
      if (err) {
        logging::Warnf("restore DNAT rule %s:%d->%s:%d of sandbox %s failed: %v", rule.Protocol,
                       rule.DstPort, rule.TargetIP, rule.TargetPort, id, err);
      }
      // Recorded either way: the sandbox's Delete removes whatever part of it is there.
      reinstalled.push_back(rule);
    }
    logging::Infof("restored the port forwarding rules of sandbox %s, whose delete did not end",
                   id);
    restored.push_back(id);
    // Held only to the end of this iteration, so it is free again before the next registry call.
    // The rules are added to any the sandbox already has.
    std::lock_guard lock(dnatMu_);
    auto& list = dnatRules_[id];
    list.insert(list.end(), reinstalled.begin(), reinstalled.end());
  }
  persistOrWarn();
  return restored;
}

// Removes the installed rules of every sandbox the callback does not know, and returns those IDs.
// Without a callback all of them count as stale, the opposite of the restore above. Pending and
// withdrawn rules are not considered.
std::vector<std::string> networkGlue::cleanupDnatRulesExcept(
    const std::function<bool(const std::string&)>& registered) {
  std::vector<std::string> stale;
  {
    std::lock_guard lock(dnatMu_);
    // Only the IDs are copied. If an entry is gone by the time its turn comes, cleanupDnatRules()
    // finds nothing and returns.
    for (const auto& [id, rules] : dnatRules_) stale.push_back(id);
  }
  // The registry is asked with no lock of ours held.
  std::erase_if(stale, [&](const std::string& id) { return registered && registered(id); });
  for (const auto& id : stale) {
    logging::Infof("remove port forwarding rules of sandbox %s, which is not registered", id);
    cleanupDnatRules(id);
  }
  return stale;
}

void networkGlue::upgradeDnatRules() {
  auto* upgrader = dynamic_cast<networkmanager::DNATRuleUpgrader*>(backend().get());
  if (upgrader == nullptr) return;
  // Copied under the lock so that the backend call below runs without it. Only installed rules are
  // passed, not pending or withdrawn ones.
  std::vector<networkmanager::DNATMapping> mappings;
  {
    std::lock_guard lock(dnatMu_);
    for (const auto& [id, rules] : dnatRules_) {
      for (const auto& r : rules) {
        mappings.push_back({r.Protocol, r.DstPort, r.TargetIP, r.TargetPort});
      }
    }
  }
  if (auto err = upgrader->UpgradeDNATRules(mappings)) {
    logging::Warnf("bring port forwarding rules of an earlier form into the current one: %v", err);
  }
}

// Returns a copy, so the caller needs no lock to read it. An unknown sandbox gives an empty list,
// and pending rules do not show until their install has finished.
std::vector<dnatRule> networkGlue::rulesOf(const std::string& sandboxID) const {
  std::lock_guard lock(dnatMu_);
  auto it = dnatRules_.find(sandboxID);
  return it == dnatRules_.end() ? std::vector<dnatRule>{} : it->second;
}

}  // namespace corvalod::server
