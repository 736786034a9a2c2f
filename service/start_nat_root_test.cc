// Start's port mappings against the real NAT backends: iptables in a network namespace of the
// test's own, and the eBPF backend's checks (which need no host state).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/networkmanager/bpfnat/manager.h"
#include "pkg/networkmanager/bridge/bridge.h"
#include "service/rpc_test_harness.h"
#include "service/start.h"
#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod::server::testing {
namespace {

using testsupport::RunCommand;
using testsupport::RunIsolated;
using testsupport::IptablesRules;

constexpr const char* kHostIptables = "host-iptables";


// A harness whose service forwards ports through `backend`, registered as `name`.
void UpWith(Harness& h, const std::string& name, std::shared_ptr<networkmanager::NatBackend> backend) {
  h.natRegistry.Register(name, std::move(backend));
  h.Up();
}

v1::DeleteRequest DeleteOf(const std::string& id) {
  v1::DeleteRequest req;
  req.set_id(id);
  return req;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

// A mapping the check before the launch accepted used to reach iptables only after the sandbox
// had started, which read it otherwise and refused it; now what a backend would not forward is
// refused before anything is made.
TEST(StartNATRootTest, MappingsABackendWouldNotForwardAreRefusedBeforeAnythingIsMade) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    struct Backend {
      std::string name;
      std::shared_ptr<networkmanager::NatBackend> backend;
      std::vector<std::string> protocols;  // refused
    };
    const std::vector<Backend> backends = {
        {kHostIptables, std::make_shared<networkmanager::bridge::BridgeNatBackend>(),
         {"017", "0x11", "06", "+6", "010", "udplite", "icmp"}},
        {"bpfnat", std::make_shared<networkmanager::bpfnat::Manager>(),
         {"017", "06", "+6", "icmp", "1", "sctp"}},
    };
    for (const auto& b : backends) {
      SCOPED_TRACE(b.name);
      Harness h(HarnessOptions{.extraToml = "nat_backend = \"" + b.name + "\"\n"});
      UpWith(h, b.name, b.backend);
      std::vector<std::string> ports;
      for (const auto& p : b.protocols) ports.push_back(p + ":18093:80");
      ports.push_back("tcp:0:80");
      ports.push_back("udp:18093:0");
      for (const auto& port : ports) {
        SCOPED_TRACE(port);
        auto req = h.Request("sbox-p", {"/bin/sleep", "60"});
        req.add_ports(port);
        auto reply = h.client->Start(req);
        EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
            << reply.status.error_message();
        EXPECT_TRUE(reply.status.error_message().starts_with("invalid port mapping \"" + port + "\""))
            << reply.status.error_message();
        EXPECT_FALSE(h.runtimeOf("runsc")->StartConfigOf("sbox-p").has_value());
        EXPECT_TRUE(h.cgroup->leased().empty());
        EXPECT_TRUE(h.iface->leased().empty());
        EXPECT_TRUE(serviceInternals::registry(*h.svc).List().empty());
      }
      EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
      EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
    }
  });
}

// A host port another sandbox's rule holds is refused before the second sandbox is launched, with
// the answer the rule's set-up gives; once the first sandbox is gone the port is free again.
TEST(StartNATRootTest, AHostPortForwardedToAnotherSandboxIsRefusedBeforeTheLaunch) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Harness h(HarnessOptions{.extraToml = std::string("nat_backend = \"") + kHostIptables + "\"\n"});
    UpWith(h, kHostIptables, std::make_shared<networkmanager::bridge::BridgeNatBackend>());
    auto first = h.Request("sbox-a", {"/bin/sleep", "60"});
    first.add_ports("tcp:18095:80");
    auto a = h.client->Start(first);
    ASSERT_TRUE(a.ok()) << a.status.error_message();
    const std::string ipA = a.response.sandbox_ip();

    // The same port by number, as iptables lists it by name.
    auto second = h.Request("sbox-b", {"/bin/sleep", "60"});
    second.add_ports("udp:18096:53");
    second.add_ports("6:18095:80");
    auto b = h.client->Start(second);
    EXPECT_EQ(b.status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
    const std::string prefix = "failed to add DNAT rule for 6:18095->";
    const std::string cause = ":80: host port 6/18095 already targets " + ipA + ":80: already exists";
    EXPECT_TRUE(b.status.error_message().starts_with(prefix)) << b.status.error_message();
    EXPECT_TRUE(b.status.error_message().ends_with(cause)) << b.status.error_message();
    second.set_sandbox_id("sbox-b");
    startOutcome direct = startSandbox(serviceInternals::start(*h.svc), util::Background(), &second);
    EXPECT_TRUE(direct.response.message().starts_with("Failed to setup DNAT rules: " + prefix))
        << direct.response.message();
    // Never launched, so nothing to tear down.
    EXPECT_FALSE(h.runtimeOf("runsc")->StartConfigOf("sbox-b").has_value());
    EXPECT_EQ(Count(h.log->Lines(), "runtime.Delete sbox-b"), 0);
    EXPECT_EQ(IptablesRules("nat", "PREROUTING"),
              std::vector<std::string>{"-A PREROUTING ! -i sandbox0 -p tcp -m addrtype --dst-type "
                                       "LOCAL -m tcp --dport 18095 -j DNAT --to-destination " +
                                       ipA + ":80"});
    EXPECT_EQ(h.cgroup->leased().size(), 1u);
    EXPECT_EQ(h.iface->leased().size(), 1u);

    ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-a")).ok());
    // The teardown may go on after the answer.
    ASSERT_TRUE(Eventually([] { return IptablesRules("nat", "PREROUTING").empty(); }, 60s));
    auto again = h.client->Start(second);
    ASSERT_TRUE(again.ok()) << again.status.error_message();
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 2u);
    ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-b")).ok());
    EXPECT_TRUE(Eventually([] { return IptablesRules("nat", "PREROUTING").empty(); }, 60s));
  });
}

// What an initialised eBPF NAT needs of the host, in the test's own network namespace: an external
// device that carries the default route, the bridge with the sandboxes' range, forwarding on and
// the common ephemeral port range.
std::shared_ptr<networkmanager::bpfnat::Manager> InitialisedBpfnat() {
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "ext0p"},
           {"ip", "addr", "add", "203.0.113.10/24", "dev", "ext0"},
           {"ip", "link", "set", "ext0", "up"},
           {"ip", "link", "set", "ext0p", "up"},
           {"ip", "route", "add", "default", "via", "203.0.113.20"},
           {"ip", "link", "add", "sandbox0", "type", "bridge"},
           {"ip", "addr", "add", "10.0.0.1/22", "dev", "sandbox0"},
           {"ip", "link", "set", "sandbox0", "up"}}) {
    auto r = RunCommand(argv);
    EXPECT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.output;
  }
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"ipv4/ip_forward", "1"},
        {"ipv4/ip_local_port_range", "32768 60999"}}) {
    std::ofstream("/proc/sys/net/" + name) << value << "\n";
  }
  auto m = std::make_shared<networkmanager::bpfnat::Manager>();
  auto err = m->SetupSNATRules("10.0.0.1/22");
  EXPECT_FALSE(err) << err.Message();
  return err ? nullptr : m;
}

// A request that maps one host port of one protocol twice used to be launched, then rolled back
// when its second rule was refused (UNKNOWN, "... already exists"); now it is refused before
// anything is made, on both backends. One host port of two protocols is two forwards.
TEST(StartNATRootTest, AHostPortMappedTwiceInOneRequestIsRefusedBeforeAnythingIsMade) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto bpfnat = InitialisedBpfnat();
    ASSERT_TRUE(bpfnat);
    const std::vector<std::pair<std::string, std::shared_ptr<networkmanager::NatBackend>>> backends =
        {{kHostIptables, std::make_shared<networkmanager::bridge::BridgeNatBackend>()},
         {"bpfnat", bpfnat}};
    for (const auto& [name, backend] : backends) {
      SCOPED_TRACE(name);
      Harness h(HarnessOptions{.extraToml = "nat_backend = \"" + name + "\"\n"});
      UpWith(h, name, backend);
      auto req = h.Request("sbox-d", {"/bin/sleep", "60"});
      req.add_ports("tcp:18090:80");
      req.add_ports("6:18090:81");
      auto reply = h.client->Start(req);
      EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT)
          << reply.status.error_message();
      EXPECT_EQ(reply.status.error_message(),
                "invalid port mapping \"6:18090:81\": host port 18090 of protocol 6 is already "
                "mapped by \"tcp:18090:80\": invalid argument");
      EXPECT_FALSE(h.runtimeOf("runsc")->StartConfigOf("sbox-d").has_value());
      EXPECT_EQ(Count(h.log->Lines(), "runtime.Delete sbox-d"), 0);
      EXPECT_TRUE(h.cgroup->leased().empty());
      EXPECT_TRUE(h.iface->leased().empty());
      EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());

      auto both = h.Request("sbox-d", {"/bin/sleep", "60"});
      both.add_ports("tcp:18090:80");
      both.add_ports("udp:18090:80");
      auto started = h.client->Start(both);
      ASSERT_TRUE(started.ok()) << started.status.error_message();
      ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-d")).ok());
      ASSERT_TRUE(Eventually([&] { return h.iface->leased().empty(); }, 60s));
    }
    EXPECT_FALSE(bpfnat->CleanupSNATRules("10.0.0.1/22"));
  });
}

// The eBPF backend answers a host port another sandbox's forward holds as iptables does: before the
// launch, ALREADY_EXISTS, the same text.
TEST(StartNATRootTest, TheEBPFBackendRefusesAHeldHostPortAsIptablesDoes) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    auto bpfnat = InitialisedBpfnat();
    ASSERT_TRUE(bpfnat);
    {
      Harness h(HarnessOptions{.extraToml = "nat_backend = \"bpfnat\"\n"});
      UpWith(h, "bpfnat", bpfnat);
      auto first = h.Request("sbox-a", {"/bin/sleep", "60"});
      first.add_ports("tcp:18095:80");
      auto a = h.client->Start(first);
      ASSERT_TRUE(a.ok()) << a.status.error_message();
      auto second = h.Request("sbox-b", {"/bin/sleep", "60"});
      second.add_ports("6:18095:80");
      auto b = h.client->Start(second);
      EXPECT_EQ(b.status.error_code(), grpc::StatusCode::ALREADY_EXISTS)
          << b.status.error_message();
      EXPECT_TRUE(b.status.error_message().starts_with("failed to add DNAT rule for 6:18095->"))
          << b.status.error_message();
      EXPECT_TRUE(b.status.error_message().ends_with(
          ":80: host port 6/18095 already targets " + a.response.sandbox_ip() +
          ":80: already exists"))
          << b.status.error_message();
      EXPECT_FALSE(h.runtimeOf("runsc")->StartConfigOf("sbox-b").has_value());
      ASSERT_TRUE(h.client->Delete(DeleteOf("sbox-a")).ok());
    }
    EXPECT_FALSE(bpfnat->CleanupSNATRules("10.0.0.1/22"));
  });
}

// Starts that race for one host port may all find it free before their launch: the rule's
// set-up still lets exactly one of them have it.
TEST(StartNATRootTest, StartsRacingForAHostPortLeaveItToOne) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Harness h(HarnessOptions{.extraToml = std::string("nat_backend = \"") + kHostIptables + "\"\n"});
    UpWith(h, kHostIptables, std::make_shared<networkmanager::bridge::BridgeNatBackend>());
    constexpr int kStarts = 4;
    std::vector<std::thread> starts;
    std::vector<grpc::Status> results(kStarts);
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        auto req = h.Request("sbox-r" + std::to_string(i), {"/bin/sleep", "60"});
        req.add_ports("tcp:18097:80");
        results[i] = h.client->Start(req).status;
      });
    }
    for (auto& t : starts) t.join();
    int won = 0;
    for (const auto& status : results) {
      if (status.ok()) {
        ++won;
        continue;
      }
      EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_NE(status.error_message().find("host port tcp/18097 already targets"),
                std::string::npos)
          << status.error_message();
    }
    EXPECT_EQ(won, 1);
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 1u);
    EXPECT_EQ(IptablesRules("filter", "FORWARD").size(), 1u);
    EXPECT_EQ(serviceInternals::registry(*h.svc).List().size(), 1u);
  });
}

}  // namespace
}  // namespace corvalod::server::testing
