/*
 * Checks the parsing of port mapping texts, the choice of a NAT backend, and the glue's leases,
 * rule set-up, removal and restart handling, all without touching the host's network. The glue
 * under test talks to fakes that keep a log of the calls they receive, so a test can compare the
 * exact order of operations, and that can be told to fail a named operation. The NAT fake also
 * holds the rules currently installed, standing for host state. A restart is played by building a
 * second glue over the same store while the NAT fake lives on, so what the new glue knows can only
 * come from the store.
 */
#include "service/netglue/network_glue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/store/store.h"
#include "test/fakes/neighbour_fakes.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Compares whole error texts, so the wording, including the doubled space that " 80" leaves after
// "dstPort:", is part of what callers can rely on. One sandbox and one target address serve all
// rows, because the mapping text carries neither.
TEST(ParseDnatRuleTest, Table) {
  struct Case {
    std::string text;
    // Chooses the branch taken below: with an error text set, want is not looked at and stays
    // empty.
    std::string error;  // empty: success
    dnatRule want;
  };
  // The rows probe the edges of the 1..65535 range and of the digits-only rule. Leading zeros are
  // accepted and read as decimal, so "00053" is 53, while "000" is still port 0 and refused. A
  // sign or a blank is a syntax error, and a number too large is a range error, whether it passes
  // the limit by one (65536) or does not fit 64 bits. The protocol is not checked here: ":65535:1"
  // parses with an empty one, as judging it is left to the backend.
  const std::vector<Case> cases = {
      {"tcp:8080:80", "", {"tcp", 8080, "10.0.0.2", 80, "sbox-a"}},
      {"udp:00053:00053", "", {"udp", 53, "10.0.0.2", 53, "sbox-a"}},
      // A rule for port 0 matches nothing a client sends, or forwards to nowhere.
      {"udp:0:00053", "invalid dstPort: 0, err: port 0 cannot be forwarded", {}},
      {"tcp:8080:000", "invalid targetPort: 000, err: port 0 cannot be forwarded", {}},
      {":65535:1", "", {"", 65535, "10.0.0.2", 1, "sbox-a"}},
      {"tcp:8080",
       "invalid port format: tcp:8080, expected format: protocol:dstPort:targetPort", {}},
      {"tcp:1:2:3",
       "invalid port format: tcp:1:2:3, expected format: protocol:dstPort:targetPort", {}},
      {"tcp:65536:80",
       "invalid dstPort: 65536, err: strconv.ParseUint: parsing \"65536\": value out of range", {}},
      {"tcp:-1:80", "invalid dstPort: -1, err: strconv.ParseUint: parsing \"-1\": invalid syntax",
       {}},
      {"tcp:+80:80",
       "invalid dstPort: +80, err: strconv.ParseUint: parsing \"+80\": invalid syntax", {}},
      {"tcp::80", "invalid dstPort: , err: strconv.ParseUint: parsing \"\": invalid syntax", {}},
      {"tcp: 80:80",
       "invalid dstPort:  80, err: strconv.ParseUint: parsing \" 80\": invalid syntax", {}},
      {"tcp:80:99999999999999999999",
       "invalid targetPort: 99999999999999999999, err: strconv.ParseUint: parsing "
       "\"99999999999999999999\": value out of range",
       {}},
      {"tcp:80:8x",
       "invalid targetPort: 8x, err: strconv.ParseUint: parsing \"8x\": invalid syntax", {}},
  };
  for (const auto& c : cases) {
    // Adds the mapping text to each failure message, as the rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto got = parseDnatRule("sbox-a", c.text, "10.0.0.2");
    // The ASSERT comes before the result is read, since taking the value of a failed result, or
    // the error of a good one, is not valid.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Uses a registry of its own, so the outcome does not depend on what is registered process-wide.
// The empty name becomes "iptables", a known name comes back unchanged, and an unknown one is
// refused with the name in quotes.
TEST(ResolveNATBackendTest, DefaultsAndUnknownNames) {
  networkmanager::NatBackendRegistry registry;
  registry.Register("iptables", std::make_shared<fakes::FakeNATBackend>());
  registry.Register("bpfnat", std::make_shared<fakes::FakeNATBackend>());
  EXPECT_EQ(resolveNATBackend("", registry).value(), "iptables");
  EXPECT_EQ(resolveNATBackend("bpfnat", registry).value(), "bpfnat");
  auto bad = resolveNATBackend("nftables", registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported NAT backend \"nftables\"");
}

// Gives each test a fresh interface pool, registry and pair of NAT backends, so call logs and
// installed rules never leak between tests. The fixture's fakes outlive the glues built in a test
// body, which is what lets a test drop one glue and go on with another over the same host state.
class GlueTest : public ::testing::Test {
 protected:
  // Registers the two shared backends by name. A test with a special backend adds it to the same
  // registry before it sets up rules through it.
  void SetUp() override {
    registry_.Register("fake", backend_);
    registry_.Register("nolocal", nolocal_);
  }

  // Builds a glue over the fixture's fakes; by default without local forwarding and without a
  // store, so that rules live in memory only. The backend name is not looked up here: a glue for
  // an unregistered name is built without error and fails when it first has rules to install.
  std::shared_ptr<networkGlue> makeGlue(bool local = false, std::string backend = "fake",
                                           std::shared_ptr<store::DbStore> db = nullptr) {
    auto glue = networkGlue::New({iface_, std::move(backend), local, std::move(db), &registry_});
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(glue.has_value()) << glue.error().Message();
    return *glue;
  }

  std::shared_ptr<fakes::FakeInterfaceManager> iface_ =
      std::make_shared<fakes::FakeInterfaceManager>();
  // Offers local forwarding as well. Its removals therefore come in pairs, local rule first, even
  // for a glue that was built with local forwarding off.
  std::shared_ptr<fakes::FakeNATBackend> backend_ = std::make_shared<fakes::FakeNATBackend>();
  // The plain backend without local forwarding, for the case where the glue has to refuse and for
  // removals that make one call per rule.
  std::shared_ptr<fakes::FakeNATBackendBase> nolocal_ =
      std::make_shared<fakes::FakeNATBackendBase>();
  // Glues hold a plain pointer to this registry, so it has to outlive them.
  networkmanager::NatBackendRegistry registry_;
};

// The runtime decides the path into the pool: "runc" gets an endpoint of its own through
// AllocateEphemeral, "runsc" a pooled one through Allocate. The call log proves the choice, since
// both return a lease of the same type.
TEST_F(GlueTest, PrepareLeasesByRuntime) {
  auto glue = makeGlue();
  auto runc = glue->Prepare("runc", fakes::SandboxIDOf("sbox-a"));
  ASSERT_TRUE(runc.has_value()) << runc.error().Message();
  EXPECT_EQ(runc->config.Lifecycle, "ephemeral");
  // The lease text is what callers later hand to Deactivate, Release or Discard, so it has to
  // match the decoded record it came with.
  EXPECT_EQ(runc->resource, runc->config.ToString());
  auto runsc = glue->Prepare("runsc", fakes::SandboxIDOf("sbox-b"));
  ASSERT_TRUE(runsc.has_value());
  EXPECT_EQ(runsc->config.Ip, "10.0.0.3");
  EXPECT_THAT(iface_->calls(), ElementsAre("AllocateEphemeral sbox-a", "Allocate"));

  // An exhausted pool must stay recognisable by its error kind, so the check uses errord::Is
  // instead of comparing a text.
  iface_->failOn("Allocate", errord::Error(errord::ErrResourceExhausted));
  auto exhausted = glue->Prepare("kata", fakes::SandboxIDOf("sbox-c"));
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_TRUE(errord::Is(exhausted.error(), errord::ErrResourceExhausted));
}

// A lease that does not decode cannot be used by a sandbox, but the pool has already handed it
// out. Prepare gives it back with its raw text, as there is no decoded record to identify it by;
// otherwise the endpoint would stay leased with no owner.
TEST_F(GlueTest, MalformedLeaseIsRecycled) {
  auto glue = makeGlue();
  iface_->nextLeaseText("{not json");
  // Makes the return to the pool fail too, so that two errors compete: the caller must get the
  // parse error, and the failed recycling goes to the log as a warning.
  iface_->failOn("Recycle", errord::Error::New("pool refused"));
  logging::Capture capture;
  auto got = glue->Prepare("runsc", fakes::SandboxIDOf("sbox-a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::StartsWith("parse net device({not json) failed, err: "));
  EXPECT_THAT(iface_->calls(), ElementsAre("Allocate", "Recycle {not json"));
  bool warned = false;
  for (const auto& line : capture.Lines()) {
    if (line.find("recycle malformed network resource") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST_F(GlueTest, WithoutInterfacePool) {
  auto glue = networkGlue::New({nullptr, "fake", false, nullptr, &registry_}).value();
  EXPECT_EQ(glue->Prepare("runsc", fakes::SandboxIDOf("sbox-a")).error().Message(),
            "interface manager not configured");
  // An empty lease text succeeds even here, so it has to be tested before the pool is. A sandbox
  // without a network can thus be torn down on a node that has no interface pool.
  EXPECT_FALSE(glue->Release(""));
  EXPECT_FALSE(glue->Deactivate(""));
  EXPECT_FALSE(glue->Discard(""));
  EXPECT_EQ(glue->Release("x").Message(), "interface manager not configured");
  EXPECT_EQ(glue->Deactivate("x").Message(), "interface manager not configured");
  EXPECT_EQ(glue->Discard("x").Message(), "interface manager not configured");
}

TEST_F(GlueTest, PassesLeasesOn) {
  auto glue = makeGlue();
  EXPECT_FALSE(glue->Deactivate("l1"));
  EXPECT_FALSE(glue->Release("l2"));
  iface_->failOn("Discard", errord::Error::New("busy"));
  EXPECT_EQ(glue->Discard("l3").Message(), "busy");
  // Succeeds without reaching the pool, which is why the log below holds three calls and not four.
  // The failed Discard is among them, since the fake logs a call before failing it.
  EXPECT_FALSE(glue->Release(""));
  EXPECT_THAT(iface_->calls(), ElementsAre("Deactivate l1", "Release l2", "Discard l3"));
}

// Set-up handles one mapping completely, main rule then local rule, before it starts the next.
// Removal takes the mappings in the same order but reverses each pair, so the local rule goes
// first.
TEST_F(GlueTest, SetupInstallsAndCleanupRemovesInOrder) {
  auto glue = makeGlue(/*local=*/true);
  ASSERT_FALSE(glue->setupDnatRules("sbox-a", {"tcp:8080:80", "udp:5353:53"}, "10.0.0.2"));
  EXPECT_THAT(glue->rulesOf("sbox-a"),
              ElementsAre(dnatRule{"tcp", 8080, "10.0.0.2", 80, "sbox-a"},
                          dnatRule{"udp", 5353, "10.0.0.2", 53, "sbox-a"}));
  EXPECT_THAT(backend_->calls(),
              ElementsAre("SetupDNATRule tcp:8080->10.0.0.2:80",
                          "SetupLocalDNATRule tcp:8080->10.0.0.2:80",
                          "SetupDNATRule udp:5353->10.0.0.2:53",
                          "SetupLocalDNATRule udp:5353->10.0.0.2:53"));
  // Empties the log but not the installed rules, so the next comparison sees the removals alone.
  backend_->clearCalls();
  glue->cleanupDnatRules("sbox-a");
  EXPECT_THAT(backend_->calls(),
              ElementsAre("CleanupLocalDNATRule tcp:8080->10.0.0.2:80",
                          "CleanupDNATRule tcp:8080->10.0.0.2:80",
                          "CleanupLocalDNATRule udp:5353->10.0.0.2:53",
                          "CleanupDNATRule udp:5353->10.0.0.2:53"));
  EXPECT_THAT(backend_->installed(), IsEmpty());
  EXPECT_THAT(backend_->installedLocal(), IsEmpty());
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
}

// The backend named here is not registered, so success shows that an empty list returns before the
// backend is looked up. A sandbox that publishes nothing does not depend on a working NAT backend.
TEST_F(GlueTest, NoPortsDoesNothing) {
  auto glue = makeGlue(false, "missing-backend");
  EXPECT_FALSE(glue->setupDnatRules("sbox-a", {}, "10.0.0.2"));
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
}

// Both refusals concern the configuration and not a single rule, so they come before the first
// backend call and leave nothing to undo. The second case needs local forwarding switched on: the
// same kind of backend serves well with it off.
TEST_F(GlueTest, BackendChecksComeBeforeAnyRule) {
  auto missing = makeGlue(false, "missing-backend");
  EXPECT_EQ(missing->setupDnatRules("sbox-a", {"tcp:1:1"}, "10.0.0.2").Message(),
            "network manager not found for type: missing-backend");
  auto nolocal = makeGlue(true, "nolocal");
  EXPECT_EQ(nolocal->setupDnatRules("sbox-a", {"tcp:1:1"}, "10.0.0.2").Message(),
            "network manager nolocal does not support local DNAT");
  EXPECT_THAT(nolocal_->calls(), IsEmpty());
}

// The first text is good and is installed before the error of the second is returned. The undo
// asks for the local rule's removal too, although none was set up, because removal goes by what
// the backend offers and not by the glue's setting; removing an absent rule succeeds.
TEST_F(GlueTest, MalformedSecondRuleRollsBackFirst) {
  auto glue = makeGlue();
  auto err = glue->setupDnatRules("sbox-a", {"tcp:8080:80", "tcp:80"}, "10.0.0.2");
  EXPECT_EQ(err.Message(),
            "invalid port format: tcp:80, expected format: protocol:dstPort:targetPort");
  EXPECT_THAT(backend_->calls(),
              ElementsAre("SetupDNATRule tcp:8080->10.0.0.2:80",
                          "CleanupLocalDNATRule tcp:8080->10.0.0.2:80",
                          "CleanupDNATRule tcp:8080->10.0.0.2:80"));
  EXPECT_THAT(backend_->installed(), IsEmpty());
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
}

// The rule that failed is not removed, as it was never installed; the two before it go in reverse
// order, 2 then 1. This backend has no local forwarding, so each removal is a single call.
TEST_F(GlueTest, FailedRuleRollsBackNewestFirst) {
  // Fail the third set-up only.
  struct ThirdFails : fakes::FakeNATBackendBase {
    int n = 0;
    errord::Error SetupDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                uint16_t t) override {
      // Counts calls across the whole test: the mappings for ports 1 and 2 pass to the base and
      // are installed, the one for port 3 fails. The base is not reached then, so the failing call
      // is logged by hand to show up in the expected sequence.
      if (++n == 3) {
        (void)record("SetupDNATRule", "SetupDNATRule " + ruleText(p, d, ip, t) + " (fails)");
        return errord::Error::New("port taken");
      }
      return FakeNATBackendBase::SetupDNATRule(p, d, ip, t);
    }
  };
  auto third = std::make_shared<ThirdFails>();
  registry_.Register("third", third);
  auto glue = makeGlue(false, "third");
  auto err = glue->setupDnatRules("sbox-a", {"tcp:1:10", "tcp:2:20", "tcp:3:30"}, "10.0.0.2");
  EXPECT_EQ(err.Message(), "failed to add DNAT rule for tcp:3->10.0.0.2:30: port taken");
  EXPECT_THAT(third->calls(),
              ElementsAre("SetupDNATRule tcp:1->10.0.0.2:10", "SetupDNATRule tcp:2->10.0.0.2:20",
                          "SetupDNATRule tcp:3->10.0.0.2:30 (fails)",
                          "CleanupDNATRule tcp:2->10.0.0.2:20",
                          "CleanupDNATRule tcp:1->10.0.0.2:10"));
  EXPECT_THAT(third->installed(), IsEmpty());
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
}

// Here the failing mapping is half installed: its main rule is in place when its local rule fails.
// It is therefore removed first, with both removals attempted, and the complete earlier mapping
// follows.
TEST_F(GlueTest, LocalFailureRemovesThisRuleThenEarlierOnes) {
  struct SecondLocalFails : fakes::FakeNATBackend {
    int n = 0;
    errord::Error SetupLocalDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                     uint16_t t) override {
      // The first mapping's local rule is installed by the base; the second one's fails, after its
      // main rule was set up.
      if (++n == 2) {
        (void)record("SetupLocalDNATRule", "SetupLocalDNATRule " + ruleText(p, d, ip, t) + " (fails)");
        return errord::Error::New("no route");
      }
      return FakeNATBackend::SetupLocalDNATRule(p, d, ip, t);
    }
  };
  auto backend = std::make_shared<SecondLocalFails>();
  registry_.Register("second", backend);
  auto glue = makeGlue(true, "second");
  auto err = glue->setupDnatRules("sbox-a", {"tcp:1:10", "tcp:2:20"}, "10.0.0.2");
  EXPECT_EQ(err.Message(), "failed to add local DNAT rule for tcp:2->10.0.0.2:20: no route");
  EXPECT_THAT(backend->calls(),
              ElementsAre("SetupDNATRule tcp:1->10.0.0.2:10", "SetupLocalDNATRule tcp:1->10.0.0.2:10",
                          "SetupDNATRule tcp:2->10.0.0.2:20",
                          "SetupLocalDNATRule tcp:2->10.0.0.2:20 (fails)",
                          "CleanupLocalDNATRule tcp:2->10.0.0.2:20",
                          "CleanupDNATRule tcp:2->10.0.0.2:20",
                          "CleanupLocalDNATRule tcp:1->10.0.0.2:10",
                          "CleanupDNATRule tcp:1->10.0.0.2:10"));
  EXPECT_THAT(backend->installed(), IsEmpty());
  EXPECT_THAT(backend->installedLocal(), IsEmpty());
}

// A Delete may come for a sandbox that never published a port, so an unknown identifier makes no
// backend call and writes no log line.
TEST_F(GlueTest, CleanupWithoutRulesDoesNothing) {
  auto glue = makeGlue();
  logging::Capture capture;
  glue->cleanupDnatRules("sbox-unknown");
  EXPECT_THAT(backend_->calls(), IsEmpty());
  EXPECT_THAT(capture.Lines(), IsEmpty());
}

// A failing removal must not stop the others, nor keep the rule on record: cleanup returns
// nothing, so the warning in the log is the one trace of it.
TEST_F(GlueTest, CleanupFailureForgetsRuleAndGoesOn) {
  auto glue = makeGlue();
  ASSERT_FALSE(glue->setupDnatRules("sbox-a", {"tcp:1:10", "tcp:2:20"}, "10.0.0.2"));
  backend_->failOn("CleanupDNATRule", errord::Error::New("iptables busy"));
  backend_->clearCalls();
  logging::Capture capture;
  glue->cleanupDnatRules("sbox-a");
  // Two mappings with two removals each give four calls: the failure on the first mapping did not
  // cut the second short.
  EXPECT_EQ(backend_->calls().size(), 4u);
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
  int warnings = 0;
  for (const auto& line : capture.Lines()) {
    if (line.find("failed to delete DNAT rule for tcp:") != std::string::npos &&
        line.find("cleanup DNAT: iptables busy") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2);
  // A second removal has nothing left to do.
  backend_->clearCalls();
  glue->cleanupDnatRules("sbox-a");
  EXPECT_THAT(backend_->calls(), IsEmpty());
}

// Uses the real store on disk, so the record goes through its actual encoding and a newly opened
// store, which the in-memory one would not show.
TEST_F(GlueTest, RulesSurviveRestartInTheRealStore) {
  testsupport::TempDir dir;
  auto db = store::NewStoreImp(dir.Sub("metadata.db"));
  {
    // Destroying this glue at the end of the block removes nothing from the backend, just as a
    // stopped daemon leaves its rules on the host.
    auto before = makeGlue(true, "fake", db);
    ASSERT_FALSE(before->setupDnatRules("sbox-a", {"tcp:8080:80", "udp:53:53"}, "10.0.0.2"));
    ASSERT_FALSE(before->setupDnatRules("sbox-b", {"tcp:9090:90"}, "10.0.0.3"));
  }
  // The daemon restarts: a new glue over the same store; the backend's rules are host state.
  auto after = makeGlue(true, "fake", store::NewStoreImp(dir.Sub("metadata.db")));
  EXPECT_EQ(after->rulesOf("sbox-a").size(), 2u);
  after->cleanupDnatRules("sbox-a");
  // Three rules were installed and the two of sbox-a are gone, which shows that the new glue read
  // from the store both what to remove and what belongs to another sandbox.
  EXPECT_THAT(backend_->installed(), ElementsAre("tcp:9090->10.0.0.3:90"));
  EXPECT_THAT(backend_->installedLocal(), ElementsAre("tcp:9090->10.0.0.3:90"));

  // And again: only sbox-b is left in the record.
  auto third = makeGlue(true, "fake", store::NewStoreImp(dir.Sub("metadata.db")));
  EXPECT_THAT(third->rulesOf("sbox-a"), IsEmpty());
  third->cleanupDnatRules("sbox-b");
  EXPECT_THAT(backend_->installed(), IsEmpty());
  // Reads through the store opened first, which must see what the later ones wrote to the same
  // file.
  EXPECT_THAT(makeGlue(true, "fake", db)->rulesOf("sbox-b"), IsEmpty());
}

// The predicate stands for the registry of sandboxes after a restart. What it does not know is
// removed from the backend and from the record; what it knows stays untouched in both.
TEST_F(GlueTest, StaleEntriesAreCleanedAgainstTheLiveSandboxes) {
  auto db = std::make_shared<fakes::MemoryStore>();
  {
    auto before = makeGlue(false, "fake", db);
    ASSERT_FALSE(before->setupDnatRules("sbox-live", {"tcp:1:10"}, "10.0.0.2"));
    ASSERT_FALSE(before->setupDnatRules("sbox-gone", {"tcp:2:20"}, "10.0.0.3"));
  }
  auto after = makeGlue(false, "fake", db);
  EXPECT_THAT(after->cleanupDnatRulesExcept([](const std::string& id) { return id == "sbox-live"; }),
              ElementsAre("sbox-gone"));
  EXPECT_THAT(backend_->installed(), ElementsAre("tcp:1->10.0.0.2:10"));
  // Two more glues over the same store confirm that the outcome was written down and is not just
  // held in the memory of the one that cleaned.
  EXPECT_EQ(makeGlue(false, "fake", db)->rulesOf("sbox-live").size(), 1u);
  EXPECT_THAT(makeGlue(false, "fake", db)->rulesOf("sbox-gone"), IsEmpty());
}

// A Delete takes the rules from the backend first but keeps their record until the sandbox is
// gone from the registry: a restart in between gives a sandbox it still holds its rules back.
TEST_F(GlueTest, WithdrawnRulesComeBackForASandboxStillRegistered) {
  auto db = std::make_shared<fakes::MemoryStore>();
  {
    // The three sandboxes stand for three points at which a Delete can be cut short: sbox-kept
    // before it left the registry, sbox-gone after leaving it but before its rules were forgotten,
    // and sbox-done after the whole sequence.
    auto before = makeGlue(true, "fake", db);
    ASSERT_FALSE(before->setupDnatRules("sbox-kept", {"tcp:1:10", "udp:2:20"}, "10.0.0.2"));
    ASSERT_FALSE(before->setupDnatRules("sbox-gone", {"tcp:3:30"}, "10.0.0.3"));
    ASSERT_FALSE(before->setupDnatRules("sbox-done", {"tcp:4:40"}, "10.0.0.4"));
    before->withdrawDnatRules("sbox-kept");
    before->withdrawDnatRules("sbox-gone");
    before->withdrawDnatRules("sbox-done");
    before->forgetDnatRules("sbox-done");
    EXPECT_THAT(backend_->installed(), IsEmpty());
    // Withdrawn rules no longer count as installed, so rulesOf does not list them although the
    // store still does.
    EXPECT_THAT(before->rulesOf("sbox-kept"), IsEmpty());
  }
  // Killed there; the restart finds sbox-kept still registered.
  auto after = makeGlue(true, "fake", db);
  EXPECT_THAT(after->restoreWithdrawnDnatRules(
                  [](const std::string& id) { return id == "sbox-kept"; }),
              ElementsAre("sbox-kept"));
  EXPECT_THAT(backend_->installed(), ElementsAre("tcp:1->10.0.0.2:10", "udp:2->10.0.0.2:20"));
  EXPECT_THAT(backend_->installedLocal(), ElementsAre("tcp:1->10.0.0.2:10", "udp:2->10.0.0.2:20"));
  EXPECT_EQ(after->rulesOf("sbox-kept").size(), 2u);
  // Nothing is withdrawn any more: the next restart restores nothing, and the Delete removes them.
  auto third = makeGlue(true, "fake", db);
  // This predicate accepts any identifier, so a withdrawn entry left in the store would be put
  // back here. The empty result shows that sbox-kept moved to the installed rules and that
  // sbox-gone was forgotten, not merely skipped.
  EXPECT_THAT(third->restoreWithdrawnDnatRules([](const std::string&) { return true; }), IsEmpty());
  third->cleanupDnatRules("sbox-kept");
  EXPECT_THAT(backend_->installed(), IsEmpty());
  EXPECT_THAT(makeGlue(true, "fake", db)->rulesOf("sbox-kept"), IsEmpty());
}

// If the daemon died between installing a rule and recording it, nobody would know the rule. The
// test looks at the store from inside the backend call, the one moment at which the order of the
// two steps can be seen.
TEST_F(GlueTest, RulesAreRecordedBeforeTheyAreInstalled) {
  auto db = std::make_shared<fakes::MemoryStore>();
  // A backend that looks at the store when its first rule is set up.
  struct Peeking : fakes::FakeNATBackendBase {
    std::shared_ptr<fakes::MemoryStore> db;
    std::optional<std::string> seen;
    errord::Error SetupDNATRule(const std::string& p, uint16_t d, const std::string& ip,
                                uint16_t t) override {
      // Keeps what the first call saw. A missing record is noted as an empty text, so an unset
      // value still means that the backend was never called.
      if (!seen) seen = db->raw(std::string(kPortForwardStateKey)).value_or("");
      return FakeNATBackendBase::SetupDNATRule(p, d, ip, t);
    }
  };
  auto peeking = std::make_shared<Peeking>();
  peeking->db = db;
  registry_.Register("peeking", peeking);
  auto glue = makeGlue(false, "peeking", db);
  ASSERT_FALSE(glue->setupDnatRules("sbox-a", {"tcp:8080:80"}, "10.0.0.2"));
  ASSERT_TRUE(peeking->seen.has_value());
  EXPECT_NE(peeking->seen->find("\"DstPort\":8080"), std::string::npos) << *peeking->seen;

  // A failed set-up forgets its rules in the store as well.
  peeking->failOn("SetupDNATRule", errord::Error::New("refused"));
  EXPECT_TRUE(glue->setupDnatRules("sbox-b", {"tcp:9090:90"}, "10.0.0.3"));
  auto reloaded = makeGlue(false, "peeking", db);
  EXPECT_THAT(reloaded->rulesOf("sbox-b"), IsEmpty());
  // Undoing the failed set-up takes out the rules of sbox-b alone; the earlier sandbox keeps its
  // record.
  EXPECT_EQ(reloaded->rulesOf("sbox-a").size(), 1u);
}

// Without a record, an installed rule could not be removed after a restart, so a failed write ends
// the set-up before the backend is called.
TEST_F(GlueTest, StoreFailureInstallsNothing) {
  auto db = std::make_shared<fakes::MemoryStore>();
  auto glue = makeGlue(false, "fake", db);
  // Set after the glue is built, so it is the set-up's own write that fails.
  db->failOn("StoreRaw", errord::Error::New("disk full"));
  auto err = glue->setupDnatRules("sbox-a", {"tcp:8080:80"}, "10.0.0.2");
  EXPECT_EQ(err.Message(), "persist port forwarding state: disk full");
  EXPECT_THAT(backend_->calls(), IsEmpty());
  EXPECT_THAT(glue->rulesOf("sbox-a"), IsEmpty());
}

// A record that does not decode is kept aside, logged once and replaced by an empty one: the
// glue starts, and a second start finds a good record.
TEST_F(GlueTest, DamagedRecordIsKeptAsideAndStartsEmpty) {
  const std::string key(kPortForwardStateKey);
  const std::string aside = key + ".damaged";
  // Each text breaks at a deeper level: no JSON at all, a list as the whole record, a list where
  // the sandboxes belong, an object where a rule list belongs, and a port beyond 16 bits. Cut down
  // to 16 bits, 70000 would become 4464 and name a port nobody asked for, so it counts as damage.
  const std::vector<std::string> damaged = {
      "garbage",
      "[]",
      R"({"Version":1,"Sandboxes":[]})",
      R"({"Version":1,"Sandboxes":{"sbox-a":{}}})",
      R"({"Version":1,"Sandboxes":{"sbox-a":[{"Protocol":"tcp","DstPort":70000}]}})",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    auto db = std::make_shared<fakes::MemoryStore>();
    db->setRaw(key, text);
    logging::Capture capture;
    auto glue = networkGlue::New({iface_, "fake", false, db, &registry_});
    ASSERT_TRUE(glue.has_value()) << glue.error().Message();
    // The copy must match the damaged text byte for byte, as it is all that is left to tell which
    // rules were installed.
    EXPECT_EQ(db->raw(aside).value_or("<none>"), text);
    EXPECT_EQ(db->raw(key).value_or("<none>"), R"({"Version":1,"Sandboxes":{}})");
    int errors = 0;
    for (const auto& line : capture.Lines()) {
      if (line.find("level=error") == std::string::npos) continue;
      errors++;
      EXPECT_THAT(line, HasSubstr("port forwarding state is damaged (decode portForwardState: "));
      // The quotes around the key are expected with a backslash because the log line puts the
      // message itself in quotes.
      EXPECT_THAT(line, HasSubstr("kept aside as \\\"portForwardState.damaged\\\""));
    }
    EXPECT_EQ(errors, 1);
    // It works from there on.
    ASSERT_FALSE((*glue)->setupDnatRules("sbox-b", {"tcp:9090:90"}, "10.0.0.3"));
    auto again = networkGlue::New({iface_, "fake", false, db, &registry_});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)->rulesOf("sbox-b").size(), 1u);
  }
}

// With the store refusing writes, the log is the last place that can hold the damaged text.
// Start-up still succeeds, since a glue without its old rules can serve new sandboxes.
TEST_F(GlueTest, DamagedRecordThatCannotBeKeptAsideIsLoggedWhole) {
  auto db = std::make_shared<fakes::MemoryStore>();
  // Valid JSON of the wrong shape, a number where the sandboxes belong, so it loads and then fails
  // to decode.
  db->setRaw(std::string(kPortForwardStateKey), "{\"Sandboxes\":7}");
  db->failOn("StoreRaw", errord::Error::New("disk full"));
  logging::Capture capture;
  auto glue = networkGlue::New({iface_, "fake", false, db, &registry_});
  ASSERT_TRUE(glue.has_value()) << glue.error().Message();
  EXPECT_THAT((*glue)->rulesOf("sbox-a"), IsEmpty());
  int errors = 0;
  for (const auto& line : capture.Lines()) {
    if (line.find("level=error") == std::string::npos) continue;
    errors++;
    EXPECT_THAT(line, HasSubstr("could not be kept aside (disk full)"));
    EXPECT_THAT(line, HasSubstr("Sandboxes"));
  }
  EXPECT_EQ(errors, 1);
}

// A failed read is not treated like damage: the record may be intact, and starting empty could
// overwrite it and lose track of installed rules. Construction fails instead, and a store that
// merely lacks the record is told apart from one that cannot be read.
TEST_F(GlueTest, UnreadableStoreStillFailsConstruction) {
  auto db = std::make_shared<fakes::MemoryStore>();
  db->failOn("LoadRaw", errord::Error::New("i/o error"));
  auto glue = networkGlue::New({iface_, "fake", false, db, &registry_});
  ASSERT_FALSE(glue.has_value());
  EXPECT_EQ(glue.error().Message(), "load port forwarding state: i/o error");
  // A store without the record starts empty.
  auto fresh = networkGlue::New({iface_, "fake", false, std::make_shared<fakes::MemoryStore>(), &registry_});
  ASSERT_TRUE(fresh.has_value());
}

}  // namespace
}  // namespace corvalod::server
