/*
 * Calls the control-plane converters and the timeout choice directly, with no BPF map and no root
 * needed. Inputs are literal strings or small files in a temporary directory, shaped like the
 * /proc tables; expected records are compared in network byte order. Error texts are part of what
 * is checked, in full or by their fixed beginning.
 */
#include "pkg/networkmanager/bpfnat/control.h"

#include <arpa/inet.h>

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkmanager::bpfnat {
namespace {

using testing::Addr;
using testing::Tuple;

TEST(ControlTest, ProtocolsAndDNATRules) {
  for (auto [text, want] : std::vector<std::pair<std::string, uint8_t>>{
           {"tcp", 6}, {"TCP", 6}, {"6", 6}, {"udp", 17}, {"17", 17}, {"Icmp", 1}, {"1", 1}}) {
    auto n = protocolNumber(text);
    ASSERT_TRUE(n.has_value()) << text;
    EXPECT_EQ(*n, want) << text;
  }
  EXPECT_EQ(protocolNumber("sctp").error().Message(), "unsupported bpfnat protocol \"sctp\"");

  auto rule = makeDNATRule("tcp", 8080, "10.0.0.5", 80);
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->key.dport, htons(8080));
  EXPECT_EQ(rule->key.protocol, 6);
  // Nonzero padding would be part of the hash key and make lookups miss the rule.
  EXPECT_EQ(rule->key.pad, 0);
  EXPECT_EQ(rule->value.daddr, Addr("10.0.0.5"));
  EXPECT_EQ(rule->value.dport, htons(80));
  EXPECT_EQ(rule->value.pad, 0);
  // The IPv4-mapped form passes because it names an IPv4 address; plain IPv6 below does not.
  EXPECT_TRUE(makeDNATRule("udp", 53, "::ffff:10.0.0.6", 53).has_value());
  EXPECT_EQ(makeDNATRule("tcp", 1, "fd00::5", 1).error().Message(), "bpfnat DNAT target must be IPv4: \"fd00::5\"");
  EXPECT_EQ(makeDNATRule("sctp", 1, "10.0.0.5", 1).error().Message(), "unsupported bpfnat protocol \"sctp\"");
}

// A rule for ICMP would match echo identifiers, and one for port 0 nothing a client sends.
TEST(ControlTest, OnlyMappingsWithPortsAreForwarded) {
  // 1 and 65535 are the ends of the usable port range, tried on either side.
  for (auto [protocol, dst, target] : std::vector<std::tuple<std::string, uint16_t, uint16_t>>{
           {"tcp", 8080, 80}, {"UDP", 53, 53}, {"6", 1, 65535}, {"17", 65535, 1}}) {
    EXPECT_FALSE(checkForwardable(protocol, dst, target)) << protocol << " " << dst;
  }
  struct Case {
    std::string protocol;
    uint16_t dst, target;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{
           {"icmp", 8080, 80, "bpfnat protocol \"icmp\" has no ports to forward: invalid argument"},
           {"1", 8080, 80, "bpfnat protocol \"1\" has no ports to forward: invalid argument"},
           {"tcp", 0, 80,
            "port 0 cannot be forwarded (host port 0, sandbox port 80): invalid argument"},
           {"udp", 8080, 0,
            "port 0 cannot be forwarded (host port 8080, sandbox port 0): invalid argument"}}) {
    // Both checks matter: the text shows the message, while errord::Is proves the sentinel is
    // wrapped and not merely printed.
    auto err = checkForwardable(c.protocol, c.dst, c.target);
    EXPECT_EQ(err.Message(), c.err) << c.protocol;
    EXPECT_TRUE(errord::Is(err, errord::ErrInvalidArgument)) << c.protocol;
  }
  // Protocol numbers are compared as text, so a leading zero makes this one unknown.
  EXPECT_EQ(checkForwardable("06", 8080, 80).Message(), "unsupported bpfnat protocol \"06\"");
}

TEST(ControlTest, EgressPolicyKey) {
  // /22 keeps the top 22 bits, so the 1 in the last octet is cleared.
  auto key = makeEgressPolicy("10.0.0.1/22");
  ASSERT_TRUE(key.has_value()) << key.error().Message();
  EXPECT_EQ(key->prefixlen, 22u);
  EXPECT_EQ(key->saddr, Addr("10.0.0.0"));
  EXPECT_EQ(key->daddr, 0u);
  auto mapped = makeEgressPolicy("::ffff:10.0.4.9/118");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_EQ(mapped->prefixlen, 22u);
  EXPECT_EQ(mapped->saddr, Addr("10.0.4.0"));
  // A valid CIDR of the wrong family gets its own message, not the parse error.
  EXPECT_EQ(makeEgressPolicy("fd00::1/64").error().Message(), "bpfnat only supports IPv4 SNAT ranges: fd00::1/64");
  // No prefix length, a length that is no number, and an address that is none.
  for (const char* bad : {"10.0.0.1", "10.0.0.1/x", "nonsense/22"}) {
    auto err = makeEgressPolicy(bad);
    ASSERT_FALSE(err.has_value()) << bad;
    EXPECT_TRUE(err.error().Message().starts_with("parse SNAT IP range \"" + std::string(bad) + "\": "))
        << err.error().Message();
  }
}

TEST(ControlTest, EphemeralRangeAndListeningPorts) {
  testsupport::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is flushed before the
    // path is used.
    std::ofstream(dir.Sub(name)) << text;
    return dir.Sub(name);
  };
  auto end = hostEphemeralPortEnd(write("range", "32768\t60999\n"));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 60999u);
  EXPECT_EQ(hostEphemeralPortEnd(write("three", "1 2 3\n")).error().Message(),
            "parse host ephemeral port range \"1 2 3\"");
  EXPECT_EQ(hostEphemeralPortEnd(write("big", "1024 65536\n")).error().Message(),
            "parse host ephemeral port maximum \"65536\"");
  EXPECT_TRUE(hostEphemeralPortEnd(dir.Sub("missing")).error().Message().starts_with("read host ephemeral port range: "));

  // Row 2 is an established connection (state 01) and the last line has too few fields; both are
  // skipped. F230 is 62000 and 1F90 is 8080, and the repeated F230 must stay.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:F230 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2\n"
      "   2: 0100007F:EE00 0100007F:1F90 01 00000000:00000000 00:00000000 00000000     0        0 3\n"
      "   3: 00000000:F230 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4\n"
      "short line\n";
  auto ports = listeningPorts(write("tcp", tcp));
  ASSERT_TRUE(ports.has_value()) << ports.error().Message();
  EXPECT_EQ(*ports, (std::vector<uint16_t>{62000, 8080, 62000}));
  // The first row is valid (F03C is 61500), yet the unreadable port in the second fails the whole
  // call.
  const std::string udp = "header\n   0: 00000000:F03C 00000000:0000 07 0 0 0\n   1: 00000000:zz 00000000:0000 07\n";
  auto bad = listeningPorts(write("udp", udp));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse port in " + dir.Sub("udp") + ": ")) << bad.error().Message();
}

TEST(ControlTest, ConnectionTimeouts) {
  struct Case {
    uint8_t protocol;
    int32_t status, type;
    uint32_t override, want;
  };
  // Each TCP state is tried with no override and with 300: only the SYN and close timeouts ignore
  // it. UDP with DNAT still gets 60, since the protocol is judged before the type.
  const Case cases[] = {
      {6, CT_CREATE, NAT_TYPE_SNAT, 0, 60},      {6, CT_CREATE, NAT_TYPE_SNAT, 300, 60},
      {6, CT_ESTABLISH, NAT_TYPE_SNAT, 0, 21600}, {6, CT_ESTABLISH, NAT_TYPE_SNAT, 300, 300},
      {6, CT_CLOSE, NAT_TYPE_SNAT, 0, 10},       {6, CT_CLOSE, NAT_TYPE_SNAT, 300, 10},
      {6, CT_UNUSE, NAT_TYPE_SNAT, 0, 60},       {6, CT_UNUSE, NAT_TYPE_SNAT, 300, 300},
      {17, 0, NAT_TYPE_SNAT, 0, 60},             {17, 0, NAT_TYPE_SNAT, 300, 300},
      {1, 0, NAT_TYPE_SNAT, 0, 60},              {17, 0, NAT_TYPE_DNAT, 0, 60},
      // A forwarded TCP connection keeps no status: the established timeout.
      {6, CT_UNUSE, NAT_TYPE_DNAT, 0, 21600},    {6, CT_UNUSE, NAT_TYPE_DNAT, 300, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionTimeout(c.protocol, c.status, c.type, c.override), c.want)
        << int(c.protocol) << " status " << c.status << " type " << c.type << " override " << c.override;
  }
}

}  // namespace
}  // namespace corvalod::networkmanager::bpfnat
