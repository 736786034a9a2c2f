// The glue over the real iptables backend, in a network namespace of the test's own.

#include <gtest/gtest.h>

#include "pkg/networkmanager/bridge/bridge.h"
#include "pkg/store/store.h"
#include "service/netglue/network_glue.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::server {
namespace {

using testsupport::RunCommand;
using testsupport::RunIsolated;
using testsupport::IptablesRules;


TEST(NetworkGlueRootTest, RulesInstalledBeforeARestartAreRemovedAfterIt) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    networkmanager::NatBackendRegistry registry;
    networkmanager::bridge::RegisterNATBackends(registry);
    testsupport::TempDir dir;
    const std::string db_path = dir.Sub("metadata.db");
    {
      auto glue =
          networkGlue::New({nullptr, "iptables", true, store::NewStoreImp(db_path), &registry})
              .value();
      ASSERT_FALSE(glue->setupDnatRules("sbox-a", {"tcp:8080:80", "udp:5353:53"}, "10.0.0.2"));
      EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 2u);
      EXPECT_EQ(IptablesRules("nat", "OUTPUT").size(), 2u);
      EXPECT_EQ(IptablesRules("filter", "FORWARD").size(), 2u);
    }
    auto restarted =
        networkGlue::New({nullptr, "iptables", true, store::NewStoreImp(db_path), &registry})
            .value();
    restarted->cleanupDnatRules("sbox-a");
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
