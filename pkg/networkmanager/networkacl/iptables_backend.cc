/*
 * Enforces each sandbox's network policy with iptables chains, ip6tables drops and ipset sets.
 * Hooks in the built-in chains send a sandbox's packets to two stable dispatcher chains, and a
 * dispatcher jumps either to the shared drop chain or to a generation chain compiled from the
 * policy. When apply or rollback puts a policy in force, the dispatchers sit on the drop chain
 * while connections are flushed, and activation follows. Domain rules match on sets, whose
 * elements can change without touching a chain. While a batch is open, client_, ipv6Client_ and
 * ipset_ are the batch's clients and the live ones wait in batch_.
 */
#include "pkg/networkmanager/networkacl/iptables_backend.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cctype>
#include <fstream>

#include "internal/logging/logging.h"
#include "internal/util/undo.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/conntrack.h"

namespace corvalod::networkacl {

namespace {

constexpr const char* kFilter = "filter";
constexpr const char* kProbe4 = "ZR-ACL4-PROBE";
constexpr const char* kProbe6 = "ZR-ACL6-PROBE";
constexpr const char* kProbePort = "zr-acl-probe";
constexpr const char* kProbeIP = "192.0.2.1";
constexpr const char* kProbeSet = "ZRACLPROBE";
// In seconds. It is both the default timeout given to the sets and the longest timeout given to an
// element, so a grant with two hours left gets an element of 3600.
constexpr int kSetTimeout = 3600;
constexpr int kSetMaxElem = 4096;

// The same value/mask text serves --set-xmark and --mark. The role bit is added to the mask as
// well as to the value, so it takes part in both; bits outside the mask are neither changed nor
// compared.
std::string Mark(uint32_t role) {
  return errord::Sprintf("0x%08x/0x%08x", aclConnectionMark | role, aclConnectionMarkMask | role);
}

bool PolicyHasDomainRule(const Policy& p) {
  if (!p.Traffic) return false;
  for (const auto& r : p.Traffic->Rules) {
    if (!r.PeerDomain.empty()) return true;
  }
  return false;
}

// The numbers are positions in Traffic->Rules as the policy lists them, not the sorted order the
// chain is compiled in. They end up in set names and are compared with a grant's RuleIndex, so
// every user must count the same way.
std::vector<int> DomainRuleIndexes(const Policy& p) {
  std::vector<int> out;
  if (!p.Traffic) return out;
  for (size_t i = 0; i < p.Traffic->Rules.size(); ++i) {
    if (!p.Traffic->Rules[i].PeerDomain.empty()) out.push_back(static_cast<int>(i));
  }
  return out;
}

ruleSpec Jump(const std::string& target) { return {"-j", target}; }

int64_t UnixNano(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

iptablesChainSet iptablesChainNames(const std::array<uint8_t, 4>& ip, uint64_t generation) {
  const std::string h = errord::Sprintf("%02X%02X%02X%02X", ip[0], ip[1], ip[2], ip[3]);
  const std::string n = errord::Sprintf("%08X", static_cast<uint32_t>(generation));
  return {"ZR-A-" + h + "-E", "ZR-A-" + h + "-I", "ZR-G-" + h + "-" + n + "-E",
          "ZR-G-" + h + "-" + n + "-I"};
}

// Every rule ends in its target, which removeEndpointHooks reads with back(). A RETURN from a
// dispatcher goes back to the built-in chain and on to the rules below, so one packet can meet the
// sender's egress and the receiver's ingress dispatcher. The DROP rules tie the port to the
// address: from port v any source other than a is dropped, and towards v any destination other
// than a.
std::vector<iptablesHook> aclIPTablesHooks(const std::string& a, const std::string& v,
                                           const std::string& e, const std::string& i) {
  return {
      {"FORWARD", {"-s", a, "-j", e}},
      {"FORWARD", {"-m", "physdev", "--physdev-in", v, "!", "-s", a, "-j", "DROP"}},
      {"INPUT", {"-s", a, "-j", e}},
      {"INPUT", {"-m", "physdev", "--physdev-in", v, "!", "-s", a, "-j", "DROP"}},
      {"FORWARD", {"-d", a, "-j", i}},
      {"FORWARD", {"-m", "physdev", "--physdev-out", v, "!", "-d", a, "-j", "DROP"}},
      {"OUTPUT", {"-d", a, "-j", i}},
      {"OUTPUT",
       {"-m", "physdev", "--physdev-is-bridged", "--physdev-out", v, "!", "-d", a, "-j", "DROP"}},
  };
}

std::vector<iptablesHook> aclIP6TablesHooks(const std::string& v) {
  return {
      {"FORWARD", {"-m", "physdev", "--physdev-in", v, "-j", "DROP"}},
      {"INPUT", {"-m", "physdev", "--physdev-in", v, "-j", "DROP"}},
      {"FORWARD", {"-m", "physdev", "--physdev-out", v, "-j", "DROP"}},
      {"OUTPUT", {"-m", "physdev", "--physdev-is-bridged", "--physdev-out", v, "-j", "DROP"}},
  };
}

std::string domainSetName(const std::array<uint8_t, 4>& ip, uint64_t generation, int ruleIndex,
                          bool temporary) {
  return errord::Sprintf("%s%02X%02X%02X%02X%08X%02X", temporary ? "T" : "S", ip[0], ip[1], ip[2],
                         ip[3], static_cast<uint32_t>(generation), ruleIndex);
}

std::string iptablesPortRange(uint16_t first, uint16_t last) {
  if (first == last) return std::to_string(first);
  return std::to_string(first) + ":" + std::to_string(last);
}

// Takes a bare jump and nothing else: "-A C -j DROP" has four words and gives DROP, while a rule
// with a match has more words and gives nothing. Callers pass the lines after the first, which is
// the chain's own "-N" line.
std::optional<std::string> stableRuleTarget(const std::string& line, const std::string& stable) {
  auto f = util::Fields(line);
  if (f.size() != 4 || f[0] != "-A" || f[1] != stable || f[2] != "-j") return std::nullopt;
  return std::string(f[3]);
}

// ---- batches ----

namespace {

// Queues every ipset command for one "ipset restore" at Flush, and answers the set listing from
// a model of the sets that exist once the queued commands have run: the names read once at
// Begin, with those created and destroyed since. A set that a rule in force references cannot be
// destroyed before the rules are replaced, so its "destroy" waits for Finish (after the commit of
// the tables); any other set (a temporary one, one made in this batch) is destroyed in order,
// so a stale temporary set is gone before it is created again. A command the model shows would
// fail is refused at once, as the program would refuse it, and nothing is queued for it.
class batchIPSet final : public ipsetClient {
 public:
  static errord::Result<std::unique_ptr<batchIPSet>> Begin(ipsetClient& live,
                                                           std::set<std::string> referenced) {
    auto listed = live.Output({"list", "-name"});
    if (!listed) return errord::Unexpected(listed.error());
    std::unique_ptr<batchIPSet> b(new batchIPSet(live));
    for (auto n : util::Fields(*listed)) b->names_.emplace_back(n);
    b->referenced_ = std::move(referenced);
    return b;
  }
  errord::Error Run(const std::vector<std::string>& args) override {
    if (args.empty()) return live_.Run(args);
    // The name leaves the model at once even when the command is deferred, so a listing in this
    // batch already shows the set as gone.
    if (args[0] == "destroy" && args.size() == 2) {
      const std::string& name = args[1];
      if (!exists(name)) return missing(args, name);
      std::erase(names_, name);
      if (referenced_.contains(name)) {
        deferred_.push_back(args);
      } else {
        queued_.push_back(args);
      }
      return {};
    }
    if (args[0] == "create" && args.size() > 1) {
      const std::string& name = args[1];
      if (std::any_of(deferred_.begin(), deferred_.end(),
                      [&](const auto& d) { return d[1] == name; })) {
        // Made again before the old one may go: the batch cannot keep the order.
        return errord::Errorf("ipset %s: set %s waits for its destruction in this batch",
                              util::JoinStrings(args, " "), name);
      }
      if (exists(name)) {
        if (std::find(args.begin(), args.end(), "-exist") == args.end()) {
          return errord::Errorf("ipset %s: set %s already exists", util::JoinStrings(args, " "),
                                name);
        }
      } else {
        names_.push_back(name);
      }
    } else if ((args[0] == "add" || args[0] == "swap") && args.size() > 2) {
      for (size_t i = 1; i < (args[0] == "swap" ? 3u : 2u); ++i) {
        if (!exists(args[i])) return missing(args, args[i]);
      }
    }
    queued_.push_back(args);
    return {};
  }
  errord::Result<std::string> Output(const std::vector<std::string>& args) override {
    if (args == std::vector<std::string>{"list", "-name"}) return util::JoinStrings(names_, "\n");
    if (auto err = Flush()) return errord::Unexpected(err);
    return live_.Output(args);
  }
  errord::Error Flush() {
    // The queue is emptied even on failure, so commands of a failed batch are not sent again by a
    // later flush.
    auto err = live_.RunBatch(queued_);
    queued_.clear();
    return err;
  }
  // The destructions that waited for the rules, in order; their failures are left as the
  // immediate ones were.
  void Finish() {
    if (auto err = live_.RunBatch(deferred_)) {
      logging::Warnf("batched network ACL set destruction failed, destroying one set at a time: %v",
                     err);
      for (const auto& args : deferred_) (void)live_.Run(args);
    }
    deferred_.clear();
  }

 private:
  explicit batchIPSet(ipsetClient& live) : live_(live) {}
  bool exists(const std::string& name) const {
    return std::find(names_.begin(), names_.end(), name) != names_.end();
  }
  static errord::Error missing(const std::vector<std::string>& args, const std::string& name) {
    return errord::Errorf("ipset %s: set %s does not exist", util::JoinStrings(args, " "), name);
  }
  ipsetClient& live_;
  std::vector<std::string> names_;
  std::set<std::string> referenced_;
  std::vector<std::vector<std::string>> queued_;
  std::vector<std::vector<std::string>> deferred_;
};

// The sets that the rules of a table snapshot match on.
std::set<std::string> referencedSets(iptablesBatch& table) {
  std::set<std::string> out;
  auto chains = table.ListChains(kFilter);
  if (!chains) return out;
  for (const auto& chain : *chains) {
    auto lines = table.List(kFilter, chain);
    if (!lines) continue;
    for (const auto& line : *lines) {
      auto f = util::Fields(line);
      for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == "--match-set") out.emplace(f[i + 1]);
      }
    }
  }
  return out;
}

}  // namespace

// Holds the live clients while the backend's own pointers lead to the batch ones. The three raw
// pointers look at objects owned by client_, ipv6Client_ and ipset_, so they dangle once
// abortBatchLocked assigns those back, and batch_ is reset right after.
struct iptablesBackend::openBatch {
  std::unique_ptr<iptablesClient> liveIPv4, liveIPv6;
  std::unique_ptr<ipsetClient> liveIPSet;
  iptablesBatch* ipv4 = nullptr;
  iptablesBatch* ipv6 = nullptr;
  batchIPSet* ipset = nullptr;
};

iptablesBackend::~iptablesBackend() { abortBatchLocked(); }

// Nothing is swapped until all three batches have begun, so a failure leaves the backend on its
// live clients. The result is also false when a batch is already open, which then stays as it is.
// batchIPSet keeps a reference to the live client; moving the owning pointer into batch_ does not
// move that object.
bool iptablesBackend::beginBatchLocked() {
  if (batch_) return false;
  auto v4 = iptablesBatch::Begin(*client_, kFilter);
  if (!v4) return false;
  auto v6 = iptablesBatch::Begin(*ipv6Client_, kFilter);
  if (!v6) return false;
  auto b = std::make_unique<openBatch>();
  b->ipv4 = v4->get();
  b->ipv6 = v6->get();
  auto ipset = batchIPSet::Begin(*ipset_, referencedSets(*b->ipv4));
  if (!ipset) return false;
  b->ipset = ipset->get();
  b->liveIPv4 = std::exchange(client_, std::move(*v4));
  b->liveIPv6 = std::exchange(ipv6Client_, std::move(*v6));
  b->liveIPSet = std::exchange(ipset_, std::move(*ipset));
  batch_ = std::move(b);
  return true;
}

errord::Error iptablesBackend::commitBatchLocked() {
  if (!batch_) return {};
  // The sets first: the rules of the new generations name them.
  errord::Error err = batch_->ipset->Flush();
  // Each stage runs if the one before succeeded, and Finish comes last because the kernel refuses
  // to destroy a set that a rule still matches on. Success or failure, the batch ends here and the
  // live clients return; stages that went through are not undone.
  if (!err) err = batch_->ipv6->Commit();
  if (!err) err = batch_->ipv4->Commit();
  if (!err) batch_->ipset->Finish();
  abortBatchLocked();
  return err;
}

void iptablesBackend::abortBatchLocked() {
  if (!batch_) return;
  client_ = std::move(batch_->liveIPv4);
  ipv6Client_ = std::move(batch_->liveIPv6);
  ipset_ = std::move(batch_->liveIPSet);
  batch_.reset();
}

// ---- construction ----

errord::Result<std::unique_ptr<iptablesBackend>> newIPTablesBackend(
    const std::array<uint8_t, 4>& bridgeIP, iptablesHost host) {
  // procSysBridge is set first because ensureBridgeNetfilter reads it, and that runs before the
  // clients are opened. The order matters further down too: the probe needs all three clients, and
  // the drop chain is made once the probe has passed.
  std::unique_ptr<iptablesBackend> b(new iptablesBackend());
  b->host_.procSysBridge = host.procSysBridge;
  if (auto err = b->ensureBridgeNetfilter()) return errord::Unexpected(err);
  if (host.client) {
    b->client_ = std::move(host.client);
  } else {
    auto c = newCommandIPTables("iptables");
    if (!c) return errord::Unexpected(errord::Errorf("open iptables: %w", c.error()));
    b->client_ = std::move(*c);
  }
  if (host.ipv6Client) {
    b->ipv6Client_ = std::move(host.ipv6Client);
  } else {
    auto c = newCommandIPTables("ip6tables");
    if (!c) return errord::Unexpected(errord::Errorf("open ip6tables: %w", c.error()));
    b->ipv6Client_ = std::move(*c);
  }
  // Netlink is tried when the host gives neither elements nor an ipset client. With a supplied
  // ipset client and no elements, elements_ stays null, so applyElements sends the changes through
  // that client rather than past it to the kernel.
  if (host.elements) {
    b->elements_ = std::move(host.elements);
  } else if (!host.ipset) {
    auto nl = newNetlinkIPSetElements();
    if (nl) {
      b->elements_ = std::move(*nl);
    } else {
      logging::Infof("ipset netlink unavailable, domain set elements go through the ipset program: %v",
                     nl.error());
    }
  }
  if (host.ipset) {
    b->ipset_ = std::move(host.ipset);
  } else {
    auto path = util::LookPath("ipset");
    if (!path) {
      return errord::Unexpected(errord::Errorf("iptables ACL requires ipset: %w", path.error()));
    }
    b->ipset_ = newCommandIPSet(*path);
  }
  b->bridgeIP_ = bridgeIP;
  b->host_.deleteFlows = std::move(host.deleteFlows);
  b->host_.now = host.now ? std::move(host.now) : [] { return std::chrono::system_clock::now(); };
  if (auto err = b->validatePrerequisites()) return errord::Unexpected(err);
  if (auto err = b->ensureDropBarrier()) return errord::Unexpected(err);
  return b;
}

// These switches exist while br_netfilter is loaded, and at 1 they pass bridged packets through
// iptables and ip6tables. Without them the physdev hooks would not see traffic between ports of
// the bridge. A switch already at 1 is not written.
errord::Error iptablesBackend::ensureBridgeNetfilter() {
  for (const char* name : {"bridge-nf-call-iptables", "bridge-nf-call-ip6tables"}) {
    const std::string path = host_.procSysBridge + "/" + name;
    auto content = util::ReadFile(path);
    if (!content) {
      return errord::Errorf("iptables ACL requires br_netfilter and %s=1: %w", path,
                            content.error());
    }
    if (util::TrimASCIISpace(*content) == "1") continue;
    std::ofstream out(path);
    out << "1\n";
    out.flush();
    if (!out) {
      return errord::Errorf("enable bridge netfilter at %s: %w", path,
                            errord::Error::FromErrno(errno));
    }
  }
  return {};
}

// Finds out whether the kernel takes the matches and targets named below by adding real rules to a
// probe chain that nothing jumps to. When a rule is refused, the probe chain is removed and the
// error names the feature. A probe chain left by an earlier run is deleted first, as a chain
// cannot be made twice.
errord::Error iptablesBackend::validatePrerequisites() {
  auto probeChain = [](iptablesClient& c, const char* chain, const char* family)
      -> errord::Error {
    auto exists = c.ChainExists(kFilter, chain);
    if (!exists) {
      return errord::Errorf("inspect %s ACL prerequisite probe: %w", family, exists.error());
    }
    if (*exists) {
      if (auto err = c.ClearChain(kFilter, chain)) {
        return errord::Errorf("clear stale %s ACL prerequisite probe: %w", family, err);
      }
      if (auto err = c.DeleteChain(kFilter, chain)) {
        return errord::Errorf("delete stale %s ACL prerequisite probe: %w", family, err);
      }
    }
    if (auto err = c.NewChain(kFilter, chain)) {
      return errord::Errorf("create %s ACL prerequisite probe: %w", family, err);
    }
    return {};
  };
  auto removeProbe = [](iptablesClient& c, const char* chain) {
    // Arguments are evaluated in no fixed order, and the chain must be empty before it goes.
    errord::Error cleared = c.ClearChain(kFilter, chain);
    errord::Error deleted = c.DeleteChain(kFilter, chain);
    return errord::Join(cleared, deleted);
  };
  auto failProbe = [&](iptablesClient& c, const char* chain, errord::Error err) {
    return errord::Join(err, removeProbe(c, chain));
  };

  iptablesClient& v4 = *client_;
  if (auto err = probeChain(v4, kProbe4, "iptables")) return err;
  const std::string mark = Mark(aclConnectionSourceBit);
  if (auto err = v4.Append(kFilter, kProbe4,
                           {"-m", "physdev", "--physdev-in", kProbePort, "!", "-s", kProbeIP, "-j",
                            "DROP"})) {
    return failProbe(v4, kProbe4,
                     errord::Errorf("iptables ACL requires IPv4 physdev anti-spoof matching: %w", err));
  }
  if (auto err = v4.Append(kFilter, kProbe4,
                           {"-m", "conntrack", "--ctstate", "NEW", "-j", "CONNMARK", "--set-xmark",
                            mark})) {
    return failProbe(v4, kProbe4,
                     errord::Errorf("iptables ACL requires conntrack and the CONNMARK target: %w", err));
  }
  if (auto err = v4.Append(kFilter, kProbe4,
                           {"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "--ctdir",
                            "REPLY", "-m", "connmark", "--mark", mark, "-j", "RETURN"})) {
    return failProbe(v4, kProbe4,
                     errord::Errorf("iptables ACL requires the connmark match: %w", err));
  }
  // Tried in OUTPUT itself, as the real hook stands there. The rule matches bridged packets
  // leaving through the probe port, and it is deleted right after by the same specification.
  const ruleSpec out4 = {"-m", "physdev", "--physdev-is-bridged", "--physdev-out", kProbePort,
                         "!", "-d", kProbeIP, "-j", "DROP"};
  if (auto err = v4.Insert(kFilter, "OUTPUT", 1, out4)) {
    return failProbe(v4, kProbe4,
                     errord::Errorf("iptables ACL requires IPv4 bridged OUTPUT matching: %w", err));
  }
  if (auto err = v4.Delete(kFilter, "OUTPUT", out4)) {
    return failProbe(v4, kProbe4,
                     errord::Errorf("remove IPv4 bridged OUTPUT prerequisite probe: %w", err));
  }
  if (auto err = removeProbe(v4, kProbe4)) {
    return errord::Errorf("remove iptables ACL prerequisite probe: %w", err);
  }

  iptablesClient& v6 = *ipv6Client_;
  if (auto err = probeChain(v6, kProbe6, "ip6tables")) return err;
  if (auto err = v6.Append(kFilter, kProbe6, {"-m", "physdev", "--physdev-is-bridged", "-j", "RETURN"})) {
    return failProbe(v6, kProbe6, errord::Errorf("iptables ACL requires the IPv6 physdev match: %w", err));
  }
  const ruleSpec out6 = {"-m", "physdev", "--physdev-is-bridged", "--physdev-out", kProbePort,
                         "-j", "RETURN"};
  if (auto err = v6.Insert(kFilter, "OUTPUT", 1, out6)) {
    return failProbe(v6, kProbe6,
                     errord::Errorf("iptables ACL requires IPv6 bridged OUTPUT matching: %w", err));
  }
  if (auto err = v6.Delete(kFilter, "OUTPUT", out6)) {
    return failProbe(v6, kProbe6,
                     errord::Errorf("remove IPv6 bridged OUTPUT prerequisite probe: %w", err));
  }
  if (auto err = removeProbe(v6, kProbe6)) {
    return errord::Errorf("remove ip6tables ACL prerequisite probe: %w", err);
  }

  (void)ipset_->Run({"destroy", kProbeSet});
  // Created without -exist, so success means that a set with a timeout really was made. The
  // destroy before it clears a leftover and is expected to fail when there is none.
  if (auto err = ipset_->Run({"create", kProbeSet, "hash:ip", "family", "inet", "timeout", "1",
                              "maxelem", "1"})) {
    return errord::Errorf("iptables ACL requires timeout-capable hash:ip sets: %w", err);
  }
  if (auto err = ipset_->Run({"destroy", kProbeSet})) {
    return errord::Errorf("remove ipset ACL prerequisite probe: %w", err);
  }
  return {};
}

// Dispatchers jump to this one chain to block, so its first rule must be DROP. A chain that lost
// it gets DROP inserted on top rather than being rebuilt; whatever stands below is then out of
// reach.
errord::Error iptablesBackend::ensureDropBarrier() {
  auto exists = client_->ChainExists(kFilter, aclDropChain);
  if (!exists) return errord::Errorf("inspect network ACL drop barrier: %w", exists.error());
  if (*exists) {
    auto lines = client_->List(kFilter, aclDropChain);
    if (!lines) return errord::Errorf("read network ACL drop barrier: %w", lines.error());
    if (lines->size() >= 2 && stableRuleTarget((*lines)[1], aclDropChain) == "DROP") return {};
    if (auto err = client_->Insert(kFilter, aclDropChain, 1, Jump("DROP"))) {
      return errord::Errorf("populate network ACL drop barrier: %w", err);
    }
    return {};
  }
  if (auto err = client_->NewChain(kFilter, aclDropChain)) {
    return errord::Errorf("create network ACL drop barrier: %w", err);
  }
  if (auto err = client_->Append(kFilter, aclDropChain, Jump("DROP"))) {
    // Nothing jumps to the chain made just now: it goes rather than stay behind empty.
    return errord::Join(errord::Errorf("populate network ACL drop barrier: %w", err),
                        deleteChain(aclDropChain));
  }
  return {};
}

// The shared drop chain stays while entries are left or a dispatcher chain still exists, since
// such a chain may jump to it and block through it.
errord::Error iptablesBackend::close(bool entriesLeft) {
  if (entriesLeft) return {};
  auto chains = client_->ListChains(kFilter);
  if (!chains) return chains.error();
  for (const auto& c : *chains) {
    if (c.starts_with("ZR-A-")) return {};
  }
  return deleteChain(aclDropChain);
}

// ---- dispatchers and hooks ----

errord::Error iptablesBackend::installStable(const std::string& stable, const std::string& target) {
  // The chain becomes a jump to target and a RETURN. An existing chain is empty between the clear
  // and the append, and packets would fall through it; the callers here come when the chain is
  // missing.
  auto exists = client_->ChainExists(kFilter, stable);
  if (!exists) return exists.error();
  if (*exists) {
    if (auto err = client_->ClearChain(kFilter, stable)) return err;
  } else if (auto err = client_->NewChain(kFilter, stable)) {
    return err;
  }
  if (auto err = client_->Append(kFilter, stable, Jump(target))) return err;
  return client_->Append(kFilter, stable, Jump("RETURN"));
}

errord::Result<bool> iptablesBackend::stableIsCanonical(const std::string& stable,
                                                        const std::string& target) {
  // List gives the "-N" line first, so three lines mean exactly the jump to target and the RETURN.
  // Extra rules, a missing one or another order all give false.
  auto lines = client_->List(kFilter, stable);
  if (!lines) {
    return errord::Unexpected(errord::Errorf("read network ACL chain %s: %w", stable, lines.error()));
  }
  return lines->size() == 3 && stableRuleTarget((*lines)[1], stable) == target &&
         stableRuleTarget((*lines)[2], stable) == "RETURN";
}

// Brings a dispatcher made of bare jumps to "drop chain, RETURN", with a drop on top from the
// first insert on. For example "generation, RETURN" becomes "DROP, generation, RETURN", then
// "DROP", then "drop chain, DROP", then "drop chain", then "drop chain, RETURN". After the first
// insert, an error on the way leaves one of the two drops on top.
errord::Error iptablesBackend::forceStableBarrier(const std::string& stable) {
  auto exists = client_->ChainExists(kFilter, stable);
  if (!exists) return exists.error();
  if (!*exists) return installStable(stable, aclDropChain);
  if (auto err = client_->Insert(kFilter, stable, 1, Jump("DROP"))) {
    return errord::Errorf("install emergency drop in network ACL chain %s: %w", stable, err);
  }
  auto lines = client_->List(kFilter, stable);
  if (!lines) {
    return errord::Errorf("read blocked network ACL chain %s: %w", stable, lines.error());
  }
  std::map<std::string, int> counts;
  // A rule that is not a bare jump ends the repair with an error, and the DROP inserted above
  // keeps the chain closed.
  for (size_t i = 1; i < lines->size(); ++i) {
    auto target = stableRuleTarget((*lines)[i], stable);
    if (!target) {
      return errord::Errorf("network ACL chain %s has an invalid dispatcher rule %q", stable,
                            (*lines)[i]);
    }
    if (*target != "DROP") ++counts[*target];
  }
  for (const auto& [target, n] : counts) {
    for (int k = 0; k < n; ++k) {
      if (auto err = client_->Delete(kFilter, stable, Jump(target))) {
        return errord::Errorf("remove stale target %s from network ACL chain %s: %w", target,
                              stable, err);
      }
    }
  }
  if (auto err = client_->Insert(kFilter, stable, 1, Jump(aclDropChain))) {
    return errord::Errorf("install canonical drop in network ACL chain %s: %w", stable, err);
  }
  // An interrupted repair may have left more than one DROP, hence the loop. The jump to the drop
  // chain already stands above them.
  while (true) {
    auto drop = client_->Exists(kFilter, stable, Jump("DROP"));
    if (!drop) {
      return errord::Errorf("remove emergency drop from network ACL chain %s: %w", stable,
                            drop.error());
    }
    if (!*drop) break;
    if (auto err = client_->Delete(kFilter, stable, Jump("DROP"))) {
      return errord::Errorf("remove emergency drop from network ACL chain %s: %w", stable, err);
    }
  }
  if (auto err = client_->Append(kFilter, stable, Jump("RETURN"))) {
    return errord::Errorf("finish canonical network ACL chain %s: %w", stable, err);
  }
  return {};
}

errord::Result<bool> iptablesBackend::forceStableBarrierIfExists(const std::string& stable) {
  auto exists = client_->ChainExists(kFilter, stable);
  if (!exists) return errord::Unexpected(exists.error());
  if (!*exists) return false;
  if (auto err = forceStableBarrier(stable)) return errord::Unexpected(err);
  return true;
}

errord::Error iptablesBackend::forceBoth(const iptablesChainSet& names) {
  errord::Error egress = forceStableBarrier(names.stableEgress);
  errord::Error ingress = forceStableBarrier(names.stableIngress);
  return errord::Join(egress, ingress);
}

// The new jump goes above the old one before the old one is deleted, so the chain is at no time
// without a target: "generation 3" becomes "drop chain, generation 3" and then "drop chain". A
// dispatcher already on target is left alone.
errord::Error iptablesBackend::replaceStable(const std::string& stable, const std::string& target) {
  auto lines = client_->List(kFilter, stable);
  if (!lines) return errord::Errorf("read network ACL chain %s: %w", stable, lines.error());
  if (lines->size() < 2) return errord::Errorf("network ACL chain %s has no dispatcher rule", stable);
  auto f = util::Fields((*lines)[1]);
  if (f.size() < 2 || f[f.size() - 2] != "-j") {
    return errord::Errorf("network ACL chain %s has an invalid dispatcher rule %q", stable,
                          (*lines)[1]);
  }
  const std::string previous(f.back());
  if (previous == target) return {};
  if (auto err = client_->Insert(kFilter, stable, 1, Jump(target))) {
    return errord::Errorf("switch network ACL chain %s to %s: %w", stable, target, err);
  }
  if (auto err = client_->Delete(kFilter, stable, Jump(previous))) {
    return errord::Errorf("remove previous target %s from network ACL chain %s: %w", previous,
                          stable, err);
  }
  return {};
}

// Opens a dispatcher in one step. The target is inserted second, behind the drop, where no packet
// reaches it; deleting the drop then puts it in force. The chain must be exactly "drop chain,
// RETURN" beforehand, as position 2 is counted from that.
errord::Error iptablesBackend::activateStable(const std::string& stable, const std::string& target) {
  auto canonical = stableIsCanonical(stable, aclDropChain);
  if (!canonical) return canonical.error();
  if (!*canonical) {
    return errord::Errorf("network ACL chain %s is not on the canonical drop barrier", stable);
  }
  if (auto err = client_->Insert(kFilter, stable, 2, Jump(target))) {
    return errord::Errorf("stage target %s in network ACL chain %s: %w", target, stable, err);
  }
  if (auto err = client_->Delete(kFilter, stable, Jump(aclDropChain))) {
    return errord::Errorf("activate target %s in network ACL chain %s: %w", target, stable, err);
  }
  return {};
}

// True means the hook was added by this call. Callers undo those alone, so hooks that stood before
// survive a failure.
errord::Result<bool> iptablesBackend::insertHook(iptablesClient& client, const iptablesHook& hook) {
  auto exists = client.Exists(kFilter, hook.chain, hook.rule);
  if (!exists) {
    return errord::Unexpected(errord::Errorf("insert network ACL %s hook: %w", hook.chain, exists.error()));
  }
  if (*exists) return false;
  if (auto err = client.Insert(kFilter, hook.chain, 1, hook.rule)) {
    return errord::Unexpected(errord::Errorf("insert network ACL %s hook: %w", hook.chain, err));
  }
  return true;
}

errord::Result<std::vector<iptablesHook>> iptablesBackend::ensureHooks(
    iptablesClient& client, const std::vector<iptablesHook>& hooks) {
  // Each hook is a DROP rule of its own that no other rule refers to: any order of removal is
  // sound.
  std::vector<iptablesHook> installed;
  util::Undo undo;
  for (const auto& hook : hooks) {
    auto added = insertHook(client, hook);
    if (!added) return errord::Unexpected(undo.Run(added.error()));
    if (!*added) continue;
    installed.push_back(hook);
    undo.Add([&client, &hook] { (void)client.DeleteIfExists(kFilter, hook.chain, hook.rule); });
  }
  undo.Dismiss();
  return installed;
}

// Deletes hooks one by one and puts the deleted ones back when a later step fails, so that a
// failed removal does not leave the endpoint half hooked.
errord::Error iptablesBackend::removeEndpointHooks(const std::vector<iptablesHook>& v4,
                                                   const std::vector<iptablesHook>& v6,
                                                   const std::map<std::string, bool>& existing) {
  std::vector<std::pair<iptablesClient*, iptablesHook>> work;
  for (const auto& h : v4) {
    const std::string& target = h.rule.back();
    auto it = existing.find(target);
    // iptables refuses a rule specification whose target chain does not exist, so a jump to a
    // dispatcher is looked for only when that dispatcher was found; DROP needs no chain.
    if (target == "DROP" || (it != existing.end() && it->second)) work.push_back({client_.get(), h});
  }
  for (const auto& h : v6) work.push_back({ipv6Client_.get(), h});
  util::Undo reinsert;
  for (const auto& [client, hook] : work) {
    auto exists = client->Exists(kFilter, hook.chain, hook.rule);
    if (!exists) return reinsert.Run(exists.error());
    if (!*exists) continue;
    if (auto err = client->Delete(kFilter, hook.chain, hook.rule)) return reinsert.Run(err);
    reinsert.Add([this, c = client, h = hook]() -> errord::Error {
      auto r = insertHook(*c, h);
      return r ? errord::Error() : r.error();
    });
  }
  reinsert.Dismiss();
  return {};
}

// A missing chain counts as deleted. The clear comes first because iptables deletes empty chains
// only; a chain that something still jumps to cannot go either, so the jumps have to be removed
// beforehand.
errord::Error iptablesBackend::deleteChain(const std::string& chain) {
  auto exists = client_->ChainExists(kFilter, chain);
  if (!exists) return exists.error();
  if (!*exists) return {};
  if (auto err = client_->ClearChain(kFilter, chain)) return err;
  return client_->DeleteChain(kFilter, chain);
}

errord::Error iptablesBackend::deleteConntrack(const std::array<uint8_t, 4>& ip) {
  if (deleteConntrackForIP) return deleteConntrackForIP(ip);
  // All four addresses are compared because NAT makes the two directions differ: on a masqueraded
  // outbound flow the sandbox is the original source, while the reply goes to the host's address.
  // A policy change needs the flush, as a marked connection would otherwise pass as established
  // under the new rules.
  auto match = [ip](const std::array<uint8_t, 4>& os, const std::array<uint8_t, 4>& od,
                    const std::array<uint8_t, 4>& rs, const std::array<uint8_t, 4>& rd) {
    return os == ip || od == ip || rs == ip || rd == ip;
  };
  if (host_.deleteFlows) return host_.deleteFlows(match);
  return deleteConntrackFlows(match);
}

// ---- cleanup ----

errord::Error iptablesBackend::cleanup(const persistedEntry& entry) {
  // Everything comes down from the inside out: dispatchers to the drop chain, connections flushed,
  // then generation chains, then the sets their rules matched on, then the hooks, and the
  // dispatchers last. Errors from chains and sets are collected and returned before the hooks are
  // touched, so after a partly failed cleanup the dispatchers still drop and cleanup can be run
  // again.
  auto ip = parseACLIPv4(entry.IP);
  if (!ip) return errord::Errorf("iptables ACL sandbox IP %q is not IPv4", entry.IP);
  const auto names = iptablesChainNames(*ip, entry.Generation);
  auto egress = forceStableBarrierIfExists(names.stableEgress);
  auto ingress = forceStableBarrierIfExists(names.stableIngress);
  if (!egress || !ingress) {
    return errord::Join(egress ? errord::Error() : egress.error(),
                        ingress ? errord::Error() : ingress.error());
  }
  if (auto err = deleteConntrack(*ip)) return err;
  const std::map<std::string, bool> existing = {{names.stableEgress, *egress},
                                                {names.stableIngress, *ingress}};
  std::vector<errord::Error> errs;
  auto chains = client_->ListChains(kFilter);
  if (!chains) {
    errs.push_back(chains.error());
  } else {
    // The stable name ZR-A-0A000005-E has 15 characters; dropping the first 5 and the last 2
    // leaves 0A000005, and the prefix ZR-G-0A000005- finds the chains of every generation,
    // including those a failed change left behind.
    const std::string prefix =
        "ZR-G-" + names.stableEgress.substr(5, names.stableEgress.size() - 7) + "-";
    for (const auto& c : *chains) {
      if (c.starts_with(prefix)) {
        if (auto err = deleteChain(c)) errs.push_back(err);
      }
    }
  }
  if (auto err = deleteDomainSets(*ip, entry.Generation, entry.Policy)) errs.push_back(err);
  // Sets of other generations are left behind when a retirement failed; they go with the sandbox.
  if (auto err = deleteAllDomainSets(*ip)) errs.push_back(err);
  if (!errs.empty()) return errord::Join(errs);
  if (auto err = removeEndpointHooks(
          aclIPTablesHooks(ipv4Text(*ip), entry.HostVeth, names.stableEgress, names.stableIngress),
          aclIP6TablesHooks(entry.HostVeth), existing)) {
    return errord::Errorf("remove network ACL endpoint hooks: %w", err);
  }
  errord::Error egressGone = deleteChain(names.stableEgress);
  errord::Error ingressGone = deleteChain(names.stableIngress);
  if (auto err = errord::Join(egressGone, ingressGone)) {
    logging::Warnf("delete unreachable network ACL dispatchers for %s: %v", entry.IP, err);
  }
  return {};
}

// ---- compilation and switch ----

std::vector<ruleSpec> compileACLRules(const Policy& policy, uint8_t direction, uint64_t generation,
                                      const std::array<uint8_t, 4>& sandboxIP,
                                      const std::array<uint8_t, 4>& bridgeIP) {
  // The first matching rule decides. RETURN lets the packet go on through the dispatcher to the
  // built-in chain and DROP ends it, so nothing here accepts a packet over the head of other rules
  // in the table.
  const bool egress = direction == directionEgress;
  const std::string b = ipv4Text(bridgeIP);
  std::vector<ruleSpec> rules;
  // DNS goes through the bridge address alone, over TCP and UDP; other port 53 traffic is dropped.
  // These rules stand ahead of the policy's own, so no traffic rule can open port 53 elsewhere. A
  // domain rule brings them in even when the policy has no DNS part.
  if (policy.DNS || PolicyHasDomainRule(policy)) {
    for (const char* p : {"tcp", "udp"}) {
      if (egress) {
        rules.push_back({"-p", p, "-d", b, "--dport", "53", "-j", "RETURN"});
        rules.push_back({"-p", p, "--dport", "53", "-j", "DROP"});
      } else {
        rules.push_back({"-p", p, "-s", b, "--sport", "53", "-j", "RETURN"});
        rules.push_back({"-p", p, "--sport", "53", "-j", "DROP"});
      }
    }
  }
  if (!policy.Traffic) {
    rules.push_back(Jump("RETURN"));
    return rules;
  }
  const TrafficPolicy& t = *policy.Traffic;
  const bool stateful = t.Mode == policyModeStateful;
  // The bit tells on which side of the connection the sandbox stands. A connection it opens is
  // marked by the egress chain with the source bit; the replies come through the ingress chain,
  // whose reply mark is that same bit. So replies pass without a rule of their own, while an
  // established connection without the mark has to pass the rules below.
  const uint32_t own = egress ? aclConnectionSourceBit : aclConnectionDestinationBit;
  const uint32_t other = egress ? aclConnectionDestinationBit : aclConnectionSourceBit;
  const std::string originalMark = Mark(own);
  const std::string replyMark = Mark(other);
  if (stateful) {
    rules.push_back({"-m", "conntrack", "--ctstate", "INVALID", "-j", "DROP"});
    rules.push_back({"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "--ctdir", "ORIGINAL",
                     "-m", "connmark", "--mark", originalMark, "-j", "RETURN"});
    rules.push_back({"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "--ctdir", "REPLY",
                     "-m", "connmark", "--mark", replyMark, "-j", "RETURN"});
  }
  std::vector<std::pair<int, const TrafficRule*>> ordered;
  for (size_t i = 0; i < t.Rules.size(); ++i) ordered.push_back({static_cast<int>(i), &t.Rules[i]});
  // Higher priority first; at equal priority deny comes before the others, and otherwise the
  // policy's order stays. Allow at 10, allow at 20 and deny at 10 become allow 20, deny 10, allow
  // 10. The index travels with the rule because the set name needs its place in the policy, not in
  // this order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    if (a.second->Priority != b.second->Priority) return a.second->Priority > b.second->Priority;
    return a.second->Action == actionDeny && b.second->Action != actionDeny;
  });
  for (const auto& [index, rule] : ordered) {
    if (std::find(rule->Directions.begin(), rule->Directions.end(), direction) ==
        rule->Directions.end()) {
      continue;
    }
    ruleSpec m;
    switch (rule->Protocol) {
      case kProtocolICMP: m = {"-p", "icmp"}; break;
      case kProtocolTCP: m = {"-p", "tcp"}; break;
      case kProtocolUDP: m = {"-p", "udp"}; break;
      default: break;
    }
    if (!rule->PeerDomain.empty()) {
      // A domain rule speaks of destinations, so it yields nothing in the ingress chain.
      if (!egress) continue;
      for (const char* w : {"-m", "set", "--match-set"}) m.push_back(w);
      m.push_back(domainSetName(sandboxIP, generation, index, false));
      m.push_back("dst");
    } else if (!rule->PeerAny) {
      int prefix = rule->PeerPrefix;
      // In schemas other than v2 a prefix of 0 stands for a single host; in v2 it is kept and
      // written as /0.
      if (prefix == 0 && policy.SchemaVersion != networkPolicySchemaV2) prefix = 32;
      std::string peer = ipv4Text(rule->PeerIP);
      if (prefix != 32) peer += "/" + std::to_string(prefix);
      m.push_back(egress ? "-d" : "-s");
      m.push_back(peer);
    }
    // The peer's port is the destination on the way out and the source on the way in, and for the
    // sandbox's port it is the reverse. A first port of 0 adds no port match.
    auto [pf, pl] = rule->PeerPorts();
    if (pf != 0) {
      m.push_back(egress ? "--dport" : "--sport");
      m.push_back(iptablesPortRange(pf, pl));
    }
    auto [sf, sl] = rule->SandboxPorts();
    if (sf != 0) {
      m.push_back(egress ? "--sport" : "--dport");
      m.push_back(iptablesPortRange(sf, sl));
    }
    auto with = [&m](std::initializer_list<std::string> tail) {
      ruleSpec r = m;
      r.insert(r.end(), tail.begin(), tail.end());
      return r;
    };
    if (rule->Action == actionDeny) {
      rules.push_back(with({"-j", "DROP"}));
    } else {
      // CONNMARK does not end the walk through the chain, so the mark rule is followed by a RETURN
      // with the same match. It marks new connections; their later packets pass on the mark at the
      // top of the chain.
      if (stateful) {
        rules.push_back(with({"-m", "conntrack", "--ctstate", "NEW", "-j", "CONNMARK",
                              "--set-xmark", originalMark}));
      }
      rules.push_back(with({"-j", "RETURN"}));
    }
  }
  // Reached when no rule matched. A default that allows must mark new connections too, or their
  // replies would find no mark in the other chain and fall to its rules.
  if (t.ActionFor(direction) == actionDeny) {
    rules.push_back(Jump("DROP"));
  } else {
    if (stateful) {
      rules.push_back({"-m", "conntrack", "--ctstate", "NEW", "-j", "CONNMARK", "--set-xmark",
                       originalMark});
    }
    rules.push_back(Jump("RETURN"));
  }
  return rules;
}

errord::Error iptablesBackend::installGeneration(const std::string& chain, const Policy& policy,
                                                 uint8_t direction, uint64_t generation,
                                                 const std::array<uint8_t, 4>& sandboxIP) {
  // An existing chain of this name is emptied and filled anew, so nothing of an earlier attempt
  // stays in it. When a rule is refused the half-filled chain is deleted here, which is why apply
  // lists a chain for undo only after success.
  auto exists = client_->ChainExists(kFilter, chain);
  if (!exists) return errord::Errorf("inspect network ACL chain %s: %w", chain, exists.error());
  if (*exists) {
    if (auto err = client_->ClearChain(kFilter, chain)) {
      return errord::Errorf("clear network ACL chain %s: %w", chain, err);
    }
  } else if (auto err = client_->NewChain(kFilter, chain)) {
    return errord::Errorf("create network ACL chain %s: %w", chain, err);
  }
  for (const auto& rule : compileRulesForSandbox(policy, direction, generation, sandboxIP)) {
    if (auto err = client_->Append(kFilter, chain, rule)) {
      (void)deleteChain(chain);
      return errord::Errorf("populate network ACL chain %s: %w", chain, err);
    }
  }
  return {};
}

// There are two ways through. Without an old policy, dispatchers and hooks are built from nothing;
// with one, the same dispatchers move from the old generation to the new and the IPv4 hooks stay.
// An empty next policy means removal, which is skipped when the old entry has no interface index.
errord::Error iptablesBackend::apply(const persistedEntry& oldIn, const persistedEntry& next) {
  if (next.Policy.Empty()) {
    if (oldIn.IfIndex != 0) return cleanup(oldIn);
    return {};
  }
  auto ip = parseACLIPv4(next.IP);
  if (!ip) return errord::Errorf("iptables ACL sandbox IP %q is not IPv4", next.IP);
  const auto names = iptablesChainNames(*ip, next.Generation);
  bool oldEmpty = oldIn.Policy.Empty();
  bool egressExists = false, ingressExists = false;
  if (oldEmpty) {
    // Dispatchers left from earlier are put on the drop chain now, and whether each existed
    // decides below whether it has to be made.
    auto e = forceStableBarrierIfExists(names.stableEgress);
    auto i = forceStableBarrierIfExists(names.stableIngress);
    if (!e || !i) return errord::Join(e ? errord::Error() : e.error(), i ? errord::Error() : i.error());
    egressExists = *e;
    ingressExists = *i;
  } else {
    const auto oldNames = iptablesChainNames(*ip, oldIn.Generation);
    auto e = client_->ChainExists(kFilter, names.stableEgress);
    auto i = client_->ChainExists(kFilter, names.stableIngress);
    if (!e || !i) return errord::Join(e ? errord::Error() : e.error(), i ? errord::Error() : i.error());
    auto oldIP = parseACLIPv4(oldIn.IP);
    // Moving the dispatchers works when address and host port are unchanged, since the hooks name
    // both. The test also ensures that oldIP holds a value on that path: any other case goes
    // through cleanup and sets oldEmpty.
    const bool sameEndpoint = oldIP && *oldIP == *ip && oldIn.HostVeth == next.HostVeth;
    if (sameEndpoint && *e && *i) {
      auto ce = stableIsCanonical(names.stableEgress, oldNames.genEgress);
      auto ci = stableIsCanonical(names.stableIngress, oldNames.genIngress);
      if (!ce || !ci) {
        return errord::Join(ce ? errord::Error() : ce.error(), ci ? errord::Error() : ci.error());
      }
      // Different generations can share chain names when their low 32 bits agree. Filling the new
      // chain would then empty the one in use, so the dispatchers go to the drop chain before
      // that.
      const bool collision = oldIn.Generation != next.Generation &&
                             (oldNames.genEgress == names.genEgress ||
                              oldNames.genIngress == names.genIngress);
      if (!*ce || !*ci || collision) {
        if (auto err = forceBoth(names)) {
          return errord::Errorf("repair incomplete network ACL dispatchers: %w", err);
        }
      }
    } else {
      if (auto err = cleanup(oldIn)) {
        return errord::Errorf("clean incomplete iptables ACL before restore: %w", err);
      }
      oldEmpty = true;
    }
  }

  // The sets come before the generation chains, because iptables refuses a rule that matches on a
  // set that does not exist.
  if (auto err = stageDomainGrants(next)) return err;
  // Three lists, run in this order when apply returns early: the made objects that the hooks and
  // generations hang on go first, the stable egress dispatcher next, the domain sets last. The
  // sets' undo ends once the IPv6 hooks are in; the dispatcher's once the ingress one is. What the
  // steps read is declared before them, so it outlives them.
  std::vector<std::string> generations;
  std::vector<iptablesHook> added;
  util::Undo undoSets;
  util::Undo undoStable;
  util::Undo undoChains;
  undoSets.Add([&] { (void)deleteDomainSets(*ip, next.Generation, next.Policy); });
  undoChains.Add([&] {
    for (const auto& chain : generations) (void)deleteChain(chain);
  });
  if (auto err = installGeneration(names.genEgress, next.Policy, directionEgress, next.Generation, *ip)) {
    return err;
  }
  generations.push_back(names.genEgress);
  if (auto err = installGeneration(names.genIngress, next.Policy, directionIngress, next.Generation, *ip)) {
    return err;
  }
  generations.push_back(names.genIngress);
  auto installedIPv6 = ensureHooks(*ipv6Client_, aclIP6TablesHooks(next.HostVeth));
  if (!installedIPv6) {
    return errord::Errorf("install fail-closed IPv6 ACL hooks: %w", installedIPv6.error());
  }
  undoSets.Dismiss();
  // Should either dispatcher fail to open, both are sent back to the drop chain, so that the
  // sandbox does not run with one direction open.
  auto activate = [&]() -> errord::Error {
    if (auto err = activateStable(names.stableEgress, names.genEgress)) {
      return errord::Join(err, forceBoth(names));
    }
    if (auto err = activateStable(names.stableIngress, names.genIngress)) {
      return errord::Join(err, forceBoth(names));
    }
    return {};
  };

  if (!oldEmpty) {
    undoChains.Dismiss();
    const auto oldIP = parseACLIPv4(oldIn.IP);
    const auto oldNames = iptablesChainNames(*oldIP, oldIn.Generation);
    // Both directions are closed before the flush and opened after it. With the old rules still in
    // force during the flush, they could mark connections again, and those would pass as
    // established under the new policy.
    if (auto err = replaceStable(names.stableEgress, aclDropChain)) return err;
    if (auto err = replaceStable(names.stableIngress, aclDropChain)) return err;
    if (auto err = deleteConntrack(*ip)) return err;
    if (auto err = activate()) return err;
    // The old chains and sets go after activation, once no dispatcher leads to them. A failure is
    // ignored here; cleanup later finds chains by prefix and sets by address.
    if (oldNames.genEgress != names.genEgress) (void)deleteChain(oldNames.genEgress);
    if (oldNames.genIngress != names.genIngress) (void)deleteChain(oldNames.genIngress);
    if (oldIn.Generation != 0 && oldIn.Generation != next.Generation) {
      (void)deleteDomainSets(*oldIP, oldIn.Generation, oldIn.Policy);
    }
    return {};
  }

  undoChains.Add([this, hooks = *installedIPv6] {
    for (const auto& h : hooks) (void)ipv6Client_->DeleteIfExists(kFilter, h.chain, h.rule);
  });
  if (!egressExists) {
    if (auto err = installStable(names.stableEgress, aclDropChain)) return err;
    undoStable.Add([&] { (void)deleteChain(names.stableEgress); });
  }
  if (!ingressExists) {
    if (auto err = installStable(names.stableIngress, aclDropChain)) return err;
  }
  undoStable.Dismiss();
  undoChains.Add([&] {
    for (const auto& h : added) (void)client_->DeleteIfExists(kFilter, h.chain, h.rule);
  });
  // The dispatchers already lead to the drop chain, so a jump to them blocks from the moment its
  // hook is in. added keeps the new hooks for the undo.
  for (const auto& hook : aclIPTablesHooks(ipv4Text(*ip), next.HostVeth, names.stableEgress,
                                           names.stableIngress)) {
    auto r = insertHook(*client_, hook);
    if (!r) return r.error();
    if (*r) added.push_back(hook);
  }
  // Past this point nothing is undone: if the flush fails, the hooks and dispatchers stay and keep
  // the sandbox blocked.
  undoChains.Dismiss();
  if (auto err = deleteConntrack(*ip)) return err;
  return activate();
}

// With no old policy the attempt is removed. With an empty attempted policy the old one may
// already be torn down, so it is applied from a blank entry, as if for the first time. Otherwise
// the dispatchers are closed first, since restoring empties and refills the old generation's
// chains in place.
errord::Error iptablesBackend::rollback(const persistedEntry& old, const persistedEntry& attempted) {
  if (old.Policy.Empty()) return cleanup(attempted);
  if (attempted.Policy.Empty()) return apply(persistedEntry{}, old);
  auto ip = parseACLIPv4(old.IP);
  if (!ip) return errord::Errorf("iptables ACL sandbox IP %q is not IPv4", old.IP);
  const auto names = iptablesChainNames(*ip, old.Generation);
  const auto tried = iptablesChainNames(*ip, attempted.Generation);
  if (auto err = forceBoth(names)) return errord::Errorf("install network ACL rollback barrier: %w", err);
  if (auto err = stageDomainGrants(old)) return errord::Errorf("restore network ACL domain grants: %w", err);
  if (auto err = installGeneration(names.genEgress, old.Policy, directionEgress, old.Generation, *ip)) {
    return errord::Errorf("restore egress network ACL generation: %w", err);
  }
  if (auto err = installGeneration(names.genIngress, old.Policy, directionIngress, old.Generation, *ip)) {
    return errord::Errorf("restore ingress network ACL generation: %w", err);
  }
  if (auto err = deleteConntrack(*ip)) {
    return errord::Errorf("delete connection state during network ACL rollback: %w", err);
  }
  if (auto err = activateStable(names.stableEgress, names.genEgress)) {
    return errord::Errorf("restore egress network ACL dispatcher: %w", err);
  }
  if (auto err = activateStable(names.stableIngress, names.genIngress)) {
    auto barrier = forceBoth(names);
    return errord::Join(errord::Errorf("restore ingress network ACL dispatcher: %w", err),
                        barrier ? errord::Errorf("restore egress rollback barrier: %w", barrier)
                                : errord::Error());
  }
  std::vector<errord::Error> errs;
  // Compared by name, not by generation number: when both share a chain, it is the one just
  // restored and must stay.
  if (tried.genEgress != names.genEgress) errs.push_back(deleteChain(tried.genEgress));
  if (tried.genIngress != names.genIngress) errs.push_back(deleteChain(tried.genIngress));
  if (attempted.Generation != old.Generation) {
    errs.push_back(deleteDomainSets(*ip, attempted.Generation, attempted.Policy));
  }
  return errord::Join(errs);
}

// ---- domain sets ----

errord::Error iptablesBackend::ensureDomainSets(const std::array<uint8_t, 4>& ip,
                                                uint64_t generation, const Policy& policy) {
  for (int index : DomainRuleIndexes(policy)) {
    const std::string name = domainSetName(ip, generation, index, false);
    if (auto err = ipset_->Run({"create", name, "hash:ip", "family", "inet", "timeout",
                                std::to_string(kSetTimeout), "maxelem", std::to_string(kSetMaxElem),
                                "-exist"})) {
      return errord::Errorf("create domain ACL set %s: %w", name, err);
    }
  }
  return {};
}

errord::Error iptablesBackend::deleteDomainSets(const std::array<uint8_t, 4>& ip,
                                                uint64_t generation, const Policy& policy) {
  if (!policy.Traffic || policy.Traffic->Rules.empty()) return {};
  auto listed = ipset_->Output({"list", "-name"});
  if (!listed) return listed.error();
  // Names are looked up first, so that a set that was not made is no error. Both forms are tried,
  // since a failed preparation can leave the temporary one.
  std::set<std::string> names;
  for (auto n : util::Fields(*listed)) names.emplace(n);
  std::vector<errord::Error> errs;
  for (int index : DomainRuleIndexes(policy)) {
    for (bool temporary : {false, true}) {
      const std::string name = domainSetName(ip, generation, index, temporary);
      if (names.contains(name)) errs.push_back(ipset_->Run({"destroy", name}));
    }
  }
  return errord::Join(errs);
}

errord::Error iptablesBackend::deleteAllDomainSets(const std::array<uint8_t, 4>& ip) {
  auto listed = ipset_->Output({"list", "-name"});
  if (!listed) return listed.error();
  const std::string h = errord::Sprintf("%02X%02X%02X%02X", ip[0], ip[1], ip[2], ip[3]);
  std::vector<errord::Error> errs;
  for (auto n : util::Fields(*listed)) {
    // Matches the 19 characters of domainSetName: S or T, eight digits of the address, then ten
    // more for generation and rule index. Checking the whole shape keeps sets with other names
    // out.
    if (n.size() != 19 || (n[0] != 'S' && n[0] != 'T') || n.substr(1, 8) != h) continue;
    if (!std::all_of(n.begin() + 9, n.end(), [](char c) { return std::isxdigit(c); })) continue;
    errs.push_back(ipset_->Run({"destroy", std::string(n)}));
  }
  return errord::Join(errs);
}

errord::Result<std::map<int, std::map<std::string, int64_t>>> compileIPSetGrants(
    const persistedEntry& entry, int64_t now) {
  std::map<int, std::map<std::string, int64_t>> out;
  // Each domain rule gets a map even without grants, so its set is still built, empty, and
  // swapping it in clears out old elements.
  for (int index : DomainRuleIndexes(entry.Policy)) out[index];
  for (const auto& g : entry.DomainGrants) {
    if (now >= g.ExpiresAt) continue;
    auto it = out.find(g.RuleIndex);
    if (it == out.end()) continue;
    if (!parseDottedACLIPv4(g.IP)) {
      return errord::Unexpected(errord::Errorf("persisted domain grant IP %q is not IPv4", g.IP));
    }
    // Two names may resolve to one address under one rule. The set has one element for it, kept
    // until the later expiry: ends at 100 and 300 give 300.
    auto [slot, added] = it->second.try_emplace(g.IP, g.ExpiresAt);
    if (!added) slot->second = std::max(slot->second, g.ExpiresAt);
  }
  return out;
}

void iptablesBackend::destroyTemporarySets(const std::array<uint8_t, 4>& ip, uint64_t generation,
                                           const std::vector<int>& indexes) {
  for (int index : indexes) (void)ipset_->Run({"destroy", domainSetName(ip, generation, index, true)});
}

errord::Result<std::vector<int>> iptablesBackend::prepareDomainGrantSets(
    const persistedEntry& entry, const std::array<uint8_t, 4>& ip) {
  // The live sets must exist for the later swap. A temporary set is filled beside each, so rules
  // do not meet a half-filled live set. prepared lists the temporary sets made so far, which is
  // what an error has to destroy.
  if (auto err = ensureDomainSets(ip, entry.Generation, entry.Policy)) return errord::Unexpected(err);
  const int64_t now = UnixNano(host_.now());
  auto compiled = compileIPSetGrants(entry, now);
  if (!compiled) return errord::Unexpected(compiled.error());
  std::vector<int> prepared;
  std::vector<ipsetElement> elements;
  for (const auto& [index, addrs] : *compiled) {
    const std::string temp = domainSetName(ip, entry.Generation, index, true);
    (void)ipset_->Run({"destroy", temp});
    // Made without -exist: if the stale set could not be destroyed, this fails rather than mixing
    // its elements with the new ones.
    if (auto err = ipset_->Run({"create", temp, "hash:ip", "family", "inet", "timeout",
                                std::to_string(kSetTimeout), "maxelem",
                                std::to_string(kSetMaxElem)})) {
      destroyTemporarySets(ip, entry.Generation, prepared);
      return errord::Unexpected(err);
    }
    prepared.push_back(index);
    for (const auto& [addr, expires] : addrs) {
      const int64_t left = expires - now;
      if (left <= 0) continue;
      // Rounded up to whole seconds, so that below the cap the element does not end before its
      // grant: 2.1 seconds left gives 3. It also keeps 1 nanosecond from becoming 0, which ipset
      // takes as no timeout at all.
      const int64_t seconds = std::min<int64_t>((left + 999'999'999) / 1'000'000'000, kSetTimeout);
      elements.push_back({temp, *parseDottedACLIPv4(addr), static_cast<uint32_t>(seconds), false});
    }
  }
  // Every set's elements in one batch, as an answer's.
  if (auto err = applyElements(elements)) {
    destroyTemporarySets(ip, entry.Generation, prepared);
    return errord::Unexpected(errord::Errorf("fill domain ACL sets: %w", err));
  }
  return prepared;
}

errord::Error iptablesBackend::swapPreparedDomainGrantSets(const std::array<uint8_t, 4>& ip,
                                                           uint64_t generation,
                                                           const std::vector<int>& prepared) {
  for (size_t i = 0; i < prepared.size(); ++i) {
    // A swap is one step in the kernel, so rules see either the old or the new elements. When swap
    // i fails, those before it are swapped back from i - 1 down to 0. After full success the
    // temporary names hold the old elements, and after a swap back the new ones; both ways they
    // are destroyed.
    if (auto err = ipset_->Run({"swap", domainSetName(ip, generation, prepared[i], true),
                                domainSetName(ip, generation, prepared[i], false)})) {
      for (size_t k = i; k-- > 0;) {
        (void)ipset_->Run({"swap", domainSetName(ip, generation, prepared[k], true),
                           domainSetName(ip, generation, prepared[k], false)});
      }
      destroyTemporarySets(ip, generation, prepared);
      return err;
    }
  }
  destroyTemporarySets(ip, generation, prepared);
  return {};
}

errord::Error iptablesBackend::applyElements(const std::vector<ipsetElement>& elements) {
  if (elements.empty()) return {};
  if (elements_) return elements_->Apply(elements);
  return ipset_->RunBatch(ipsetElementCommands(elements));
}

errord::Error iptablesBackend::stageDomainGrants(const persistedEntry& entry) {
  if (!PolicyHasDomainRule(entry.Policy)) return {};
  auto ip = parseACLIPv4(entry.IP);
  if (!ip) return errord::Errorf("iptables domain ACL sandbox IP %q is not IPv4", entry.IP);
  auto prepared = prepareDomainGrantSets(entry, *ip);
  if (!prepared) return prepared.error();
  return swapPreparedDomainGrantSets(*ip, entry.Generation, *prepared);
}

errord::Result<std::vector<ipsetElement>> domainSetChanges(const persistedEntry& previous,
                                                         const persistedEntry& next, int64_t now) {
  auto ip = parseACLIPv4(next.IP);
  if (!ip) {
    return errord::Unexpected(
        errord::Errorf("iptables domain ACL sandbox IP %q is not IPv4", next.IP));
  }
  // Grants of both entries are read against next's rules and mapped to sets of next's generation,
  // so previous is expected to have the same generation: its grants tell what those sets hold.
  const auto domainRules = DomainRuleIndexes(next.Policy);
  const std::set<int> rules(domainRules.begin(), domainRules.end());
  using key = std::pair<int, std::array<uint8_t, 4>>;
  auto index = [&](const persistedEntry& e) -> errord::Result<std::map<key, int64_t>> {
    std::map<key, int64_t> m;
    for (const auto& g : e.DomainGrants) {
      if (!rules.contains(g.RuleIndex)) continue;
      auto addr = parseDottedACLIPv4(g.IP);
      if (!addr) {
        return errord::Unexpected(errord::Errorf("persisted domain grant IP %q is not IPv4", g.IP));
      }
      auto& slot = m[{g.RuleIndex, *addr}];
      slot = std::max(slot, g.ExpiresAt);
    }
    return m;
  };
  auto before = index(previous);
  if (!before) return errord::Unexpected(before.error());
  auto after = index(next);
  if (!after) return errord::Unexpected(after.error());
  std::vector<ipsetElement> out;
  auto change = [&](const key& k, int64_t was, int64_t will) {
    // With now at 10 s, a new end at 12.5 s adds the element for 3 s. A grant that ended at 9.5 s
    // and is gone is deleted, as 10.5 is past now; one that ended at 8 s needs nothing, since the
    // kernel has dropped it. An unchanged end is skipped, leaving its timer running.
    if (was == will) return;
    const std::string set = domainSetName(*ip, next.Generation, k.first, false);
    if (will > now) {
      const int64_t seconds =
          std::min<int64_t>((will - now + 999'999'999) / 1'000'000'000, kSetTimeout);
      out.push_back({set, k.second, static_cast<uint32_t>(seconds), false});
    } else if (was + 1'000'000'000 > now) {
      // The kernel drops an element up to a second after its grant's end (timeouts are whole
      // seconds): one that may still be there goes now.
      out.push_back({set, k.second, 0, true});
    }
  };
  for (const auto& [k, was] : *before) {
    auto it = after->find(k);
    change(k, was, it == after->end() ? 0 : it->second);
  }
  for (const auto& [k, will] : *after) {
    if (!before->contains(k)) change(k, 0, will);
  }
  return out;
}

errord::Result<std::vector<ipsetElement>> domainSetElements(
    const persistedEntry& entry, std::span<const domainGrantExpiry> expiries, int64_t now) {
  auto ip = parseACLIPv4(entry.IP);
  if (!ip) {
    return errord::Unexpected(
        errord::Errorf("iptables domain ACL sandbox IP %q is not IPv4", entry.IP));
  }
  static const std::vector<TrafficRule> kNoRules;
  const auto& rules = entry.Policy.Traffic ? entry.Policy.Traffic->Rules : kNoRules;
  std::map<uint16_t, std::string> sets;  // rule index -> its set, named once
  std::vector<ipsetElement> out;
  out.reserve(expiries.size());
  for (const domainGrantExpiry& e : expiries) {
    // An index past the rules, or one of a rule without a domain, has no set, so it is passed
    // over.
    if (e.ruleIndex >= rules.size() || rules[e.ruleIndex].PeerDomain.empty()) continue;
    auto [set, added] = sets.try_emplace(e.ruleIndex);
    if (added) set->second = domainSetName(*ip, entry.Generation, e.ruleIndex, false);
    // No earlier state is compared here: each expiry gives an add with its new timeout or a
    // delete, and both are accepted whether or not the element is present.
    if (e.expiresAt > now) {
      const int64_t seconds =
          std::min<int64_t>((e.expiresAt - now + 999'999'999) / 1'000'000'000, kSetTimeout);
      out.push_back({set->second, e.peer, static_cast<uint32_t>(seconds), false});
    } else {
      out.push_back({set->second, e.peer, 0, true});
    }
  }
  return out;
}

// The changed elements into the live domain sets; a failure names the sets.
errord::Error iptablesBackend::updateDomainSets(const std::vector<ipsetElement>& changes) {
  if (auto err = applyElements(changes)) {
    std::set<std::string> sets;
    for (const auto& c : changes) sets.insert(c.set);
    return errord::Errorf("update domain ACL sets %s: %w",
                          util::JoinStrings(std::vector<std::string>(sets.begin(), sets.end()), ","),
                          err);
  }
  return {};
}

errord::Error iptablesBackend::setDomainGrantExpiries(const persistedEntry& entry,
                                                      std::span<const domainGrantExpiry> expiries) {
  if (expiries.empty() || !PolicyHasDomainRule(entry.Policy)) return {};
  auto changes = domainSetElements(entry, expiries, UnixNano(host_.now()));
  if (!changes) return changes.error();
  if (changes->empty()) return {};
  return updateDomainSets(*changes);
}

// Element by element in the live sets: no set is rebuilt, no dispatcher leaves its generation
// chain, and the sandbox's other traffic flows throughout. Flows are not flushed: the sets only
// decide which new connections may start, and a connection to an address whose grant ran out
// stays until it ends (a policy change or removal still flushes the sandbox's flows).
errord::Error iptablesBackend::applyDomainGrants(const persistedEntry& previous,
                                                 const persistedEntry& next) {
  if (!PolicyHasDomainRule(next.Policy)) return {};
  auto changes = domainSetChanges(previous, next, UnixNano(host_.now()));
  if (!changes) return changes.error();
  return updateDomainSets(*changes);
}

}  // namespace corvalod::networkacl
