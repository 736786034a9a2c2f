#include "pkg/networkmanager/bridge/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <tuple>

#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod::networkmanager::bridge {
namespace {

using testsupport::RunCommand;
using testsupport::RunIsolated;
using testsupport::IptablesRules;


// Runs iptables for real, except that every append to FORWARD fails.
Runner FailingForwardAppends() {
  return [](const util::Command& cmd) {
    const auto& a = cmd.args;
    if (std::find(a.begin(), a.end(), "-A") != a.end() &&
        std::find(a.begin(), a.end(), "FORWARD") != a.end()) {
      util::ProcessResult res;
      res.started = true;
      res.status.exit_code = 4;
      res.err = res.status.Err();
      res.stderr_data = "iptables: injected failure.\n";
      return res;
    }
    return util::Run(util::Context::Background(), cmd);
  };
}

TEST(BridgeNetworkManagerTest, SourceNATIsInstalledOnceAndRemovedOnce) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    BridgeNatBackend nm;
    EXPECT_FALSE(nm.CleanupSNATRules("10.0.0.1/22"));  // nothing there yet
    ASSERT_FALSE(nm.SetupSNATRules("10.0.0.1/22"));
    ASSERT_FALSE(nm.SetupSNATRules("10.0.0.1/22"));
    EXPECT_EQ(IptablesRules("nat", "POSTROUTING"),
              std::vector<std::string>{"-A POSTROUTING -s 10.0.0.0/22 -j MASQUERADE"});
    ASSERT_FALSE(nm.CleanupSNATRules("10.0.0.1/22"));
    EXPECT_TRUE(IptablesRules("nat", "POSTROUTING").empty());
    EXPECT_FALSE(nm.CleanupSNATRules("10.0.0.1/22"));
  });
}

TEST(BridgeNetworkManagerTest, PortMappingRulesAndTheirRemoval) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    BridgeNatBackend nm;
    const std::vector<std::string> prerouting{
        "-A PREROUTING ! -i sandbox0 -p tcp -m addrtype --dst-type LOCAL -m tcp --dport 8080 -j "
        "DNAT --to-destination 10.0.0.2:80"};
    const std::vector<std::string> forward{"-A FORWARD -d 10.0.0.2/32 -p tcp -m tcp --dport 80 -j ACCEPT"};
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80));
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80));  // nothing added twice
    EXPECT_EQ(IptablesRules("nat", "PREROUTING"), prerouting);
    EXPECT_EQ(IptablesRules("filter", "FORWARD"), forward);

    ASSERT_FALSE(nm.CleanupDNATRule("tcp", 8080, "10.0.0.2", 80));
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
    EXPECT_FALSE(nm.CleanupDNATRule("tcp", 8080, "10.0.0.2", 80));

    // Only the FORWARD rule left: it goes, and the call succeeds.
    ASSERT_TRUE(RunCommand({"iptables", "-w", "-A", "FORWARD", "-p", "udp", "-d", "10.0.0.3",
                            "--dport", "53", "-j", "ACCEPT"}).ok());
    EXPECT_FALSE(nm.CleanupDNATRule("udp", 5353, "10.0.0.3", 53));
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());

    ASSERT_FALSE(nm.SetupLocalDNATRule("tcp", 8080, "10.0.0.2", 80));
    ASSERT_FALSE(nm.SetupLocalDNATRule("tcp", 8080, "10.0.0.2", 80));
    EXPECT_EQ(IptablesRules("nat", "OUTPUT"),
              std::vector<std::string>{"-A OUTPUT -p tcp -m addrtype --dst-type LOCAL -m tcp "
                                       "--dport 8080 -j DNAT --to-destination 10.0.0.2:80"});
    ASSERT_FALSE(nm.CleanupLocalDNATRule("tcp", 8080, "10.0.0.2", 80));
    EXPECT_TRUE(IptablesRules("nat", "OUTPUT").empty());
    EXPECT_FALSE(nm.CleanupLocalDNATRule("tcp", 8080, "10.0.0.2", 80));

    EXPECT_FALSE(nm.SetupNetworkRulesForActivating("", ""));
    EXPECT_FALSE(nm.CleanupNetworkRulesForActivating(""));
  });
}

TEST(BridgeNetworkManagerTest, AHostPortForwardsToOnePlaceOnly) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    BridgeNatBackend nm;
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80));
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80));
    // iptables lists "-p 6" as "-p tcp": protocols are the same by number, not by text.
    for (auto [proto, ip, port] : {std::tuple{"tcp", "10.0.0.3", 80}, std::tuple{"TCP", "10.0.0.3", 80},
                                   std::tuple{"tcp", "10.0.0.2", 81}, std::tuple{"6", "10.0.0.3", 80}}) {
      auto err = nm.SetupDNATRule(proto, 8080, ip, static_cast<uint16_t>(port));
      EXPECT_TRUE(errord::Is(err, errord::ErrAlreadyExists)) << err.Message();
      EXPECT_NE(err.Message().find("port " + std::string(proto) + "/8080 already targets 10.0.0.2:80"),
                std::string::npos) << err.Message();
    }
    // The look-up before a start answers as the set-up would, and changes nothing.
    for (auto [proto, ip, port] :
         {std::tuple{"tcp", "10.0.0.3", 80}, std::tuple{"6", "10.0.0.2", 81}}) {
      const auto sandboxPort = static_cast<uint16_t>(port);
      auto err = nm.CheckDNATConflict(proto, 8080, ip, sandboxPort);
      EXPECT_EQ(err.Message(), nm.SetupDNATRule(proto, 8080, ip, sandboxPort).Message());
      EXPECT_EQ(err.Message(), "host port " + std::string(proto) +
                                   "/8080 already targets 10.0.0.2:80: already exists");
    }
    EXPECT_FALSE(nm.CheckDNATConflict("tcp", 8080, "10.0.0.2", 80));
    EXPECT_FALSE(nm.CheckDNATConflict("udp", 8080, "10.0.0.3", 80));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 1u);
    // Another protocol or another host port is another forwarding.
    ASSERT_FALSE(nm.SetupDNATRule("udp", 8080, "10.0.0.3", 80));
    auto udp = nm.SetupDNATRule("17", 8080, "10.0.0.4", 80);
    EXPECT_TRUE(errord::Is(udp, errord::ErrAlreadyExists)) << udp.Message();
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 18080, "10.0.0.3", 80));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 3u);
    // Removing a forwarding that was refused leaves the one that holds the port.
    ASSERT_FALSE(nm.CleanupDNATRule("tcp", 8080, "10.0.0.3", 80));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 3u);

    // Starts racing for one host port: exactly one wins.
    std::vector<std::thread> racers;
    std::atomic<int> won{0};
    for (int i = 0; i < 8; ++i) {
      racers.emplace_back([&, i] {
        if (!nm.SetupDNATRule("tcp", 9090, "10.0.1." + std::to_string(i + 2), 80)) ++won;
      });
    }
    for (auto& t : racers) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 4u);
  });
}

TEST(BridgeNetworkManagerTest, RefusedSetupsLeaveNothingOfTheirOwn) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    // A protocol without ports is refused before iptables runs; nothing is installed.
    BridgeNatBackend real;
    for (const std::string protocol : {"nonsense", "", "-j", "icmp", "1", "256"}) {
      auto bad = real.SetupDNATRule(protocol, 8080, "10.0.0.2", 80);
      EXPECT_TRUE(errord::Is(bad, errord::ErrInvalidArgument)) << protocol << ": " << bad.Message();
      EXPECT_EQ(bad.Message(), "protocol \"" + protocol +
                                   "\" has no ports iptables can forward: invalid argument");
    }
    // What the check accepts, iptables installs: udplite has no port match in iptables.
    for (const std::string protocol : {"tcp", "UDP", "sctp", "dccp", "6", "17", "33", "132"}) {
      EXPECT_FALSE(real.CheckDNATProtocol(protocol)) << protocol;
      EXPECT_FALSE(real.SetupDNATRule(protocol, 8080, "10.0.0.2", 80)) << protocol;
      EXPECT_FALSE(real.CleanupDNATRule(protocol, 8080, "10.0.0.2", 80)) << protocol;
    }
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(errord::Is(real.CheckDNATProtocol("udplite"), errord::ErrInvalidArgument));
    EXPECT_TRUE(errord::Is(real.CheckDNATProtocol("136"), errord::ErrInvalidArgument));
    // iptables reads a number in base 0, after blanks and a sign: "017" is 15 (no ports), "010"
    // is egp, "0x11" is udp. Only a plain decimal number is read here, so the check, the
    // conflict look-up and the rule never read one text two ways.
    for (const std::string protocol : {"017", "0x11", "06", "+6", " 6", "010", "0"}) {
      auto err = real.SetupDNATRule(protocol, 8080, "10.0.0.2", 80);
      EXPECT_TRUE(errord::Is(err, errord::ErrInvalidArgument)) << protocol << ": " << err.Message();
      EXPECT_EQ(real.CheckDNATProtocol(protocol).Message(), err.Message()) << protocol;
    }
    EXPECT_EQ(real.CheckDNATProtocol("017").Message(),
              "protocol \"017\" is not a plain decimal number, and iptables reads numbers in base 0 "
              "(\"017\" is 15): invalid argument");
    EXPECT_EQ(real.CheckDNATProtocol("0").Message(),
              "protocol \"0\" has no ports iptables can forward: invalid argument");
    // Port 0 matches no packet, or forwards to nowhere.
    for (auto [dst, target] : {std::pair<uint16_t, uint16_t>{0, 80}, {8080, 0}}) {
      auto err = real.SetupDNATRule("tcp", dst, "10.0.0.2", target);
      EXPECT_EQ(err.Message(), errord::Sprintf("port 0 cannot be forwarded (host port %d, sandbox "
                                               "port %d): invalid argument",
                                               dst, target));
      EXPECT_EQ(real.CheckDNATConflict("tcp", dst, "10.0.0.2", target).Message(), err.Message());
    }
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
    auto host = real.SetupDNATRule("tcp", 8080, "example.com", 80);
    EXPECT_TRUE(errord::Is(host, errord::ErrInvalidArgument)) << host.Message();
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());

    // Every FORWARD append fails.
    BridgeNatBackend nm(FailingForwardAppends());
    auto err = nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("failed to add FORWARD rule: running [")) << err.Message();
    EXPECT_NE(err.Message().find("exit status 4: iptables: injected failure."), std::string::npos);
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());

    // A mapping that already works keeps its PREROUTING rule when a repeat cannot add FORWARD.
    ASSERT_TRUE(RunCommand({"iptables", "-w", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-m",
                            "addrtype", "--dst-type", "LOCAL", "!", "-i", "sandbox0", "--dport",
                            "8080", "-j", "DNAT", "--to-destination", "10.0.0.2:80"}).ok());
    EXPECT_TRUE(nm.SetupDNATRule("tcp", 8080, "10.0.0.2", 80));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 1u);
  });
}

// The port forward as builds before this one installed it: every packet with the port, from
// anywhere to anywhere.
void AddEarlierForm(const std::string& protocol, int port, const std::string& destination,
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"iptables", "-w", "-t", "nat", "-A", "PREROUTING"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (const std::string& w : {std::string("-p"), protocol, std::string("--dport"),
                               std::to_string(port), std::string("-j"), std::string("DNAT"),
                               std::string("--to-destination"), destination}) {
    argv.push_back(w);
  }
  ASSERT_TRUE(RunCommand(argv).ok());
}

std::string EarlierLine(const std::string& protocol, int port, const std::string& destination) {
  return "-A PREROUTING -p " + protocol + " -m " + protocol + " --dport " + std::to_string(port) +
         " -j DNAT --to-destination " + destination;
}

std::string CurrentLine(const std::string& protocol, int port, const std::string& destination) {
  return "-A PREROUTING ! -i sandbox0 -p " + protocol + " -m addrtype --dst-type LOCAL -m " +
         protocol + " --dport " + std::to_string(port) + " -j DNAT --to-destination " +
         destination;
}

// Rules an earlier build left hold their host port against other sandboxes and are removed with
// their mapping.
TEST(BridgeNetworkManagerTest, RulesOfTheEarlierFormHoldTheirPortAndGoWithTheirMapping) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    BridgeNatBackend nm;
    AddEarlierForm("tcp", 8080, "10.0.0.2:80");
    for (const auto& [proto, ip] : {std::pair{"tcp", "10.0.0.3"}, std::pair{"6", "10.0.0.3"}}) {
      auto err = nm.CheckDNATConflict(proto, 8080, ip, 80);
      EXPECT_TRUE(errord::Is(err, errord::ErrAlreadyExists)) << err.Message();
      EXPECT_EQ(err.Message(), nm.SetupDNATRule(proto, 8080, ip, 80).Message());
    }
    // Its own mapping is no conflict.
    EXPECT_FALSE(nm.CheckDNATConflict("tcp", 8080, "10.0.0.2", 80));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING"),
              std::vector<std::string>{EarlierLine("tcp", 8080, "10.0.0.2:80")});

    // Clean-up takes either form, and both when both are there.
    ASSERT_FALSE(nm.CleanupDNATRule("tcp", 8080, "10.0.0.2", 80));
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    AddEarlierForm("udp", 5353, "10.0.0.2:53");
    ASSERT_FALSE(nm.SetupDNATRule("udp", 5353, "10.0.0.2", 53));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), 2u);
    ASSERT_FALSE(nm.CleanupDNATRule("udp", 5353, "10.0.0.2", 53));
    EXPECT_TRUE(IptablesRules("nat", "PREROUTING").empty());
    EXPECT_TRUE(IptablesRules("filter", "FORWARD").empty());
  });
}

// The upgrade replaces the earlier form of the mappings it is given, and only that.
TEST(BridgeNetworkManagerTest, UpgradeReplacesTheEarlierFormOfTheGivenMappings) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    BridgeNatBackend nm;
    EXPECT_FALSE(nm.UpgradeDNATRules({}));
    AddEarlierForm("tcp", 8080, "10.0.0.2:80");
    AddEarlierForm("udp", 5353, "10.0.0.2:53");
    ASSERT_FALSE(nm.SetupDNATRule("tcp", 8443, "10.0.0.2", 443));
    // Not the daemon's: the same port and target, narrowed by a source address.
    AddEarlierForm("tcp", 9090, "10.0.0.4:90", {"-s", "192.0.2.1"});
    // Not handed to the upgrade (no re-adopted sandbox records it).
    AddEarlierForm("tcp", 7070, "10.0.0.5:70");
    const std::string foreign =
        "-A PREROUTING -s 192.0.2.1/32 -p tcp -m tcp --dport 9090 -j DNAT --to-destination "
        "10.0.0.4:90";

    ASSERT_FALSE(nm.UpgradeDNATRules({{"tcp", 8080, "10.0.0.2", 80},
                                      {"17", 5353, "10.0.0.2", 53},
                                      {"tcp", 8443, "10.0.0.2", 443},
                                      {"tcp", 9090, "10.0.0.4", 90},
                                      {"tcp", 6060, "10.0.0.6", 60}}));
    auto rules = IptablesRules("nat", "PREROUTING");
    std::sort(rules.begin(), rules.end());
    std::vector<std::string> want{CurrentLine("tcp", 8080, "10.0.0.2:80"),
                                  CurrentLine("udp", 5353, "10.0.0.2:53"),
                                  CurrentLine("tcp", 8443, "10.0.0.2:443"),
                                  CurrentLine("tcp", 9090, "10.0.0.4:90"),
                                  EarlierLine("tcp", 7070, "10.0.0.5:70"), foreign};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rules, want);
    EXPECT_EQ(IptablesRules("filter", "FORWARD").size(), 4u);
    // A second pass finds nothing to do.
    ASSERT_FALSE(nm.UpgradeDNATRules({{"tcp", 8080, "10.0.0.2", 80}}));
    EXPECT_EQ(IptablesRules("nat", "PREROUTING").size(), want.size());

    // A mapping whose new rule cannot be completed keeps its earlier one, and the failure names
    // it.
    BridgeNatBackend failing(FailingForwardAppends());
    auto err = failing.UpgradeDNATRules({{"tcp", 7070, "10.0.0.5", 70}});
    EXPECT_TRUE(err.Message().starts_with(
        "upgrade DNAT rule for tcp:7070->10.0.0.5:70: failed to add FORWARD rule: "))
        << err.Message();
    rules = IptablesRules("nat", "PREROUTING");
    EXPECT_EQ(std::count(rules.begin(), rules.end(), EarlierLine("tcp", 7070, "10.0.0.5:70")), 1);
    EXPECT_EQ(std::count(rules.begin(), rules.end(), CurrentLine("tcp", 7070, "10.0.0.5:70")), 0);
  });
}

TEST(RegistryTest, Iptables) {
  NatBackendRegistry registry;
  RegisterNATBackends(registry);
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"iptables"}));
  auto iptables = registry.Get("iptables");
  EXPECT_NE(dynamic_cast<BridgeNatBackend*>(iptables.get()), nullptr);
  EXPECT_NE(dynamic_cast<LocalDNATManager*>(iptables.get()), nullptr);
  EXPECT_EQ(dynamic_cast<ConfigurableNatBackend*>(iptables.get()), nullptr);

  // A second registration keeps the first backend.
  RegisterNATBackends(registry);
  EXPECT_EQ(registry.Get("iptables"), iptables);

  // Linking the backend is enough for the process-wide registry.
  EXPECT_TRUE(NatBackends().Contains("iptables"));
}

}  // namespace
}  // namespace corvalod::networkmanager::bridge
