/*
 * Checks the Kata network, sizing, runtime-option and handler code against exact output: whole
 * files compared byte for byte, full error messages, and permission bits. A file test works in its
 * own TempDir, seeds it where the function reads something, makes the call and reads the result
 * back with Slurp. Tap7 supplies a valid endpoint, which the DAN tests use as it is or spoil in a
 * chosen place, and Res builds the resources for the sizing and handler tests. An Error converts
 * to true when it holds a failure, so ASSERT_FALSE around such a call means success, while a call
 * that yields a value is asserted true.
 */
#include "pkg/runtime/kata/network.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/runtime/kata/handler.h"
#include "pkg/runtime/kata/runtimeoptions.pb.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

// A file that cannot be opened reads as an empty string, so a missing output shows up as a failed
// comparison and not as an exception.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces earlier content. The temporary stream is destroyed at the end of the statement, which
// flushes and closes the file before the code under test opens it.
void Put(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

// The values are picked to tell sources apart: the guest MAC differs from the interface's own
// address, so a test can see which one was written, and the MTU is 0, so the 1500 in the golden
// file has to come from the writer's default.
networkmanager::NetResource Tap7() {
  networkmanager::NetResource r;
  r.SchemaVersion = 1;
  r.EndpointType = "tap";
  r.GuestMAC = {0x02, 0x00, 0x0a, 0x00, 0x00, 0x07};
  r.Interface = networkmanager::HostInterface{.Index = 9, .MTU = 0, .Name = "tap7",
                                              .HardwareAddr = {0x02, 0, 0, 0, 0, 0x99}};
  r.Ip = "10.0.0.7";
  r.Mask = {255, 255, 255, 0};
  r.Gateway = "10.0.0.1";
  return r;
}

TEST(KataDAN, GoldenFileOfTheTap7Example) {
  testsupport::TempDir dir;
  const std::string path = dir.Sub("dan/sb1.json");
  ASSERT_FALSE(writeKataDANConfig(path, "tap7", Tap7()));
  EXPECT_EQ(Slurp(path), R"({
  "netns": null,
  "devices": [
    {
      "name": "eth0",
      "guest_mac": "02:00:0a:00:00:07",
      "device": {
        "type": "host-tap",
        "tap_name": "tap7",
        "queue_num": 1,
        "queue_size": 256
      },
      "network_info": {
        "interface": {
          "ip_addresses": [
            "10.0.0.7/24"
          ],
          "mtu": 1500,
          "ntype": "tuntap",
          "flags": 0
        },
        "routes": [
          {
            "dest": "0.0.0.0/0",
            "gateway": "10.0.0.1",
            "source": "",
            "scope": 0,
            "flags": 0,
            "mtu": 0
          }
        ],
        "neighbors": []
      }
    }
  ]
})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The 0777 mask drops the file-type bits that st_mode also carries. This file is readable by
  // everyone, unlike the 0600 state file below.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Without GuestMAC the interface's own address is the guest's; a set MTU is kept.
  auto r = Tap7();
  r.GuestMAC.clear();
  r.Interface->MTU = 9000;
  // Writes to the same path again, so the parse below also shows that an existing file is
  // replaced.
  ASSERT_FALSE(writeKataDANConfig(path, "tap7", r));
  const auto doc = nlohmann::json::parse(Slurp(path));
  EXPECT_EQ(doc["devices"][0]["guest_mac"], "02:00:00:00:00:99");
  EXPECT_EQ(doc["devices"][0]["network_info"]["interface"]["mtu"], 9000);
}

TEST(KataDAN, NetworkStateIsCompactAndPrivate) {
  testsupport::TempDir dir;
  ASSERT_FALSE(writeKataNetworkState(dir.path(), "tap7", "", "/run/dan/sb1.json"));
  const std::string path = dir.Sub("kata-network.json");
  // An empty peer name is still written as a key, and the text has no spaces or line breaks,
  // unlike the indented DAN file.
  EXPECT_EQ(Slurp(path), R"({"tap_name":"tap7","peer_veth_name":"","dan_config":"/run/dan/sb1.json"})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KataDAN, EndpointRefusals) {
  // The edit takes the optional itself and not the resource inside it, so that the first case can
  // empty it altogether.
  struct Case {
    const char* name;
    std::function<void(std::optional<networkmanager::NetResource>&)> edit;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"absent", [](auto& r) { r.reset(); }, "Kata network interface is missing"},
      {"no interface", [](auto& r) { r->Interface.reset(); }, "Kata network interface is missing"},
      {"no name", [](auto& r) { r->Interface->Name.clear(); }, "Kata network interface is missing"},
      {"veth", [](auto& r) { r->EndpointType = "veth"; },
       R"(Kata DAN requires a versioned TAP endpoint, got schema=1 endpoint="veth")"},
      {"schema 0", [](auto& r) { r->SchemaVersion = 0; },
       R"(Kata DAN requires a versioned TAP endpoint, got schema=0 endpoint="tap")"},
      {"ipv6", [](auto& r) { r->Ip = "fd00::7"; }, "Kata DAN requires an IPv4 address"},
      {"no ip", [](auto& r) { r->Ip.clear(); }, "Kata DAN requires an IPv4 address"},
      {"gateway", [](auto& r) { r->Gateway = "bogus"; }, "Kata DAN requires an IPv4 gateway"},
      {"mask holes", [](auto& r) { r->Mask = {255, 0, 255, 0}; },
       "Kata DAN requires an IPv4 network mask"},
      {"mask v6", [](auto& r) { r->Mask = std::vector<uint8_t>(16, 255); },
       "Kata DAN requires an IPv4 network mask"},
      {"no mac",
       [](auto& r) {
         // Both addresses have to go: with the guest MAC alone cleared, the interface's address
         // would stand in for it, as the golden-file test shows.
         r->GuestMAC.clear();
         r->Interface->HardwareAddr.clear();
       },
       "Kata DAN requires a guest MAC address"},
  };
  for (const auto& c : cases) {
    // A fresh resource for each case keeps one edit from leaking into the next, so the message can
    // be blamed on that edit alone.
    std::optional<networkmanager::NetResource> r = Tap7();
    c.edit(r);
    auto err = validateKataNetworkResource(r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
  std::optional<networkmanager::NetResource> mapped = Tap7();
  // An IPv4 address in its IPv6-mapped form counts as IPv4, in contrast to "fd00::7" above.
  mapped->Ip = "::ffff:10.0.0.7";
  EXPECT_FALSE(validateKataNetworkResource(mapped));

  // A refused endpoint writes nothing.
  testsupport::TempDir dir;
  std::optional<networkmanager::NetResource> bad = Tap7();
  // Version 0 is one of the values the validator refuses in the table above; the two checks after
  // the call look for the DAN file and the state file.
  bad->SchemaVersion = 0;
  EXPECT_FALSE(prepareKataNetwork("sb1", dir.path(), bad, dir.Sub("dan")));
  EXPECT_FALSE(std::ifstream(dir.Sub("dan/sb1.json")).good());
  EXPECT_FALSE(std::ifstream(dir.Sub("kata-network.json")).good());
}

TEST(KataDAN, NetworkNamespaceRemoval) {
  testsupport::TempDir dir;
  const std::string spec = dir.Sub("config.json");
  Put(spec, R"({"ociVersion":"1.0.2","linux":{"namespaces":[{"type":"pid"},)"
            R"({"type":"network","path":"/run/netns/x"},{"type":"mount"}]}})");
  ASSERT_FALSE(removeKataNetworkNamespace(dir.path()));
  // The network entry goes as a whole, path included, while the other namespaces keep their order.
  // The input was compact, so the indentation also proves that the file was written anew.
  EXPECT_EQ(Slurp(spec), R"({
  "ociVersion": "1.0.2",
  "linux": {
    "namespaces": [
      {
        "type": "pid"
      },
      {
        "type": "mount"
      }
    ]
  }
})");
  // No linux section: the file is not rewritten.
  const std::string plain = R"({"ociVersion":"1.0.2"})";
  Put(spec, plain);
  ASSERT_FALSE(removeKataNetworkNamespace(dir.path()));
  // The input is compact JSON and a rewrite would indent it, so equal bytes mean that the file was
  // left alone.
  EXPECT_EQ(Slurp(spec), plain);
}

TEST(KataDAN, UndecodableStateIsLoggedAndLeft) {
  testsupport::TempDir dir;
  Put(dir.Sub("kata-network.json"), "{not json");
  // The broken state cannot name this file; it is there for the second half, where a valid state
  // points to it.
  Put(dir.Sub("dan.json"), "{}");
  logging::Capture capture;
  cleanupKataNetwork(dir.path());
  EXPECT_TRUE(std::ifstream(dir.Sub("kata-network.json")).good());
  bool logged = false;
  for (const auto& l : capture.Lines()) {
    // One matching line is enough, and the search is for a substring, so prefixes and the
    // decoder's own error text may vary.
    logged |= l.find("kata: decode network state " + dir.Sub("kata-network.json")) != std::string::npos;
  }
  EXPECT_TRUE(logged);

  // A decodable one without a peer removes the DAN file and itself.
  ASSERT_FALSE(writeKataNetworkState(dir.path(), "tap7", "", dir.Sub("dan.json")));
  cleanupKataNetwork(dir.path());
  EXPECT_FALSE(std::ifstream(dir.Sub("kata-network.json")).good());
  EXPECT_FALSE(std::ifstream(dir.Sub("dan.json")).good());
  cleanupKataNetwork(dir.path());  // nothing left: nothing to do
}

TEST(KataRuntimeOptions, AnyWithOnlyTheConfigPath) {
  auto any = kataRuntimeOptions("/etc/kata/configuration.toml");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->type_url(), "types.containerd.io/runtimeoptions.v1.Options");
  // The protobuf wire form: 0x12 is the tag of field 2 with a length-delimited value, and 0x1c is
  // 28, the length of the path. Equality with the whole string shows that no other field was
  // serialized.
  EXPECT_EQ(any->value(), std::string("\x12\x1c/etc/kata/configuration.toml"));
  ::runtimeoptions::v1::Options back;
  // UnpackTo compares the message name after the last slash of the type URL, so this fails if the
  // URL names another type.
  ASSERT_TRUE(any->UnpackTo(&back));
  EXPECT_EQ(back.config_path(), "/etc/kata/configuration.toml");
}

// Memory defaults to 0 so that the CPU cases can leave it out.
v1::LinuxSandboxResources Res(int64_t quota, uint64_t period, uint64_t shares, int64_t mem = 0) {
  v1::LinuxSandboxResources r;
  r.set_cpu_quota(quota);
  r.set_cpu_period(period);
  r.set_cpu_shares(shares);
  r.set_memory_limit_in_bytes(mem);
  return r;
}

TEST(KataSizing, VCPUCounts) {
  struct Case {
    int64_t quota;
    uint64_t period, shares;
    int64_t want;
  };
  // Fractions round up: 150000/100000 is 1.5 and gives 2, and so does 1536/1024. A usable quota
  // wins over shares, as 300000/100000 gives 3 despite 1024 shares. With a period of 0 the quota
  // is passed over and 2048 shares give 2. With nothing set the count is 1.
  for (const auto& c : std::vector<Case>{{150000, 100000, 0, 2},
                                         {100000, 100000, 0, 1},
                                         {0, 0, 1536, 2},
                                         {0, 0, 1024, 1},
                                         {0, 0, 0, 1},
                                         {300000, 100000, 1024, 3},
                                         {150000, 0, 2048, 2}}) {
    EXPECT_EQ(kataVCPUs(Res(c.quota, c.period, c.shares)), c.want)
        << c.quota << "/" << c.period << " shares " << c.shares;
  }
  EXPECT_EQ(kataVCPUs(std::nullopt), 1);
}

// Holds the limits that the reduction takes out next to entries that it keeps, so one input covers
// both sides.
constexpr char kFullSpec[] =
    R"({"ociVersion":"1.0.2","linux":{"resources":{"devices":[{"allow":false,"access":"rwm"}],)"
    R"("memory":{"limit":1073741824},"cpu":{"shares":1024,"quota":150000,"period":100000,)"
    R"("realtimeRuntime":5,"realtimePeriod":6,"cpus":"0-1","mems":"0"},"pids":{"limit":100},)"
    R"("hugepageLimits":[{"pageSize":"2MB","limit":0}],"unified":{"memory.high":"max"}}}})";

TEST(KataSizing, ReducedSpecAndRestore) {
  testsupport::TempDir dir;
  const std::string spec = dir.Sub("config.json");
  Put(spec, kFullSpec);
  // The annotations follow this argument and not the file: 2684354560 bytes are 2560 MiB, although
  // the spec's own limit is 1073741824. The vCPU count is 1.5 rounded up to 2.
  auto restore = prepareKataResourceSpec(dir.path(), Res(150000, 100000, 1024, 2684354560));
  ASSERT_TRUE(restore) << restore.error().Message();
  // Devices, CPU shares and the pids limit stay; memory, quota, period, realtime, cpuset, huge
  // page and unified settings are gone.
  EXPECT_EQ(Slurp(spec), R"({
  "ociVersion": "1.0.2",
  "annotations": {
    "io.katacontainers.config.hypervisor.default_memory": "2560",
    "io.katacontainers.config.hypervisor.default_vcpus": "2"
  },
  "linux": {
    "resources": {
      "devices": [
        {
          "allow": false,
          "access": "rwm"
        }
      ],
      "cpu": {
        "shares": 1024
      },
      "pids": {
        "limit": 100
      }
    }
  }
})");
  ASSERT_FALSE((*restore)());
  // Restoring brings the resources back in their first order but keeps the annotations, so the
  // file does not return to its starting bytes.
  EXPECT_EQ(Slurp(spec), R"({
  "ociVersion": "1.0.2",
  "annotations": {
    "io.katacontainers.config.hypervisor.default_memory": "2560",
    "io.katacontainers.config.hypervisor.default_vcpus": "2"
  },
  "linux": {
    "resources": {
      "devices": [
        {
          "allow": false,
          "access": "rwm"
        }
      ],
      "memory": {
        "limit": 1073741824
      },
      "cpu": {
        "shares": 1024,
        "quota": 150000,
        "period": 100000,
        "realtimeRuntime": 5,
        "realtimePeriod": 6,
        "cpus": "0-1",
        "mems": "0"
      },
      "pids": {
        "limit": 100
      },
      "hugepageLimits": [
        {
          "pageSize": "2MB",
          "limit": 0
        }
      ],
      "unified": {
        "memory.high": "max"
      }
    }
  }
})");
}

TEST(KataSizing, MemoryFloor) {
  testsupport::TempDir dir;
  const std::string spec = dir.Sub("config.json");
  Put(spec, kFullSpec);
  // One byte below 64 MiB, which is 67108864. The message says 63 because the division to MiB
  // rounds down.
  auto low = prepareKataResourceSpec(dir.path(), Res(0, 0, 0, 67108863));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "Kata requires at least 64 MiB of memory, got 63 MiB");
  EXPECT_EQ(Slurp(spec), kFullSpec);  // nothing written

  // The bound itself is accepted, which fixes the check as "less than" and not "at most".
  auto exact = prepareKataResourceSpec(dir.path(), Res(0, 0, 0, 67108864));
  ASSERT_TRUE(exact);
  auto doc = nlohmann::json::parse(Slurp(spec));
  EXPECT_EQ(doc["annotations"]["io.katacontainers.config.hypervisor.default_memory"], "64");

  // Without resources: one vCPU and no memory annotation.
  Put(spec, R"({"ociVersion":"1.0.2"})");
  ASSERT_TRUE(prepareKataResourceSpec(dir.path(), std::nullopt));
  doc = nlohmann::json::parse(Slurp(spec));
  // The count rules out a memory annotation without having to look for its key.
  EXPECT_EQ(doc["annotations"].size(), 1u);
  EXPECT_EQ(doc["annotations"]["io.katacontainers.config.hypervisor.default_vcpus"], "1");
}

TEST(KataHandler, HostResourcesAndDefaults) {
  Handler h(Handler::Fields{});
  EXPECT_FALSE(h.HostResources(std::nullopt));
  auto r = Res(1, 2, 3, 4);
  auto got = h.HostResources(r);
  ASSERT_TRUE(got);
  // Protobuf messages have no equality operator, so the serialized bytes are compared.
  EXPECT_EQ(got->SerializeAsString(), r.SerializeAsString());
  EXPECT_EQ(h.SandboxDefaults().Hostname, "vostrel");
  EXPECT_TRUE(h.SandboxDefaults().MountDestinations.empty());
}

}  // namespace
}  // namespace corvalod::runtime::kata
