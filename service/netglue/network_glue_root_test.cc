// The glue over the real iptables backend, in a network namespace of the test's own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "pkg/networkmanager/bridge/bridge.h"
#include "pkg/store/store.h"
#include "service/netglue/network_glue.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

using ::testing::ElementsAre;
using testsupport::RunCommand;
using testsupport::RunIsolated;
using testsupport::IptablesRules;

// The glue over the real iptables backend with local forwarding on, as successive runs of the
// daemon build it over one metadata store.
struct IptablesRuns {
  networkmanager::NatBackendRegistry registry;
  testsupport::TempDir dir;

  IptablesRuns() { networkmanager::bridge::RegisterNATBackends(registry); }
  std::shared_ptr<networkGlue> next() {
    return networkGlue::New(
               {nullptr, "iptables", true, store::NewStoreImp(dir.Sub("metadata.db")), &registry})
        .value();
  }
};

TEST(NetworkGlueRootTest, RulesInstalledBeforeARestartAreRemovedAfterIt) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    IptablesRuns runs;
    {
      auto glue = runs.next();
      ASSERT_FALSE(glue->setupDnatRules("sbox-a", {"tcp:8080:80", "udp:5353:53"}, "10.0.0.2"));
      EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 2u);
      EXPECT_EQ(IptablesRules("nat", "OUTPUT").size(), 2u);
      EXPECT_EQ(IptablesRules("filter", "FORWARD").size(), 2u);
    }
    auto restarted = runs.next();
    restarted->cleanupDnatRules("sbox-a");
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("nat", "OUTPUT").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
  });
}

// A daemon that starts over the forwarding rules a build before this one installed leaves only
// rules of the current form: one per forwarded port of a sandbox it re-adopts, none of one that
// is gone.
TEST(NetworkGlueRootTest, ARestartOverRulesOfTheEarlierFormLeavesOnlyTheCurrentForm) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    IptablesRuns runs;
    const std::vector<std::pair<std::string, std::string>> earlier{
        {"sbox-kept", "-p tcp --dport 8080 -j DNAT --to-destination 10.0.0.2:80"},
        {"sbox-kept", "-p udp --dport 5353 -j DNAT --to-destination 10.0.0.2:53"},
        {"sbox-gone", "-p tcp --dport 9090 -j DNAT --to-destination 10.0.0.3:90"}};
    {
      auto before = runs.next();
      ASSERT_FALSE(before->setupDnatRules("sbox-kept", {"tcp:8080:80", "udp:5353:53"}, "10.0.0.2"));
      ASSERT_FALSE(before->setupDnatRules("sbox-gone", {"tcp:9090:90"}, "10.0.0.3"));
    }
    // What the earlier build left: the same record, the port forwards in their earlier form.
    ASSERT_TRUE(RunCommand({"iptables", "-w", "-t", "nat", "-F", "PREROUTING"}).ok());
    for (const auto& [id, rule] : earlier) {
      std::vector<std::string> argv{"iptables", "-w", "-t", "nat", "-A", "PREROUTING"};
      std::istringstream words(rule);
      for (std::string w; words >> w;) argv.push_back(w);
      ASSERT_TRUE(RunCommand(argv).ok()) << id;
    }

    auto after = runs.next();
    EXPECT_THAT(after->cleanupDnatRulesExcept(
                    [](const std::string& id) { return id == "sbox-kept"; }),
                ElementsAre("sbox-gone"));
    after->upgradeDnatRules();
    auto rules = IptablesRules("nat", "PREROUTING");
    std::sort(rules.begin(), rules.end());
    EXPECT_EQ(rules, (std::vector<std::string>{
                         "-A PREROUTING ! -i sandbox0 -p tcp -m addrtype --dst-type LOCAL -m tcp "
                         "--dport 8080 -j DNAT --to-destination 10.0.0.2:80",
                         "-A PREROUTING ! -i sandbox0 -p udp -m addrtype --dst-type LOCAL -m udp "
                         "--dport 5353 -j DNAT --to-destination 10.0.0.2:53"}));
    EXPECT_EQ(IptablesRules("filter", "FORWARD").size(), 2u);
    EXPECT_EQ(IptablesRules("nat", "OUTPUT").size(), 2u);
    EXPECT_EQ(after->rulesOf("sbox-kept").size(), 2u);

    // The re-adopted sandbox's Delete leaves nothing.
    after->cleanupDnatRules("sbox-kept");
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("nat", "OUTPUT").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
  });
}

TEST(NetworkGlueRootTest, RefusedRuleLeavesNothingInstalled) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    networkmanager::NatBackendRegistry registry;
    networkmanager::bridge::RegisterNATBackends(registry);
    auto glue = networkGlue::New({nullptr, "iptables", false, nullptr, &registry}).value();
    auto err = glue->setupDnatRules("sbox-a", {"tcp:8080:80", "nosuchproto:9090:90"}, "10.0.0.2");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to add DNAT rule for nosuchproto:9090->10.0.0.2:90"))
        << err.Message();
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
    EXPECT_TRUE(glue->rulesOf("sbox-a").empty());
  });
}

}  // namespace
}  // namespace corvalod::server
