#include "pkg/runtime/runsc/network.h"

#include <fcntl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/fakes/runsc/control_wire.h"

namespace corvalod::runtime::runsc {
namespace {

// Stands in for the TAP device: building the record needs a file that is not null, not a real
// interface. A new object comes back from each call, so comparing pointers tells whether the
// caller's own file was passed on.
FilePtr SomeFile() {
  return std::make_shared<File>(File{util::UniqueFd(open("/dev/null", O_RDONLY | O_CLOEXEC)), "tap"});
}

// A complete set-up that BuildNetworkArgs accepts, which lets a refusal test spoil one member and
// know that this member caused the error.
NetworkConfig Example() {
  NetworkConfig c;
  // The index 7 does not reach the record: the golden text has InterfaceIndex 0, while the MTU and
  // the name are carried over.
  c.Interface = networkmanager::HostInterface{.Index = 7, .MTU = 1500, .Name = "tap0"};
  c.LinkAddress = {0x02, 0x00, 0x0a, 0x00, 0x00, 0x02};
  c.IP = {10, 0, 0, 2};
  c.Mask = {255, 255, 255, 0};
  c.Gateway = {10, 0, 0, 1};
  return c;
}

// The record of the example set-up, written out from the member table: 10.0.0.2/24 through
// 10.0.0.1 on tap0 with MTU 1500 and guest MAC 02:00:0a:00:00:02.
const std::string kGoldenNetworkArgs =
    R"({"LoopbackLinks":[{"Name":"lo","Addresses":[{"Address":"127.0.0.1","PrefixLen":8},)"
    R"({"Address":"::1","PrefixLen":128}],"Routes":null,"GVisorGRO":false}],)"
    R"("FDBasedLinks":[{"Name":"tap0","InterfaceIndex":0,"MTU":1500,)"
    R"("Addresses":[{"Address":"10.0.0.2","PrefixLen":24}],)"
    R"("Routes":[{"Destination":{"IP":"10.0.0.0","Mask":"////AA=="},"Gateway":"","MTU":0}],)"
    R"("GSOMaxSize":0,"GVisorGSOEnabled":false,"GVisorGRO":false,"TXChecksumOffload":false,)"
    R"("RXChecksumOffload":false,"LinkAddress":"AgAKAAAC","QDisc":1,"TBFRate":0,"TBFBurst":0,)"
    R"("Neighbors":null,"NumChannels":1,"ProcessorsPerChannel":0}],)"
    R"("Defaultv4Gateway":{"Route":{"Destination":{"IP":"0.0.0.0","Mask":"AAAAAA=="},)"
    R"("Gateway":"10.0.0.1","MTU":0},"Name":"tap0"},)"
    R"("Defaultv6Gateway":{"Route":{"Destination":{"IP":"","Mask":null},"Gateway":"","MTU":0},"Name":""},)"
    R"("PCAP":false,"LogPackets":false,"NATBlob":false,"PauseExternalNetworking":false,)"
    R"("AllowConnectedOnSave":false})";

TEST(BuildNetworkArgs, GoldenRecord) {
  auto tap = SomeFile();
  auto c = Example();
  // The mapped 16-byte form of the address reads the same.
  c.IP = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 2};
  auto args = BuildNetworkArgs(tap, c);
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_EQ(args->Files.size(), 1u);
  // Pointer equality: the record has to carry the very file it was given, not a reopened one.
  EXPECT_EQ(args->Files[0], tap);
  // Compares text, so member order, null against "" and number formatting count as well as the
  // values.
  EXPECT_EQ(args->ToJSON().dump(), kGoldenNetworkArgs);
}

TEST(BuildNetworkArgs, RefusesWhatIsNotACompleteIPv4SetUp) {
  struct Case {
    const char* name;
    void (*change)(NetworkConfig&, FilePtr&);
    const char* want;
  };
  // Static because the lambdas below become plain function pointers and so cannot capture; they
  // can still use a variable of static storage.
  static const Bytes kV6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  const Case cases[] = {
      {"no interface", [](NetworkConfig& c, FilePtr&) { c.Interface.reset(); },
       "network interface is nil"},
      {"no tap", [](NetworkConfig&, FilePtr& f) { f.reset(); }, "TAP file is nil"},
      {"no mac", [](NetworkConfig& c, FilePtr&) { c.LinkAddress.clear(); },
       "guest link MAC is empty"},
      {"ipv6 address", [](NetworkConfig& c, FilePtr&) { c.IP = kV6; },
       R"(only IPv4 network is supported in the first open-source runsc adapter, got "fd00::2")"},
      {"no address", [](NetworkConfig& c, FilePtr&) { c.IP.clear(); },
       R"(only IPv4 network is supported in the first open-source runsc adapter, got "<nil>")"},
      {"ipv6 gateway", [](NetworkConfig& c, FilePtr&) { c.Gateway = kV6; },
       R"(only IPv4 gateway is supported in the first open-source runsc adapter, got "fd00::2")"},
      {"zero mask", [](NetworkConfig& c, FilePtr&) { c.Mask = {0, 0, 0, 0}; },
       "invalid IPv4 mask 00000000"},
      {"holey mask", [](NetworkConfig& c, FilePtr&) { c.Mask = {255, 0, 255, 0}; },
       "invalid IPv4 mask ff00ff00"},
      {"short mask", [](NetworkConfig& c, FilePtr&) { c.Mask = {255, 255}; },
       "invalid IPv4 mask ffff"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Fresh inputs for each case, so one change cannot carry over into the next.
    auto c = Example();
    auto tap = SomeFile();
    tc.change(c, tap);
    auto args = BuildNetworkArgs(tap, c);
    ASSERT_FALSE(args);
    EXPECT_EQ(args.error().Message(), tc.want);
  }
}

}  // namespace
}  // namespace corvalod::runtime::runsc

namespace corvalod::runtime::runsc {
namespace {

// The runsc stand-in's own reading of the record: the golden one passes; what runsc could not set
// up, or would silently lose, is refused.
TEST(NetworkArgsStandIn, ChecksTheRecordMemberByMember) {
  // A plain json object sorts its keys, so member order is lost here; the text comparison in
  // GoldenRecord is what holds it.
  const auto golden = nlohmann::json::parse(kGoldenNetworkArgs);
  EXPECT_EQ(fakes::runsc::CheckNetworkArgs(golden, 1), "");
  // The file count is passed beside the record because descriptors travel outside the JSON; the
  // same record is refused when its one file is absent.
  EXPECT_EQ(fakes::runsc::CheckNetworkArgs(golden, 0), "wanted 1 files, got 0");
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"renamed", [](auto& j) { j["FDBasedLinks"][0]["Mtu"] = j["FDBasedLinks"][0]["MTU"]; j["FDBasedLinks"][0].erase("MTU"); },
       "FDBasedLinks[0]: unknown member Mtu"},
      {"missing", [](auto& j) { j.erase("PCAP"); }, "arg: missing member PCAP"},
      {"mask text", [](auto& j) { j["FDBasedLinks"][0]["Routes"][0]["Destination"]["Mask"] = "255.255.255.0"; },
       "FDBasedLinks[0].Routes[0].Destination.Mask: illegal base64 data \"255.255.255.0\""},
      {"host bits", [](auto& j) { j["FDBasedLinks"][0]["Routes"][0]["Destination"]["IP"] = "10.0.0.2"; },
       "FDBasedLinks[0].Routes[0]: subnet address has bits outside the mask"},
      {"short mac", [](auto& j) { j["FDBasedLinks"][0]["LinkAddress"] = "AgAK"; },
       "FDBasedLinks[0].LinkAddress is not a 6-byte Ethernet address"},
      {"prefix", [](auto& j) { j["FDBasedLinks"][0]["Addresses"][0]["PrefixLen"] = 33; },
       "FDBasedLinks[0].Addresses[0].PrefixLen is out of range: 33"},
      {"gateway link", [](auto& j) { j["Defaultv4Gateway"]["Name"] = "eth9"; }, "Defaultv4Gateway: no link named eth9"},
      {"flag", [](auto& j) { j["LogPackets"] = 0; }, "arg.LogPackets is not a boolean"},
  };
  for (const auto& c : cases) {
    // Edits a copy, so the golden record stays intact for the next case.
    auto j = golden;
    c.edit(j);
    EXPECT_EQ(fakes::runsc::CheckNetworkArgs(j, 1), c.want) << c.name;
  }
}

// The request framing: one document ends where its object closes, whatever its strings hold.
TEST(NetworkArgsStandIn, FindsTheEndOfEachRequest) {
  // The first document's string holds a closing brace, an opening brace and an escaped quote.
  // Counting braces without tracking strings and escapes would end it too early.
  const std::string two = R"({"method":"a","arg":"} {\""} {"method":"b","arg":null})";
  fakes::runsc::DocumentEnd end;
  size_t i = 0;
  while (end.Feed(two[i]) == fakes::runsc::DocumentEnd::State::kMore) i++;
  // The loop stops without advancing on the byte that closed the object, so i is that brace's
  // index and the length is i + 1.
  EXPECT_EQ(two.substr(0, i + 1), R"({"method":"a","arg":"} {\""})");
  // A fresh scanner refuses a document whose first byte does not open an object.
  EXPECT_EQ(fakes::runsc::DocumentEnd().Feed('n'), fakes::runsc::DocumentEnd::State::kInvalid);
}

}  // namespace
}  // namespace corvalod::runtime::runsc
