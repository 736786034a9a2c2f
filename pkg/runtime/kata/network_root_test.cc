// The link check of the network preparation on a real TAP and veth in the test's own namespace.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/networkmanager/netlink/netlink.h"
#include "pkg/runtime/kata/network.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

// A lease that passes validateKataNetworkResource for any non-empty name, so the link found under
// that name decides the outcome.
networkmanager::NetResource Lease(const std::string& name) {
  networkmanager::NetResource r;
  r.SchemaVersion = 1;
  r.EndpointType = "tap";
  r.GuestMAC = {0x02, 0, 0x0a, 0, 0, 0x07};
  r.Interface = networkmanager::HostInterface{.Name = name};
  r.Ip = "10.0.0.7";
  r.Mask = {255, 255, 255, 0};
  r.Gateway = "10.0.0.1";
  return r;
}

// Tries a veth, a missing link and a real TAP against the same bundle, with the refusals first so
// that their lack of output can be checked.
TEST(KataNetworkRoot, TapPassesVethFails) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    auto h = netlink::Handle::Open();
    ASSERT_TRUE(h);
    ASSERT_FALSE((*h)->LinkAddTap(netlink::TapOptions{.name = "ktap0"}));
    ASSERT_FALSE((*h)->LinkAddVeth("kveth0", "kveth1"));
    std::ofstream(dir.Sub("config.json"))
        << R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"network","path":"/x"}]}})";
    const std::string dan = dir.Sub("dan");

    // The lease claims to be a TAP, so only the kernel's link type can give the veth away.
    auto veth = prepareKataNetwork("sb1", dir.path(), Lease("kveth0"), dan);
    ASSERT_FALSE(veth);
    EXPECT_EQ(veth.error().Message(), R"(cached Kata endpoint kveth0 has type "veth", want tuntap)");
    auto missing = prepareKataNetwork("sb1", dir.path(), Lease("knone"), dan);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message().rfind("find cached Kata TAP knone: ", 0), 0u);
    // Both refusals happen before the first write, so neither file may exist yet.
    EXPECT_FALSE(std::filesystem::exists(dan + "/sb1.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("kata-network.json")));

    // The same id and bundle work after the failed attempts.
    auto tap = prepareKataNetwork("sb1", dir.path(), Lease("ktap0"), dan);
    ASSERT_TRUE(tap) << tap.error().Message();
    EXPECT_TRUE(std::filesystem::exists(dan + "/sb1.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.Sub("kata-network.json")));
    std::ifstream in(dir.Sub("config.json"));
    const auto spec = nlohmann::json::parse(in);
    // An emptied list is left out of the file; a const lookup of a missing key is undefined.
    EXPECT_TRUE(spec.value(nlohmann::json::json_pointer("/linux/namespaces"), nlohmann::json::array())
                    .empty())
        << spec.dump();
    // The pool's TAP stays through the clean-ups.
    cleanupKataNetwork(dir.path());
    // cleanupKataNetwork was given only the bundle, so it must have found this path in the state
    // file.
    EXPECT_FALSE(std::filesystem::exists(dan + "/sb1.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("kata-network.json")));
    // The recorded peer name is empty, so the TAP is not deleted. The returned clean-up then runs
    // with both files already gone, which it must tolerate.
    EXPECT_TRUE((*h)->LinkByName("ktap0"));
    (*tap)();
  });
}

}  // namespace
}  // namespace corvalod::runtime::kata
