// The iptables backend on the real iptables, ip6tables, ipset and conntrack, each test in a
// network namespace of its own (the host's firewall is never touched).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "internal/util/context.h"
#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/errord/format.h"
#include "pkg/networkmanager/networkacl/acl_manager.h"
#include "pkg/networkmanager/networkacl/iptables_backend.h"
#include "test/support/bridged_net.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkacl {
namespace {

// A failing command is recorded with EXPECT, so the test goes on and the caller still gets
// whatever output there was. A comparison after it may then fail as well; the first reported
// failure is the one to look at.
std::string Sh(const std::vector<std::string>& argv) {
  auto r = testsupport::RunCommand(argv);
  EXPECT_TRUE(r.ok()) << util::JoinStrings(argv, " ") << ": " << r.output;
  return r.output;
}

// Blank lines are dropped and the rest trimmed at both ends, so expected listings can be written
// without caring for the trailing newline or the padding of the tool's output.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (auto l : util::Split(text, '\n')) {
    if (!util::TrimASCIISpace(l).empty()) out.emplace_back(util::TrimASCIISpace(l));
  }
  return out;
}

// Every line of `iptables -S` (or ip6tables) that names one of ours.
std::vector<std::string> Ours(const char* program) {
  std::vector<std::string> out;
  for (const auto& l : Lines(Sh({program, "-S"}))) {
    // The second search is needed for the anti-spoof hooks and the IPv6 drops: they sit in the
    // built-in chains, jump straight to DROP and contain no "ZR-" name, so the first search alone
    // would miss them if they leaked.
    if (l.find("ZR-") != std::string::npos || l.find("physdev") != std::string::npos) out.push_back(l);
  }
  return out;
}

// Fails the n-th mutating call (counted from 1 after arm), or every append to one chain.
class FaultyIPTables final : public iptablesClient {
 public:
  explicit FaultyIPTables(std::unique_ptr<iptablesClient> real) : real_(std::move(real)) {}
  // Arming restarts the count, so n is relative to this call. failAt(3) lets two mutating calls
  // pass, fails the third and lets the fourth pass again; failAt(0) disarms.
  void failAt(int n) { calls_ = 0, failAt_ = n; }
  void failAppendsTo(std::string chain) { failChain_ = std::move(chain); }
  // Leaves calls_, changes_ and failBatch as they are: the counts stay readable after disarming,
  // and a batch failure has to be switched off by itself.
  void clear() { failAt_ = 0, failChain_.clear(); }
  int calls() const { return calls_; }
  // Every changing call, failed or not.
  int changes() const { return changes_; }

  errord::Error Append(const std::string& t, const std::string& c, const ruleSpec& r) override {
    // Checked before fault(), so an append refused by its chain name advances neither counter.
    // Unlike failAt, this keeps failing until clear(), which also defeats a retry.
    if (!failChain_.empty() && c == failChain_) return errord::Error::New("injected append");
    if (auto err = fault()) return err;
    return real_->Append(t, c, r);
  }
  errord::Result<bool> ChainExists(const std::string& t, const std::string& c) override {
    return real_->ChainExists(t, c);
  }
  errord::Error ClearChain(const std::string& t, const std::string& c) override {
    if (auto err = fault()) return err;
    return real_->ClearChain(t, c);
  }
  errord::Error Delete(const std::string& t, const std::string& c, const ruleSpec& r) override {
    if (auto err = fault()) return err;
    return real_->Delete(t, c, r);
  }
  errord::Error DeleteChain(const std::string& t, const std::string& c) override {
    if (auto err = fault()) return err;
    return real_->DeleteChain(t, c);
  }
  errord::Error DeleteIfExists(const std::string& t, const std::string& c,
                               const ruleSpec& r) override {
    if (auto err = fault()) return err;
    return real_->DeleteIfExists(t, c, r);
  }
  errord::Result<bool> Exists(const std::string& t, const std::string& c,
                              const ruleSpec& r) override {
    return real_->Exists(t, c, r);
  }
  errord::Error Insert(const std::string& t, const std::string& c, int p,
                       const ruleSpec& r) override {
    if (auto err = fault()) return err;
    return real_->Insert(t, c, p, r);
  }
  errord::Result<std::vector<std::string>> List(const std::string& t,
                                                const std::string& c) override {
    return real_->List(t, c);
  }
  errord::Result<std::vector<std::string>> ListChains(const std::string& t) override {
    return real_->ListChains(t);
  }
  errord::Error NewChain(const std::string& t, const std::string& c) override {
    if (auto err = fault()) return err;
    return real_->NewChain(t, c);
  }
  errord::Result<std::vector<std::string>> ListTable(const std::string& t) override {
    return real_->ListTable(t);
  }
  errord::Error ApplyBatch(const std::string& t, const std::vector<std::string>& c) override {
    // A switch of its own, apart from fault(): a batch is one transaction, so it is refused as a
    // whole before the real client sees it, and it does not show in calls() or changes().
    if (failBatch) return errord::Error::New("injected batch failure");
    return real_->ApplyBatch(t, c);
  }
  bool failBatch = false;

 private:
  errord::Error fault() {
    ++changes_;
    // The short circuit matters: calls_ advances only while a failure is armed, whereas changes_
    // above counts from construction on. The test for equality makes one call fail instead of all
    // from the n-th onwards, so the code's own undo steps after the failure still work.
    if (failAt_ != 0 && ++calls_ == failAt_) return errord::Error::New("injected failure");
    return {};
  }
  std::unique_ptr<iptablesClient> real_;
  int calls_ = 0, failAt_ = 0, changes_ = 0;
  std::string failChain_;
};

// The ipset program, counting the commands run one at a time and the restores.
class CountingIPSet final : public ipsetClient {
 public:
  CountingIPSet() : real_(newCommandIPSet("ipset")) {}
  errord::Error Run(const std::vector<std::string>& args) override {
    ++single;
    return real_->Run(args);
  }
  // Not counted: reading a listing changes nothing, and the tests limit the number of changing
  // commands.
  errord::Result<std::string> Output(const std::vector<std::string>& args) override {
    return real_->Output(args);
  }
  errord::Error RunBatch(const std::vector<std::vector<std::string>>& commands) override {
    ++restores;
    auto err = real_->RunBatch(commands);
    // The message is kept although the error is also returned, because a caller that recovers by
    // running the commands singly would otherwise hide from the test that its restore was refused.
    if (err) failedRestores.push_back(err.Message());
    return err;
  }
  int single = 0, restores = 0;
  std::vector<std::string> failedRestores;

 private:
  std::unique_ptr<ipsetClient> real_;
};

// The two raw pointers borrow objects that the backend in b owns. They are valid while b lives and
// must not be used after a failed build, which leaves b null.
struct BuiltBackend {
  FaultyIPTables* v4 = nullptr;
  CountingIPSet* ipset = nullptr;
  std::unique_ptr<iptablesBackend> b;
};

// Builds a backend on the real programs with the counting and failing wrappers in between. No
// elements object is given, so with ipset set the grant changes go through "ipset restore", where
// CountingIPSet sees them. The ip6tables client is also left unset and is therefore never wrapped.
errord::Result<std::unique_ptr<iptablesBackend>> BuildWith(
    const std::function<void(FaultyIPTables&)>& arm, FaultyIPTables** v4 = nullptr,
    CountingIPSet** ipset = nullptr) {
  auto real = newCommandIPTables("iptables");
  EXPECT_TRUE(real.has_value());
  auto faulty = std::make_unique<FaultyIPTables>(std::move(*real));
  // Armed before the backend exists, since the constructor itself probes the host and fills the
  // barrier; a failure armed later could not reach those calls.
  if (arm) arm(*faulty);
  // Taken before the move below, after which the local owner is empty; the address stays good
  // because moving a unique_ptr does not move the object.
  if (v4) *v4 = faulty.get();
  iptablesHost host;
  host.client = std::move(faulty);
  auto counting = std::make_unique<CountingIPSet>();
  if (ipset) *ipset = counting.get();
  host.ipset = std::move(counting);
  return newIPTablesBackend({10, 0, 0, 1}, std::move(host));
}

BuiltBackend Build() {
  BuiltBackend out;
  auto b = BuildWith(nullptr, &out.v4, &out.ipset);
  EXPECT_TRUE(b.has_value()) << b.error().Message();
  if (b) out.b = std::move(*b);
  return out;
}

// An egress allow rule for a single port, the range's first and last being equal. An empty domain
// means any peer; a named one makes the rule match an ipset set instead.
TrafficRule Allow(uint8_t proto, uint16_t port, std::string domain = "") {
  TrafficRule r;
  r.Action = actionAllow;
  r.Directions = {directionEgress};
  r.Protocol = proto;
  // Must come before the next line, which moves the domain away and leaves its content
  // unspecified.
  r.PeerAny = domain.empty();
  r.PeerDomain = std::move(domain);
  r.PeerPortFirst = r.PeerPortLast = port;
  r.Priority = defaultRulePriority;
  return r;
}

persistedEntry Entry(uint64_t generation, std::vector<TrafficRule> rules) {
  persistedEntry e;
  e.IP = "10.0.0.2";
  e.HostVeth = "tap0";
  e.IfIndex = 5;
  e.Generation = generation;
  e.Policy.SchemaVersion = networkPolicySchemaV2;
  TrafficPolicy t;
  t.DefaultAction = t.IngressDefaultAction = actionDeny;
  t.EgressDefaultAction = actionDeny;
  t.Mode = policyModeStateful;
  t.Rules = std::move(rules);
  e.Policy.Traffic = t;
  return e;
}

TEST(IPTablesBackendRootTest, ConstructionProbesAndBarrier) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    // Switched off first, and read back, so that the "1" found after construction proves that the
    // backend turned it on rather than that the host had it already.
    std::ofstream("/proc/sys/net/bridge/bridge-nf-call-iptables") << "0\n";
    ASSERT_EQ(*util::ReadFile("/proc/sys/net/bridge/bridge-nf-call-iptables"), "0\n");
    // Leftovers of an interrupted probe, under the names the constructor uses. Creating a chain or
    // set that exists fails, so the constructor has to clear these first, including the chain that
    // still holds a rule.
    Sh({"iptables", "-N", "ZR-ACL4-PROBE"});
    Sh({"iptables", "-A", "ZR-ACL4-PROBE", "-j", "ACCEPT"});
    Sh({"ip6tables", "-N", "ZR-ACL6-PROBE"});
    Sh({"ipset", "create", "ZRACLPROBE", "hash:ip"});
    {
      auto b = Build();
      ASSERT_TRUE(b.b);
    }
    EXPECT_EQ(*util::ReadFile("/proc/sys/net/bridge/bridge-nf-call-iptables"), "1\n");
    EXPECT_EQ(*util::ReadFile("/proc/sys/net/bridge/bridge-nf-call-ip6tables"), "1\n");
    // The backend is already destroyed at this point. The barrier outlives it because close() was
    // not called: rules of sandboxes that survive a restart may still jump there.
    EXPECT_EQ(Ours("iptables"), (std::vector<std::string>{"-N ZR-ACL-DROP", "-A ZR-ACL-DROP -j DROP"}));
    EXPECT_TRUE(Ours("ip6tables").empty());
    EXPECT_TRUE(Lines(Sh({"ipset", "list", "-name"})).empty());

    // The barrier: kept, completed, or given its DROP in front of a stray rule.
    { auto b = Build(); }
    EXPECT_EQ(Ours("iptables"), (std::vector<std::string>{"-N ZR-ACL-DROP", "-A ZR-ACL-DROP -j DROP"}));
    // An empty barrier is dangerous: a packet that jumps to it falls off its end and returns to
    // the caller undropped. The next construction has to refill it.
    Sh({"iptables", "-F", "ZR-ACL-DROP"});
    { auto b = Build(); }
    EXPECT_EQ(Ours("iptables"), (std::vector<std::string>{"-N ZR-ACL-DROP", "-A ZR-ACL-DROP -j DROP"}));
    Sh({"iptables", "-I", "ZR-ACL-DROP", "1", "-j", "RETURN"});
    { auto b = Build(); }
    // The stray RETURN stood before the DROP and would have let packets out. The repair inserts a
    // DROP at the top and leaves the rest, which gives DROP, RETURN, DROP; with the first rule
    // matching everything, the later ones are never reached.
    EXPECT_EQ(Ours("iptables"), (std::vector<std::string>{"-N ZR-ACL-DROP", "-A ZR-ACL-DROP -j DROP",
                                                          "-A ZR-ACL-DROP -j RETURN",
                                                          "-A ZR-ACL-DROP -j DROP"}));

    // A probe the host refuses names the missing feature and leaves no probe behind.
    Sh({"iptables", "-F", "ZR-ACL-DROP"});
    // The barrier goes before the refused construction, so that the empty listing afterwards also
    // shows that no barrier is set up when a probe fails. The flush has to come first, as iptables
    // does not delete a chain that has rules.
    Sh({"iptables", "-X", "ZR-ACL-DROP"});
    auto refused = BuildWith([](FaultyIPTables& f) { f.failAppendsTo("ZR-ACL4-PROBE"); });
    ASSERT_FALSE(refused.has_value());
    // rfind with position 0 tests for a prefix: it yields 0 when the message starts with the text
    // and npos otherwise. What follows the prefix is left open.
    EXPECT_EQ(refused.error().Message().rfind(
                  "iptables ACL requires IPv4 physdev anti-spoof matching: injected append", 0),
              0u)
        << refused.error().Message();
    EXPECT_TRUE(Ours("iptables").empty());
    EXPECT_TRUE(Ours("ip6tables").empty());

    // A barrier that cannot be populated is not left behind empty.
    auto unpopulated = BuildWith([](FaultyIPTables& f) { f.failAppendsTo("ZR-ACL-DROP"); });
    ASSERT_FALSE(unpopulated.has_value());
    EXPECT_EQ(unpopulated.error().Message().rfind(
                  "populate network ACL drop barrier: injected append", 0),
              0u)
        << unpopulated.error().Message();
    EXPECT_TRUE(Ours("iptables").empty());

    // The empty directory takes the place of the kernel's bridge settings, as on a host without
    // br_netfilter. The error has to name the file under this path, which shows that procSysBridge
    // is honoured.
    testsupport::TempDir dir;
    iptablesHost host;
    host.procSysBridge = dir.path();
    auto missing = newIPTablesBackend({10, 0, 0, 1}, std::move(host));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().Message().rfind("iptables ACL requires br_netfilter and " + dir.path() +
                                                  "/bridge-nf-call-iptables=1: ",
                                              0),
              0u)
        << missing.error().Message();
  });
}

// The steps share one namespace and each starts from what the one before left: generation 3, its
// wrapped successor, a failed and then a successful switch to 5, the rollback, the damaged
// dispatcher and the cleanup. A step added in between has to leave the wrapped generation in force
// for those after it.
TEST(IPTablesBackendRootTest, InstallSwitchAndCleanup) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    auto b = Build();
    ASSERT_TRUE(b.b);
    std::vector<std::array<uint8_t, 4>> flushed;
    // Replaces the flow deletion by a recorder that reports success, so the number of flushes can
    // be checked without any flow in the kernel.
    b.b->deleteConntrackForIP = [&flushed](const std::array<uint8_t, 4>& ip) {
      flushed.push_back(ip);
      return errord::Error();
    };
    // The order of the rules matters: the domain rule has index 1, which ends its set name.
    // S0A0000020000000301 is S, address 0A000002, generation 00000003, rule 01.
    const auto gen3 = Entry(3, {Allow(kProtocolTCP, 443), Allow(kProtocolTCP, 80, "svc.example")});
    ASSERT_FALSE(b.b->apply(persistedEntry{}, gen3));
    // In each direction the anti-spoof drop stands before the jump. The jump matches the address
    // alone, so a packet leaving tap0 with a foreign source would skip the dispatcher; the drop in
    // front catches it by its interface.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "FORWARD"})),
              (std::vector<std::string>{
                  "-P FORWARD ACCEPT",
                  "-A FORWARD ! -d 10.0.0.2/32 -m physdev --physdev-out tap0 -j DROP",
                  "-A FORWARD -d 10.0.0.2/32 -j ZR-A-0A000002-I",
                  "-A FORWARD ! -s 10.0.0.2/32 -m physdev --physdev-in tap0 -j DROP",
                  "-A FORWARD -s 10.0.0.2/32 -j ZR-A-0A000002-E"}));
    // The hooks name this dispatcher and not the generation chain, so a switch can replace its
    // first rule while FORWARD, INPUT and OUTPUT stay untouched.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"})),
              (std::vector<std::string>{"-N ZR-A-0A000002-E", "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000003-E",
                                        "-A ZR-A-0A000002-E -j RETURN"}));
    // The order decides. DNS is settled first, then INVALID is dropped, then known connections
    // return, then the policy's rules, then the default. CONNMARK does not end the walk, so each
    // allow rule needs a second line with RETURN. The mark is 0xA5C10000 plus bit 1 for the source
    // side or bit 2 for the destination side; the mask 0xffff0001 leaves bit 2 alone, so two
    // sandboxes talking to each other can mark the same connection.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-G-0A000002-00000003-E"})),
              (std::vector<std::string>{
                  "-N ZR-G-0A000002-00000003-E",
                  "-A ZR-G-0A000002-00000003-E -d 10.0.0.1/32 -p tcp -m tcp --dport 53 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -p tcp -m tcp --dport 53 -j DROP",
                  "-A ZR-G-0A000002-00000003-E -d 10.0.0.1/32 -p udp -m udp --dport 53 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -p udp -m udp --dport 53 -j DROP",
                  "-A ZR-G-0A000002-00000003-E -m conntrack --ctstate INVALID -j DROP",
                  "-A ZR-G-0A000002-00000003-E -m conntrack --ctstate RELATED,ESTABLISHED --ctdir ORIGINAL -m connmark --mark 0xa5c10001/0xffff0001 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -m conntrack --ctstate RELATED,ESTABLISHED --ctdir REPLY -m connmark --mark 0xa5c10002/0xffff0002 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -p tcp -m tcp --dport 443 -m conntrack --ctstate NEW -j CONNMARK --set-xmark 0xa5c10001/0xffff0001",
                  "-A ZR-G-0A000002-00000003-E -p tcp -m tcp --dport 443 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -p tcp -m set --match-set S0A0000020000000301 dst -m tcp --dport 80 -m conntrack --ctstate NEW -j CONNMARK --set-xmark 0xa5c10001/0xffff0001",
                  "-A ZR-G-0A000002-00000003-E -p tcp -m set --match-set S0A0000020000000301 dst -m tcp --dport 80 -j RETURN",
                  "-A ZR-G-0A000002-00000003-E -j DROP"}));
    // IPv6 is dropped by interface alone, with no address in the rule, since a policy here covers
    // only IPv4.
    EXPECT_EQ(Lines(Sh({"ip6tables", "-S", "OUTPUT"})),
              (std::vector<std::string>{"-P OUTPUT ACCEPT",
                                        "-A OUTPUT -m physdev --physdev-out tap0 --physdev-is-bridged -j DROP"}));
    EXPECT_EQ(Lines(Sh({"ipset", "list", "-name"})), (std::vector<std::string>{"S0A0000020000000301"}));
    EXPECT_EQ(flushed.size(), 1u);

    // A generation 2^32 later shares the chain names: rebuilt behind the barrier and kept.
    auto wrapped = gen3;
    // Names carry the low 32 bits of the generation in eight hex digits: 2^32 + 3 is 0x100000003
    // and gives 00000003 again. The new chains therefore cannot be built beside the old ones, and
    // deleting the old generation by name afterwards would delete the new one.
    wrapped.Generation = (uint64_t{1} << 32) + 3;
    ASSERT_FALSE(b.b->apply(gen3, wrapped));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-I"})),
              (std::vector<std::string>{"-N ZR-A-0A000002-I", "-A ZR-A-0A000002-I -j ZR-G-0A000002-00000003-I",
                                        "-A ZR-A-0A000002-I -j RETURN"}));
    // The -N line and twelve rules, as listed above. Had the rebuild appended to the old chain
    // without clearing it, there would be 25.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-G-0A000002-00000003-E"})).size(), 13u);

    // A failing ingress append switches nothing: the old generation keeps serving.
    auto gen5 = gen3;
    gen5.Generation = 5;
    // Removes the domain rule, so generation 5 needs no set and the set listing tells the
    // generations apart.
    gen5.Policy.Traffic->Rules.pop_back();
    b.v4->failAppendsTo("ZR-G-0A000002-00000005-I");
    auto failed = b.b->apply(wrapped, gen5);
    EXPECT_EQ(failed.Message().rfind("populate network ACL chain ZR-G-0A000002-00000005-I: ", 0), 0u)
        << failed.Message();
    b.v4->clear();
    // Index 0 is the -N line, so index 1 is the dispatcher's first rule, the one that decides
    // where packets go.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
              "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000003-E");
    // Covers the egress chain too: whatever was built for generation 5 before the ingress append
    // failed must be gone again.
    for (const auto& l : Ours("iptables")) EXPECT_EQ(l.find("00000005"), std::string::npos) << l;

    // Rollback of a change brings the old generation back under its names and removes the
    // attempted one; the hooks stay as they were.
    const auto hooks = Lines(Sh({"iptables", "-S", "FORWARD"}));
    // The same switch that just failed now succeeds, so the failed attempt left nothing that
    // blocks a retry.
    ASSERT_FALSE(b.b->apply(wrapped, gen5));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
              "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000005-E");
    EXPECT_TRUE(Lines(Sh({"ipset", "list", "-name"})).empty());  // gen5 has no domain rule
    // The entry to return to comes first, the one to remove second. Generation 3's objects were
    // removed by the switch, so the rollback has to build them anew, which the set listing below
    // confirms.
    ASSERT_FALSE(b.b->rollback(wrapped, gen5));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
              "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000003-E");
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-I"}))[1],
              "-A ZR-A-0A000002-I -j ZR-G-0A000002-00000003-I");
    for (const auto& l : Ours("iptables")) EXPECT_EQ(l.find("00000005"), std::string::npos) << l;
    EXPECT_EQ(Lines(Sh({"ipset", "list", "-name"})), (std::vector<std::string>{"S0A0000020000000301"}));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "FORWARD"})), hooks);

    // A dispatcher with a foreign rule keeps its emergency drop.
    Sh({"iptables", "-A", "ZR-A-0A000002-I", "-p", "tcp", "-j", "RETURN"});
    auto foreign = b.b->forceStableBarrier("ZR-A-0A000002-I");
    EXPECT_EQ(foreign.Message().rfind("network ACL chain ZR-A-0A000002-I has an invalid dispatcher rule ", 0), 0u)
        << foreign.Message();
    // The DROP stays at the top although the call fails. An unknown rule could let packets pass,
    // so the dispatcher blocks everything until somebody resolves it.
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-I"}))[1], "-A ZR-A-0A000002-I -j DROP");
    Sh({"iptables", "-D", "ZR-A-0A000002-I", "-p", "tcp", "-j", "RETURN"});
    // A messy chain is made canonical.
    Sh({"iptables", "-A", "ZR-A-0A000002-I", "-j", "RETURN"});
    ASSERT_FALSE(b.b->forceStableBarrier("ZR-A-0A000002-I"));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-I"})),
              (std::vector<std::string>{"-N ZR-A-0A000002-I", "-A ZR-A-0A000002-I -j ZR-ACL-DROP",
                                        "-A ZR-A-0A000002-I -j RETURN"}));
    // Activation insists on starting from the barrier, so that no switch can go directly from one
    // generation to another. The egress dispatcher still points at its generation and is refused.
    auto notBarrier = b.b->activateStable("ZR-A-0A000002-E", "ZR-G-0A000002-00000003-E");
    EXPECT_EQ(notBarrier.Message(), "network ACL chain ZR-A-0A000002-E is not on the canonical drop barrier");
    // The ingress dispatcher was put on the barrier just above, so it is accepted; this also
    // brings the sandbox back to full service for the cleanup below.
    ASSERT_FALSE(b.b->activateStable("ZR-A-0A000002-I", "ZR-G-0A000002-00000003-I"));

    // Cleanup removes every object of the address, the sets of any generation included, and
    // resumes after a failure at any of its steps.
    Sh({"ipset", "create", "S0A0000020000000101", "hash:ip"});
    // A temporary set, marked by the T, for generation 2. Neither it nor the generation 1 set
    // above belongs to the entry passed to cleanup, so they can only be found by the address in
    // their names.
    Sh({"ipset", "create", "T0A0000020000000201", "hash:ip"});
    Sh({"ipset", "create", "S0A0000090000000101", "hash:ip"});  // another sandbox's
    // Each round lets the n-th mutating iptables call of a cleanup fail, then runs a second one
    // undisturbed. The loop ends once a cleanup makes fewer than n calls: if it needs 6, round 7
    // injects nothing. In that last round the second cleanup finds nothing left to remove and
    // still has to succeed.
    for (int n = 1;; ++n) {
      b.v4->failAt(n);
      (void)b.b->cleanup(wrapped);
      const int calls = b.v4->calls();
      b.v4->clear();
      // Whatever the failed pass left (a dispatcher whose deletion failed is only logged), the
      // next pass removes.
      ASSERT_FALSE(b.b->cleanup(wrapped)) << "after a failure at call " << n;
      EXPECT_EQ(Ours("iptables"), (std::vector<std::string>{"-N ZR-ACL-DROP", "-A ZR-ACL-DROP -j DROP"}))
          << "failure at call " << n;
      EXPECT_TRUE(Ours("ip6tables").empty());
      EXPECT_EQ(Lines(Sh({"ipset", "list", "-name"})), (std::vector<std::string>{"S0A0000090000000101"}));
      if (calls < n) break;
      // Installs the sandbox again for the next round. It comes after the break, so the loop ends
      // with no sandbox left, as close(false) below requires.
      ASSERT_FALSE(b.b->apply(persistedEntry{}, wrapped));
    }
    // With no entries left even the shared barrier goes, which is why the listing is now empty
    // instead of showing the two barrier lines.
    ASSERT_FALSE(b.b->close(false));
    EXPECT_TRUE(Ours("iptables").empty());
  });
}

using Bridged = testsupport::BridgedNamespaces;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Continues behind the inserted text, so a replacement that contains the searched text is not
  // replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Sorted, so that comparisons do not depend on the order in which ipset lists its sets.
std::vector<std::string> Sets() {
  auto names = Lines(Sh({"ipset", "list", "-name"}));
  std::sort(names.begin(), names.end());
  return names;
}

// Switches of several sandboxes in one batch end where the same switches one at a time end, domain
// sets and their grants included, in one "ipset restore" before the tables and one after them,
// even with a temporary set that an interrupted run left behind; a batch whose commit fails leaves
// every sandbox on its generation, sets included.
TEST(IPTablesBackendRootTest, BatchedSwitchesMatchSwitchesOneAtATime) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    auto be = Build();
    ASSERT_TRUE(be.b);
    auto& b = *be.b;
    const int64_t expires = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                (std::chrono::system_clock::now() + std::chrono::minutes(10))
                                    .time_since_epoch())
                                .count();
    // Each sandbox granted one peer of its own (192.0.2.<last byte of its address>) for its
    // domain rule, rule 1.
    auto peerOf = [](const std::string& ip) { return "192.0.2." + ip.substr(ip.rfind('.') + 1); };
    auto entry = [&](const std::string& ip, const std::string& veth, uint64_t generation) {
      persistedEntry e = Entry(generation, {Allow(kProtocolTCP, 443), Allow(kProtocolTCP, 80, "example.com")});
      e.IP = ip;
      e.HostVeth = veth;
      // The last field is the index of the rule the grant serves. It is 1 because the domain rule
      // is the second one in the entry; the expiry ten minutes ahead keeps the grant alive through
      // the whole test.
      e.DomainGrants = {{"example.com", peerOf(ip), expires, 1}};
      return e;
    };
    const std::vector<std::pair<std::string, std::string>> sandboxes = {
        {"10.0.0.2", "tap0"}, {"10.0.0.3", "tap1"}, {"10.0.0.4", "tap2"}};
    for (const auto& [ip, veth] : sandboxes) ASSERT_FALSE(b.apply(persistedEntry{}, entry(ip, veth, 1)));
    // What generation g looks like, from generation 1's listing.
    const auto v4 = Ours("iptables"), v6 = Ours("ip6tables");
    const auto sets = Sets();
    // Chain names carry "-<generation>-", set names (also in the rules) "<generation><rule>".
    auto at = [](const std::vector<std::string>& lines, uint64_t g, bool) {
      std::vector<std::string> out;
      for (const auto& l : lines) {
        // For g = 2, "-00000001-" becomes "-00000002-" in chain names, and "0000000101" becomes
        // "0000000201" in set names, where generation and rule index follow each other without a
        // dash. Dispatcher names hold no generation and stay.
        out.push_back(Replace(Replace(l, "-00000001-", errord::Sprintf("-%08X-", g)), "0000000101",
                              errord::Sprintf("%08X01", g)));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    // Every sandbox's live set of generation g holds its peer and nothing else.
    auto granted = [&](uint64_t g) {
      for (const auto& [ip, veth] : sandboxes) {
        const int last = std::stoi(ip.substr(ip.rfind('.') + 1));
        const std::string set = errord::Sprintf("S0A0000%02X%08X01", last, g);
        std::vector<std::string> members;
        bool in = false;
        for (const auto& l : Lines(Sh({"ipset", "list", set}))) {
          // The members follow the "Members:" header, so the flag is set after this test and the
          // header itself is not taken. Cutting at the first space drops the timeout, which
          // changes as time passes.
          if (in) members.push_back(l.substr(0, l.find(' ')));
          if (l == "Members:") in = true;
        }
        EXPECT_EQ(members, (std::vector<std::string>{peerOf(ip)})) << set;
      }
    };
    ASSERT_EQ(sets.size(), 3u);
    granted(1);

    // A temporary set of the coming generation, as a run stopped between its creation and the
    // swap leaves it.
    Sh({"ipset", "create", "T0A0000030000000201", "hash:ip", "family", "inet", "timeout", "3600",
        "maxelem", "4096"});
    // A stale member that no grant covers. If the batch reused the set without emptying it, this
    // address would become reachable after the swap; granted(2) below would then find two members.
    Sh({"ipset", "add", "T0A0000030000000201", "198.51.100.1"});
    // Reset after the setup, so that the counts below belong to the batch alone.
    be.ipset->single = be.ipset->restores = 0;
    ASSERT_TRUE(b.beginBatchLocked());
    for (const auto& [ip, veth] : sandboxes) {
      // While the batch is open, success only means that the change was queued; a failure to apply
      // it comes from commitBatchLocked.
      ASSERT_FALSE(b.applyLocked(entry(ip, veth, 1), entry(ip, veth, 2)));
    }
    // Nothing reaches the tables or the sets before the commit.
    EXPECT_EQ(Ours("iptables"), v4);
    // The one addition to the earlier sets is the temporary set that the test itself created
    // above.
    EXPECT_EQ(Sets(), sorted([&] {
                auto s = sets;
                s.push_back("T0A0000030000000201");
                return s;
              }()));
    EXPECT_EQ(be.ipset->restores, 0);
    ASSERT_FALSE(b.commitBatchLocked());
    // The batch's own path: the sets in one restore, the old ones destroyed in another, and no
    // command of the one-at-a-time fall-back.
    EXPECT_EQ(be.ipset->restores, 2);
    EXPECT_EQ(be.ipset->single, 0);
    EXPECT_TRUE(be.ipset->failedRestores.empty())
        << util::JoinStrings(be.ipset->failedRestores, "\n");
    EXPECT_EQ(sorted(Ours("iptables")), at(v4, 2, false));
    EXPECT_EQ(Ours("ip6tables"), v6);
    EXPECT_EQ(Sets(), at(sets, 2, true));
    granted(2);

    // A failed commit changes nothing; the switches one at a time then do what the batch would.
    be.v4->failBatch = true;
    ASSERT_TRUE(b.beginBatchLocked());
    for (const auto& [ip, veth] : sandboxes) {
      ASSERT_FALSE(b.applyLocked(entry(ip, veth, 2), entry(ip, veth, 3)));
    }
    auto failed = b.commitBatchLocked();
    EXPECT_EQ(failed.Message(), "injected batch failure");
    EXPECT_EQ(sorted(Ours("iptables")), at(v4, 2, false));
    EXPECT_EQ(Ours("ip6tables"), v6);
    const auto kept = Sets();
    // Checks just that the live sets are still there, since the failed commit may have left sets
    // prepared for generation 3. The exact comparison after the single switches shows that those
    // are used or removed by then.
    for (const auto& s : at(sets, 2, true)) {
      EXPECT_TRUE(std::find(kept.begin(), kept.end(), s) != kept.end()) << s;
    }
    granted(2);
    for (const auto& [ip, veth] : sandboxes) {
      ASSERT_FALSE(b.applyLocked(entry(ip, veth, 2), entry(ip, veth, 3)));
    }
    EXPECT_EQ(sorted(Ours("iptables")), at(v4, 3, false));
    EXPECT_EQ(Ours("ip6tables"), v6);
    EXPECT_EQ(Sets(), at(sets, 3, true));
    granted(3);
  });
}

TEST(IPTablesBackendRootTest, TrafficFollowsThePolicy) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    // Declared before the namespaces: the counter is killed before its directory goes.
    testsupport::TempDir dir;
    Bridged net;
    auto b = Build();
    ASSERT_TRUE(b.b);
    TrafficRule to443 = Allow(kProtocolTCP, 443);
    to443.PeerAny = false;
    to443.PeerIP = {10, 0, 0, 9};
    to443.PeerPrefix = 32;
    auto e = Entry(1, {to443});
    // The physdev rules match by interface name, so the entry must carry the name used by this
    // network instead of the default tap0.
    e.HostVeth = "vh0";
    ASSERT_FALSE(b.b->apply(persistedEntry{}, e));
    // Listeners also run on the ports that are expected to be blocked. A refused connection
    // because nobody listens would otherwise look the same as one stopped by the policy.
    net.listenTCP("peer", 443);
    net.listenTCP("peer", 80);
    net.listenTCP("sb", 22);
    // Allowed out, its replies pass though ingress denies; other ports and inbound do not.
    EXPECT_TRUE(Bridged::connects("sb", "10.0.0.9", 443));
    EXPECT_FALSE(Bridged::connects("sb", "10.0.0.9", 80));
    EXPECT_FALSE(Bridged::connects("peer", "10.0.0.2", 22));

    // A UDP sender of denied packets gets none through while the policy switches 100 times.
    const std::string counted = dir.Sub("udp-count");
    net.udpStream(counted);
    persistedEntry current = e;
    // Generations 2 to 101 with an unchanged policy, so any packet that arrives must have slipped
    // through during a switch.
    for (uint64_t g = 2; g <= 101; ++g) {
      persistedEntry next = current;
      next.Generation = g;
      ASSERT_FALSE(b.b->apply(current, next)) << "switch to " << g;
      // The next switch needs the entry really in force as its old one, because the chains to
      // remove are named after that generation.
      current = next;
    }
    // The counter's file appears with the first packet received, so a file that cannot be read
    // means none arrived. This proves something only together with the check at the end that the
    // stream does arrive once allowed.
    EXPECT_FALSE(util::ReadFile(counted).has_value())
        << "denied packets got through";
    EXPECT_TRUE(Bridged::connects("sb", "10.0.0.9", 443));
    // The sender and the counter do work: allowed, the packets arrive.
    persistedEntry open = current;
    open.Generation = 102;
    TrafficRule udp = Allow(kProtocolUDP, 9999);
    open.Policy.Traffic->Rules.push_back(udp);
    ASSERT_FALSE(b.b->apply(current, open));
    EXPECT_TRUE(testsupport::BridgedNamespaces::udpArrives(counted));
  });
}

// The timeout of an element in an "ipset list" text, or -1 when it is not listed.
int ElementTimeout(const std::string& listing, const std::string& address) {
  const std::string prefix = address + " timeout ";
  for (const std::string& line : Lines(listing)) {
    if (line.rfind(prefix, 0) == 0) return std::stoi(line.substr(prefix.size()));
  }
  return -1;
}

// Grant updates change the live set element by element, through ipset's netlink protocol or one
// "ipset restore" of the program: no barrier, no flushed flow, and nothing at all for an update
// that changes nothing.
TEST(IPTablesBackendRootTest, GrantsSetsAndConntrack) {
  CORVALOD_REQUIRE_ROOT();
  for (const bool netlink : {true, false}) {
    SCOPED_TRACE(netlink ? "netlink" : "ipset restore");
    testsupport::RunIsolated([netlink] {
      FaultyIPTables* v4 = nullptr;
      CountingIPSet* ipset = nullptr;
      auto real = newCommandIPTables("iptables");
      ASSERT_TRUE(real.has_value());
      auto faulty = std::make_unique<FaultyIPTables>(std::move(*real));
      v4 = faulty.get();
      iptablesHost host;
      host.client = std::move(faulty);
      auto counting = std::make_unique<CountingIPSet>();
      ipset = counting.get();
      host.ipset = std::move(counting);
      // Without this the elements object stays unset, and since an ipset client is given the
      // backend falls back to one "ipset restore" per change. The two passes thus cover both ways
      // with the same expectations.
      if (netlink) {
        auto nl = newNetlinkIPSetElements();
        ASSERT_TRUE(nl.has_value()) << nl.error().Message();
        host.elements = std::move(*nl);
      }
      auto built = newIPTablesBackend({10, 0, 0, 1}, std::move(host));
      ASSERT_TRUE(built.has_value()) << built.error().Message();
      auto& b = *built;
      const auto e = Entry(4, {Allow(kProtocolTCP, 443, "svc.example")});
      ASSERT_FALSE(b->apply(persistedEntry{}, e));
      int port = 1000;
      auto flow = [&port](const std::string& src, const std::string& dst, const std::string& rsrc) {
        // A fresh source port per flow, counted up before use: the first flow gets 1001 and the
        // second 1002, by which the listings below tell them apart.
        const std::string sport = std::to_string(++port);
        Sh({"conntrack", "-I", "-p", "tcp", "-s", src, "-d", dst, "-r", rsrc, "-q", src, "--sport",
             sport, "--dport", "443", "--reply-port-src", "443", "--reply-port-dst", sport,
             "--state", "ESTABLISHED", "-t", "600", "-u", "SEEN_REPLY"});
      };
      // Inserted after apply, since installing a sandbox flushes the flows of its address and
      // would remove them.
      flow("10.0.0.2", "192.0.2.10", "192.0.2.10");  // to the peer granted first (sport 1001)
      flow("10.0.0.2", "192.0.2.11", "192.0.2.11");  // to the peer granted next
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      auto first = e;
      // The expiry is in nanoseconds since the epoch, here 30 seconds ahead; the 0 is the index of
      // the entry's single rule, which also ends the set name S0A0000020000000400.
      first.DomainGrants = {{"svc.example", "192.0.2.10", now + 30'000'000'000, 0}};
      auto second = first;
      second.DomainGrants.push_back({"svc.example", "192.0.2.11", now + 90'000'000'000, 0});
      // Remembered after the installation, whose own commands would otherwise be counted in.
      const int singleBefore = ipset->single, restoresBefore = ipset->restores;
      const int iptablesBefore = v4->changes();
      ASSERT_FALSE(b->applyDomainGrants(e, first));
      ASSERT_FALSE(b->applyDomainGrants(first, second));
      ASSERT_FALSE(b->applyDomainGrants(second, second));  // nothing changed
      EXPECT_EQ(ipset->single, singleBefore) << "no program per address";
      // Three updates but two restores: the third has equal grants on both sides and must not
      // start the program. Over netlink no program runs at all.
      EXPECT_EQ(ipset->restores, restoresBefore + (netlink ? 0 : 2));
      EXPECT_EQ(v4->changes(), iptablesBefore) << "no dispatcher moved";
      const std::string set = Sh({"ipset", "list", "S0A0000020000000400"});
      // ipset reports whole seconds and counts down while the test runs, hence the tolerance of
      // one second.
      EXPECT_NEAR(ElementTimeout(set, "192.0.2.10"), 30, 1) << set;
      EXPECT_NEAR(ElementTimeout(set, "192.0.2.11"), 90, 1) << set;
      const std::string flows = Sh({"conntrack", "-L"});
      EXPECT_NE(flows.find("dst=192.0.2.10 sport=1001"), std::string::npos) << flows;
      EXPECT_NE(flows.find("dst=192.0.2.11 sport=1002"), std::string::npos) << flows;
      EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
                "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000004-E");

      // Taken back (an answer that did not reach the disk): the element goes, the flow stays.
      ASSERT_FALSE(b->applyDomainGrants(second, first));
      EXPECT_EQ(ElementTimeout(Sh({"ipset", "list", "S0A0000020000000400"}), "192.0.2.11"), -1);
      EXPECT_NE(Sh({"conntrack", "-L"}).find("dst=192.0.2.11 sport=1002"), std::string::npos);
      // A set that is gone is reported, with the set named.
      Sh({"iptables", "-F", "ZR-G-0A000002-00000004-E"});
      Sh({"ipset", "destroy", "S0A0000020000000400"});
      auto missing = b->applyDomainGrants(first, second);
      EXPECT_NE(missing.Message().find("S0A0000020000000400"), std::string::npos)
          << missing.Message();

      // Cleanup flushes every flow of the address and nothing else.
      flow("10.0.0.7", "10.0.0.8", "10.0.0.8");
      // Must succeed although the set is already destroyed and the egress generation chain is
      // empty.
      ASSERT_FALSE(b->cleanup(second));
      const std::string left = Sh({"conntrack", "-L"});
      EXPECT_EQ(left.find("10.0.0.2"), std::string::npos) << left;
      EXPECT_NE(left.find("src=10.0.0.7"), std::string::npos) << left;
    });
  }
}

TEST(IPTablesBackendRootTest, ManagerLeavesNothingBehind) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    // Declared before the manager, so that the directory with its database is removed after the
    // manager is gone.
    testsupport::TempDir dir;
    Sh({"ip", "link", "add", "tap0", "type", "bridge"});
    Config c;
    c.Backend = "iptables";
    c.BridgeIP = "10.0.0.1";
    c.Store = store::NewStoreImp(dir.Sub("metadata.db"));
    c.DisableProxy = true;
    Options o;
    o.pinDir = dir.Sub("pins");
    auto m = New(c, std::move(o));
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // Only the policy of the entry is passed on. The manager numbers the generations itself,
    // beginning with 1 for a registration.
    ASSERT_FALSE((*m)->Register({"a", "10.0.0.2", "tap0"}, Entry(1, {Allow(kProtocolTCP, 443)}).Policy));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
              "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000001-E");
    // The entry says generation 1 again, but the dispatcher moves to 00000002: the number comes
    // from the manager's own count.
    ASSERT_FALSE((*m)->SetPolicy("a", Entry(1, {Allow(kProtocolUDP, 53, "svc.example")}).Policy));
    EXPECT_EQ(Lines(Sh({"iptables", "-S", "ZR-A-0A000002-E"}))[1],
              "-A ZR-A-0A000002-E -j ZR-G-0A000002-00000002-E");
    ASSERT_FALSE((*m)->Remove("a"));
    // Closed after the last sandbox is removed, so the barrier has no users left and the listings
    // below must be empty, barrier included.
    ASSERT_FALSE((*m)->Close());
    EXPECT_TRUE(Ours("iptables").empty());
    EXPECT_TRUE(Ours("ip6tables").empty());
    EXPECT_TRUE(Lines(Sh({"ipset", "list", "-name"})).empty());
  });
}

}  // namespace
}  // namespace corvalod::networkacl
