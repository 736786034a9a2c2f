#include "pkg/networkmanager/interface_pool.h"
#include "pkg/errord/grpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fstream>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "internal/util/netaddr.h"
#include "internal/util/process.h"
#include "pkg/networkmanager/bridge/bridge.h"
#include "pkg/networkmanager/unimplemented_nat.h"
#include "test/support/command.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::networkmanager {
namespace {

using namespace std::chrono_literals;
using testsupport::RunCommand;
using testsupport::RunIsolated;

// The checked identifier of a literal that passes the sandbox-ID rule.
config::SandboxID ID(std::string_view id) { return config::SandboxID::Parse(id).value(); }

constexpr char kRange[] = "10.0.0.1/22";

// A real store whose writes can be made to fail.
class FlakyStore final : public store::DbStore {
 public:
  explicit FlakyStore(const std::string& path) : real_(store::NewStoreImp(path)) {}
  errord::Result<google::protobuf::Any> Load(const std::string& key) override { return real_->Load(key); }
  errord::Result<std::string> LoadRaw(const std::string& key) override { return real_->LoadRaw(key); }
  errord::Error Store(const std::string& key, const google::protobuf::Message& value) override {
    return real_->Store(key, value);
  }
  errord::Error StoreRaw(const std::string& key, std::string_view data) override {
    if (fail_) return errord::Error::New("disk on fire");
    return real_->StoreRaw(key, data);
  }
  std::atomic<bool> fail_{false};

 private:
  std::shared_ptr<store::StoreImp> real_;
};

struct Env {
  testsupport::TempDir dir;
  std::shared_ptr<FlakyStore> db = std::make_shared<FlakyStore>(dir.Sub("metadata.db"));
  NatBackendRegistry registry;
  Env() { bridge::RegisterNATBackends(registry); }

  InterfacePoolOptions Options() {
    InterfacePoolOptions o;
    o.registry = &registry;
    o.interfaceDestroyPacing = 1ms;
    o.storeInterval = 50ms;
    o.readyEphemeral = 0;  // the tests of runc endpoints built ahead ask for them
    return o;
  }
  errord::Result<std::shared_ptr<InterfacePool>> New(int size, int cache, InterfacePoolOptions o) {
    filled = false;
    o.fillEnded = [this] { filled = true; };
    return NewInterfaceManager(db, kRange, size, cache, "iptables", {dir.Sub("containers")}, o);
  }
  // Waits until the start-up fill of the pool made last has ended with `idle` TAPs: a lease taken
  // while it still runs would have it make one more.
  bool Filled(InterfacePool& pool, size_t idle);
  // A lease handed out by a pool of `size` with `cache` idle TAPs that then ends as a killed
  // daemon's does: its devices and its stored lease stay. Empty, with a failure recorded, when
  // the pool does not serve.
  std::string LeaseLeftByAKill(int size, int cache);
  std::atomic<bool> filled{false};
  std::string Stored() {
    auto raw = db->LoadRaw(kLeaseStoreKey);
    return raw ? *raw : raw.error().Message();
  }
};

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

bool Env::Filled(InterfacePool& pool, size_t idle) {
  return WaitFor([&] { return filled && pool.Status().second.size() == idle; });
}

std::string Env::LeaseLeftByAKill(int size, int cache) {
  auto pool = New(size, cache, Options());
  if (!pool) {
    ADD_FAILURE() << pool.error().Message();
    return "";
  }
  if (!Filled(**pool, static_cast<size_t>(cache))) {
    ADD_FAILURE() << "the pool's start-up fill did not end";
    return "";
  }
  auto lease = (*pool)->Allocate();
  if (!lease) {
    ADD_FAILURE() << lease.error().Message();
    return "";
  }
  return *lease;
}

std::string Ip(const std::vector<std::string>& argv) { return RunCommand(argv).output; }

// Devices whose name starts with `prefix`, by `ip -o link`.
std::vector<std::string> Devices(const std::string& prefix) {
  std::istringstream in(Ip({"ip", "-o", "link", "show"}));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(": ");
    if (colon == std::string::npos) continue;
    std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
    name = name.substr(0, name.find('@'));
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

std::string NatRules() { return Ip({"iptables", "-w", "-t", "nat", "-S", "POSTROUTING"}); }

TEST(InterfacePoolTest, MaxSandboxLimit) {
  EXPECT_EQ(MaxSandboxLimit(0), 1000);
  EXPECT_EQ(MaxSandboxLimit(-5), 1000);
  EXPECT_EQ(MaxSandboxLimit(2000), 1000);
  EXPECT_EQ(MaxSandboxLimit(50), 50);
}

TEST(InterfacePoolTest, DeterministicMACs) {
  EXPECT_EQ(deterministicMAC(kHostMACPrefix, "10.0.0.2").value(),
            (std::vector<uint8_t>{0x02, 0xfd, 10, 0, 0, 2}));
  EXPECT_EQ(deterministicMAC(kGuestMACPrefix, "::ffff:10.0.0.2").value(),
            (std::vector<uint8_t>{0x02, 0xfc, 10, 0, 0, 2}));
  EXPECT_EQ(deterministicMAC(kGuestMACPrefix, "fd00::1").error().Message(),
            "deterministic endpoint MAC requires IPv4, got \"fd00::1\"");
}

TEST(InterfacePoolTest, ValidateEphemeralNetNSPath) {
  EXPECT_FALSE(ValidateEphemeralNetNSPath("/var/run/netns/runc-sbox-1"));
  EXPECT_FALSE(ValidateEphemeralNetNSPath("/var/run/netns//runc-sbox-1/"));
  EXPECT_EQ(sandboxIDFromEphemeralNetNSPath("/var/run/netns//runc-sbox-1/").value().str(),
            "sbox-1");
  EXPECT_EQ(ValidateEphemeralNetNSPath("/run/netns/runc-sbox-1").Message(),
            "network namespace \"/run/netns/runc-sbox-1\" is outside /var/run/netns");
  EXPECT_EQ(ValidateEphemeralNetNSPath("/var/run/netns/sbox-1").Message(),
            "network namespace \"/var/run/netns/sbox-1\" is not owned by runc");
  EXPECT_EQ(ValidateEphemeralNetNSPath("/var/run/netns/runc-x").Message(),
            "network namespace \"/var/run/netns/runc-x\" has an invalid sandbox ID");
  EXPECT_FALSE(deleteEphemeralNetNS(""));
  EXPECT_TRUE(deleteEphemeralNetNS("/tmp/runc-sbox-1"));
}

TEST(InterfacePoolTest, DisablePeerForwardingTouchesPeersOnly) {
  testsupport::TempDir root;
  ASSERT_TRUE(RunCommand({"mkdir", "-p", root.Sub("pv.0a000002")}).ok());
  ASSERT_TRUE(RunCommand({"sh", "-c", "echo 1 > " + root.Sub("pv.0a000002/forwarding")}).ok());
  ASSERT_FALSE(disablePeerForwarding(-1, root.path(), "pv.0a000002"));
  EXPECT_EQ(Ip({"cat", root.Sub("pv.0a000002/forwarding")}), "0\n");
  EXPECT_EQ(disablePeerForwarding(-1, root.path(), "eth0").Message(),
            "refuse to change forwarding on non-peer interface \"eth0\"");
  EXPECT_EQ(disablePeerForwarding(-1, root.path(), "pv.0a000003").Message(),
            "disable IPv4 forwarding on peer interface pv.0a000003: open " +
                root.Sub("pv.0a000003/forwarding") + ": no such file or directory");
}

TEST(InterfacePoolTest, StartsBridgeFillsCacheLeasesAndShutsDownClean) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto pool = env.New(10, 3, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    EXPECT_EQ(p.BridgeIp(), "10.0.0.1");
    EXPECT_EQ(p.CacheSizeLimit(), 3);

    auto br = Ip({"ip", "-o", "addr", "show", "dev", "sandbox0"});
    EXPECT_NE(br.find("inet 10.0.0.1/22"), std::string::npos) << br;
    auto brlink = Ip({"ip", "link", "show", "sandbox0"});
    EXPECT_NE(brlink.find("link/ether 02:3f:e1:bd:13:b8"), std::string::npos) << brlink;
    EXPECT_NE(NatRules().find("-A POSTROUTING -s 10.0.0.0/22 -j MASQUERADE"), std::string::npos);

    ASSERT_TRUE(env.Filled(p, 3));
    EXPECT_EQ(p.Total(), 3);
    EXPECT_EQ(p.IdleIps().size(), 996u);
    for (const auto& text : p.Status().second) {
      auto res = NewNetResource(text);
      ASSERT_TRUE(res.has_value());
      auto link = Ip({"ip", "-d", "link", "show", res->Interface->Name});
      EXPECT_NE(link.find("master sandbox0"), std::string::npos) << link;
      EXPECT_NE(link.find("state DOWN"), std::string::npos) << link;
      EXPECT_NE(link.find("tun type tap pi off vnet_hdr off persist on"), std::string::npos) << link;
    }

    // A handout: the TAP goes UP and the lease is stored before it is returned.
    const std::vector<std::string> idle_before = p.Status().second;
    auto lease = p.Allocate();
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    EXPECT_EQ(env.Stored(), nlohmann::json({{"items", {*lease}}}).dump());
    auto res = NewNetResource(*lease);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->ToString(), *lease);
    const std::string& name = res->Interface->Name;
    EXPECT_EQ(name, util::IpToTap(res->Ip));
    EXPECT_EQ(NewNetResource(idle_before.front())->Ip, res->Ip);  // oldest first
    auto up = Ip({"ip", "link", "show", name});
    EXPECT_NE(up.find(",UP"), std::string::npos) << up;

    // The lease text, byte for byte, from what the kernel reports.
    auto a = *util::ParseIPv4(res->Ip);
    auto index = Ip({"cat", "/sys/class/net/" + name + "/ifindex"});
    auto mtu = Ip({"cat", "/sys/class/net/" + name + "/mtu"});
    NetResource want{.SchemaVersion = 1,
                     .EndpointType = "tap",
                     .GuestMAC = {0x02, 0xfc, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a)},
                     .Interface = HostInterface{.Index = std::stoi(index),
                                                .MTU = std::stoi(mtu),
                                                .Name = name,
                                                .HardwareAddr = {0x02, 0xfd, uint8_t(a >> 24), uint8_t(a >> 16),
                                                                 uint8_t(a >> 8), uint8_t(a)},
                                                .Flags = 2 | 16},
                     .Ip = res->Ip,
                     .Mask = {0xff, 0xff, 0xfc, 0x00},
                     .Gateway = "10.0.0.1",
                     .Type = "bridge"};
    EXPECT_EQ(want.ToString(), *lease);
    EXPECT_NE(lease->find(R"("mask":"///8AA==","gateway":"10.0.0.1","type":"bridge"})"), std::string::npos);

    // Texts the pool does not hold as leased change nothing.
    std::string changed = *lease;
    changed[changed.size() - 3] = 'X';
    EXPECT_FALSE(p.Deactivate(changed));
    EXPECT_FALSE(p.Recycle(changed));
    EXPECT_FALSE(p.Discard(changed));
    EXPECT_EQ(p.Status().first, std::vector<std::string>{*lease});

    // Deactivate keeps the lease; Recycle puts it at the end of the idle queue.
    ASSERT_FALSE(p.Deactivate(*lease));
    EXPECT_NE(Ip({"ip", "link", "show", name}).find("state DOWN"), std::string::npos);
    EXPECT_EQ(p.Status().first.size(), 1u);
    ASSERT_FALSE(p.Release(*lease));
    auto idle = p.Status().second;
    ASSERT_EQ(idle.size(), 3u);
    EXPECT_EQ(NewNetResource(idle.back())->Ip, res->Ip);
    EXPECT_TRUE(p.Status().first.empty());
    ASSERT_TRUE(WaitFor([&] { return env.Stored() == R"({"items":[]})"; }));

    // Discard destroys instead of reusing.
    auto second = p.Allocate();
    ASSERT_TRUE(second.has_value());
    ASSERT_FALSE(p.Discard(*second));
    const std::string gone = NewNetResource(*second)->Interface->Name;
    EXPECT_TRUE(Devices(gone).empty());
    EXPECT_EQ(p.Total(), 2);
    EXPECT_EQ(p.IdleIps().size(), 997u);

    // Shutdown removes everything, once.
    auto held = p.Allocate();
    ASSERT_TRUE(held.has_value());
    auto err = p.ShutDown();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(Devices("tap.").empty());
    EXPECT_TRUE(Devices("sandbox0").empty());
    EXPECT_EQ(NatRules().find("MASQUERADE"), std::string::npos);
    EXPECT_EQ(env.Stored(), R"({"items":[]})");
    EXPECT_TRUE(p.ShutDown().SameAs(err));
    EXPECT_TRUE(errord::Is(p.Allocate().error(), errord::ErrUnavailable));
    EXPECT_TRUE(errord::Is(p.Recycle(*held), errord::ErrUnavailable));
    EXPECT_TRUE(errord::Is(p.Deactivate(*held), errord::ErrUnavailable));
    EXPECT_TRUE(errord::Is(p.Discard(*held), errord::ErrUnavailable));
  });
}

TEST(InterfacePoolTest, OnDemandCreationLimitsAndFailedStores) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto pool = env.New(2, 0, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    EXPECT_TRUE(p.Status().second.empty());

    auto first = p.Allocate();
    ASSERT_TRUE(first.has_value()) << first.error().Message();

    // A handout whose store fails gives the TAP back to the idle queue, DOWN.
    env.db->fail_ = true;
    auto failed = p.Allocate();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().Message(), "store network interface using id: disk on fire");
    auto idle = p.Status().second;
    ASSERT_EQ(idle.size(), 1u);
    EXPECT_NE(Ip({"ip", "link", "show", NewNetResource(idle[0])->Interface->Name}).find("state DOWN"),
              std::string::npos);
    EXPECT_EQ(p.Status().first, std::vector<std::string>{*first});
    env.db->fail_ = false;

    auto second = p.Allocate();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, [&] {
      auto r = NewNetResource(idle[0]);
      return r->ToString();
    }());
    auto third = p.Allocate();
    ASSERT_FALSE(third.has_value());
    EXPECT_TRUE(errord::Is(third.error(), errord::ErrResourceExhausted));
    EXPECT_EQ(p.Total(), 2);
    EXPECT_FALSE(p.ShutDown());
    EXPECT_TRUE(Devices("tap.").empty());
  });
}

TEST(InterfacePoolTest, TrimDestroysTheOldestIdleTaps) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto o = env.Options();
    o.shrinkInterval = 200ms;
    auto pool = env.New(10, 2, o);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    ASSERT_TRUE(env.Filled(p, 2));
    std::vector<std::string> leases;
    for (int i = 0; i < 5; ++i) {
      auto l = p.Allocate();
      ASSERT_TRUE(l.has_value()) << l.error().Message();
      leases.push_back(*l);
    }
    for (const auto& l : leases) ASSERT_FALSE(p.Recycle(l));
    // The trim may already be under way; the two TAPs recycled last are the ones it keeps.
    ASSERT_TRUE(WaitFor([&] { return p.Status().second.size() == 2 && p.Total() == 2; }));
    auto names = [](const std::vector<std::string>& texts) {
      std::vector<std::string> out;
      for (const auto& t : texts) out.push_back(NewNetResource(t)->Interface->Name);
      return out;
    };
    EXPECT_EQ(names(p.Status().second), names({leases[3], leases[4]}));
    EXPECT_EQ(p.Total(), 2);
    EXPECT_EQ(Devices("tap.").size(), 2u);
    EXPECT_EQ(p.IdleIps().size(), 997u);
    EXPECT_FALSE(p.ShutDown());
  });
}

TEST(InterfacePoolTest, RestartReadoptsLeasedAndIdleTaps) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    std::vector<std::string> leases;
    {
      auto pool = env.New(10, 5, env.Options());
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      ASSERT_TRUE(env.Filled(**pool, 5));
      for (int i = 0; i < 2; ++i) leases.push_back((*pool)->Allocate().value());
      // The daemon ends without shutting the pool down.
    }
    ASSERT_EQ(Devices("tap.").size(), 5u);
    // A stray: an idle veth pair of an older pool, both ends still in the host namespace.
    ASSERT_TRUE(
        RunCommand({"ip", "link", "add", "hv.0a0003c8", "type", "veth", "peer", "name", "pv.0a0003c8"}).ok());
    auto pool = env.New(10, 5, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    // Recovery itself queues the three idle TAPs; the worker then fills the cache up again.
    auto [leased, idle] = p.Status();
    std::sort(leased.begin(), leased.end());
    std::sort(leases.begin(), leases.end());
    EXPECT_EQ(leased, leases);
    ASSERT_GE(idle.size(), 3u);
    ASSERT_TRUE(env.Filled(p, 5));
    EXPECT_EQ(p.IdleIps().size(), 992u);
    EXPECT_EQ(p.Total(), 7);
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_TRUE(Devices("pv.").empty());
    const auto free_ips = p.IdleIps();
    EXPECT_EQ(std::count(free_ips.begin(), free_ips.end(), "10.0.3.200"), 1);
    idle = p.Status().second;
    for (const auto& l : leases) {
      EXPECT_NE(Ip({"ip", "link", "show", NewNetResource(l)->Interface->Name}).find(",UP"), std::string::npos);
    }
    for (const auto& l : idle) {
      EXPECT_NE(Ip({"ip", "link", "show", NewNetResource(l)->Interface->Name}).find("state DOWN"),
                std::string::npos);
    }
    // The old leases are still leases of this pool.
    EXPECT_FALSE(p.Recycle(leases[0]));
    EXPECT_EQ(p.Status().second.size(), 6u);
    EXPECT_FALSE(p.ShutDown());
    EXPECT_TRUE(Devices("tap.").empty());
  });
}

// A sandbox bundle ("meta.pb" and "config.json") below the pool's sandbox root that records
// `lease` as its endpoint.
void WriteBundleHolding(const std::string& root, const std::string& id, const std::string& lease) {
  ASSERT_TRUE(RunCommand({"mkdir", "-p", root + "/" + id}).ok());
  std::ofstream(root + "/" + id + "/meta.pb") << "";
  std::ofstream(root + "/" + id + "/config.json")
      << nlohmann::json({{"annotations", {{"sandbox.corvalod.io/resource-interface", lease}}}}).dump();
}

// A leased TAP that is gone (a reboot, a kill during shutdown) stops the start while a sandbox
// bundle still records its lease; once none does, the lease is given back with a warning.
TEST(InterfacePoolTest, RecoveryStopsWhenALeasedTapOfASandboxIsGone) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    const std::string lease = env.LeaseLeftByAKill(10, 2);
    ASSERT_FALSE(lease.empty());
    const std::string stored = env.Stored();
    auto res = NewNetResource(lease);
    ASSERT_TRUE(res.has_value());
    ASSERT_TRUE(RunCommand({"ip", "link", "del", res->Interface->Name}).ok());
    WriteBundleHolding(env.dir.Sub("containers"), "sbox-holder", lease);
    // The idle TAPs the first pool left (its worker may have refilled the cache after the handout).
    const auto idleTaps = Devices("tap.");

    auto pool = env.New(10, 2, env.Options());
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().Message(), "active pooled TAP for " + res->Ip + " is missing (lease " + lease + ")");
    // The lease still stands for a sandbox: nothing of the pool is taken down.
    EXPECT_EQ(env.Stored(), stored);
    EXPECT_EQ(Devices("tap."), idleTaps);
    EXPECT_EQ(Devices("sandbox0").size(), 1u);
    EXPECT_NE(NatRules().find("MASQUERADE"), std::string::npos);

    // Without the bundle the lease is no sandbox's: the pool starts without it.
    ASSERT_TRUE(RunCommand({"rm", "-r", env.dir.Sub("containers/sbox-holder")}).ok());
    auto again = env.New(10, 2, env.Options());
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_TRUE((*again)->Status().first.empty());
    ASSERT_TRUE(WaitFor([&] { return env.Stored() == R"({"items":[]})"; }));
    EXPECT_FALSE((*again)->ShutDown());
  });
}

// After a host restart no sandbox runs: a registered sandbox's lease whose TAP vanished stays
// leased without a device, across daemon restarts, and its address is handed out again only once

// A Delete of a runtime other than runc marks the bundle and gives the TAP back before it removes
// the bundle; the give-back is stored up to a few seconds later, and the trim may destroy the idle
// device meanwhile. Killed in between, the bundle still records the lease, but a bundle so marked
// holds nothing: the restart gives the lease back instead of refusing to start. A bundle whose
// "released" names other resources still holds its endpoint.
TEST(InterfacePoolTest, RecoveryGivesBackTheLostTapOfADeleteCutShort) {
  CORVALOD_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::map<std::string, std::string> marks;  // file in the bundle -> content
    bool starts;
  };
  const Case cases[] = {
      {"marked deleting", {{"deleting", ""}}, true},
      {"endpoint released", {{"released", "cgroup\ninterface\n"}}, true},
      {"only the cgroup released", {{"released", "cgroup\n"}}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunIsolated([&tc] {
      Env env;
      const std::string lease = env.LeaseLeftByAKill(10, 1);
      ASSERT_FALSE(lease.empty());
      const NetResource res = NewNetResource(lease).value();
      ASSERT_TRUE(RunCommand({"ip", "link", "del", res.Interface->Name}).ok());
      const std::string root = env.dir.Sub("containers");
      WriteBundleHolding(root, "sbox-cut", lease);
      for (const auto& [file, text] : tc.marks) std::ofstream(root + "/sbox-cut/" + file) << text;

      auto pool = env.New(10, 1, env.Options());
      if (!tc.starts) {
        ASSERT_FALSE(pool.has_value());
        EXPECT_EQ(pool.error().Message(),
                  "active pooled TAP for " + res.Ip + " is missing (lease " + lease + ")");
      } else {
        ASSERT_TRUE(pool.has_value()) << pool.error().Message();
        EXPECT_TRUE((*pool)->Status().first.empty());
        ASSERT_TRUE(WaitFor([&] { return env.Stored() == R"({"items":[]})"; })) << env.Stored();
        EXPECT_FALSE((*pool)->ShutDown());
      }
    });
  }
}
// that sandbox gives the lease back.
TEST(InterfacePoolTest, LeaseOfATapLostWithAHostRestartStaysUntilItsSandboxGivesItBack) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    const std::string boot = env.dir.Sub("boot_id");
    auto options = [&] {
      auto o = env.Options();
      o.bootIDPath = boot;
      return o;
    };
    auto setBoot = [&](const char* id) { std::ofstream(boot) << id << "\n"; };
    auto lostStored = [&] {
      auto raw = env.db->LoadRaw(kLostTapStoreKey);
      return raw ? *raw : raw.error().Message();
    };
    // A handout can find every slot taken by the worker's refill of the cache for a moment.
    auto allocate = [](InterfacePool& pool) {
      errord::Result<std::string> got = errord::Unexpected(errord::Error::New("never tried"));
      WaitFor([&] { return (got = pool.Allocate()).has_value(); });
      return got;
    };
    setBoot("boot-a");
    std::string lease;
    {
      auto pool = env.New(3, 1, options());
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      ASSERT_TRUE(env.Filled(**pool, 1));
      lease = (*pool)->Allocate().value();
    }
    const NetResource res = NewNetResource(lease).value();
    ASSERT_TRUE(RunCommand({"ip", "link", "del", res.Interface->Name}).ok());
    WriteBundleHolding(env.dir.Sub("containers"), "sbox-holder", lease);

    // The same boot: the device was taken from a sandbox that may run.
    ASSERT_FALSE(env.New(3, 1, options()).has_value());

    setBoot("boot-b");
    for (int restart = 0; restart < 2; ++restart) {
      auto pool = env.New(3, 1, options());
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      EXPECT_EQ((*pool)->Status().first, std::vector<std::string>{lease});
      EXPECT_EQ(lostStored(), nlohmann::json({{"items", {lease}}}).dump());
      // The other two slots are handed out, never the lost address; the third Allocate finds none.
      std::vector<std::string> handed;
      for (int i = 0; i < 2; ++i) {
        auto next = allocate(**pool);
        ASSERT_TRUE(next.has_value()) << next.error().Message();
        EXPECT_NE(NewNetResource(*next)->Ip, res.Ip);
        handed.push_back(*next);
      }
      EXPECT_FALSE((*pool)->Allocate().has_value());
      EXPECT_FALSE((*pool)->Deactivate(lease));
      for (const auto& h : handed) ASSERT_FALSE((*pool)->Release(h));
      const std::string only = nlohmann::json({{"items", {lease}}}).dump();
      ASSERT_TRUE(WaitFor([&] { return env.Stored() == only; })) << env.Stored();
    }

    auto pool = env.New(3, 1, options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    ASSERT_FALSE((*pool)->Release(lease));
    EXPECT_TRUE((*pool)->Status().first.empty());
    EXPECT_EQ(lostStored(), R"({"items":[]})");
    // Its slot is free again: three handouts now succeed.
    for (int i = 0; i < 3; ++i) {
      auto next = allocate(**pool);
      ASSERT_TRUE(next.has_value()) << next.error().Message();
    }
    EXPECT_FALSE((*pool)->ShutDown());
    EXPECT_EQ(lostStored(), R"({"items":[]})");
  });
}

TEST(InterfacePoolTest, RecoveryRefusesALeaseItsTapNoLongerMatches) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    const std::string lease = env.LeaseLeftByAKill(10, 1);
    ASSERT_FALSE(lease.empty());
    const NetResource good = NewNetResource(lease).value();
    const std::string& name = good.Interface->Name;
    const int index = good.Interface->Index;
    auto store = [&](const std::vector<std::string>& items) {
      ASSERT_FALSE(env.db->StoreRaw(kLeaseStoreKey, nlohmann::json({{"items", items}}).dump()));
    };

    NetResource replaced = good;
    replaced.Interface->Index = index + 40;
    NetResource wrong_guest = good;
    wrong_guest.GuestMAC = {0x02, 0xfc, 9, 9, 9, 9};
    NetResource outside = good;
    outside.Ip = "10.9.0.2";
    struct Case {
      std::vector<std::string> items;
      std::string want;  // the error's beginning
    } cases[] = {
        {{replaced.ToString()},
         errord::Sprintf("active pooled TAP %s was replaced externally (ifindex %d, durable lease records "
                         "%d); remove the owning sandbox or restore the device",
                         name, index, index + 40)},
        {{wrong_guest.ToString()},
         errord::Sprintf(
             "recover active pooled TAP %s: pooled TAP %s guest MAC is 02:fc:09:09:09:09, want 02:fc:", name,
             name)},
        {{outside.ToString()}, "active pooled TAP lease has invalid IP \"10.9.0.2\""},
        {{lease, wrong_guest.ToString()}, "duplicate active TAP leases for " + good.Ip + ": "},
    };
    for (const auto& c : cases) {
      store(c.items);
      auto pool = env.New(10, 1, env.Options());
      ASSERT_FALSE(pool.has_value()) << c.want;
      EXPECT_TRUE(pool.error().Message().starts_with(c.want)) << pool.error().Message();
      EXPECT_EQ(Devices(name), std::vector<std::string>{name});
    }

    // A lease that records no index never counts as replaced.
    NetResource unindexed = good;
    unindexed.Interface->Index = 0;
    store({unindexed.ToString()});
    auto pool = env.New(10, 1, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    EXPECT_EQ((*pool)->Status().first, std::vector<std::string>{unindexed.ToString()});
    EXPECT_NE(Ip({"ip", "link", "show", name}).find(",UP"), std::string::npos);
    EXPECT_FALSE((*pool)->ShutDown());
  });
}

TEST(InterfacePoolTest, CreationRefusesToReplaceADeviceOfTheSameName) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto pool = env.New(10, 0, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    const std::string next = p.IdleIps().front();
    const std::string name = util::IpToTap(next);
    // Appears after the recovery, so no pool knows it.
    ASSERT_TRUE(RunCommand({"ip", "link", "add", name, "type", "bridge"}).ok());
    auto lease = p.Allocate();
    ASSERT_FALSE(lease.has_value());
    EXPECT_EQ(lease.error().Message(), "refuse to replace existing TAP " + name);
    EXPECT_EQ(p.Total(), 0);
    auto link = Ip({"ip", "-d", "link", "show", name});
    EXPECT_NE(link.find("bridge "), std::string::npos) << link;
    EXPECT_EQ(link.find("master"), std::string::npos) << link;
    EXPECT_FALSE(p.ShutDown());
  });
}

TEST(InterfacePoolTest, RefusedStartsAndAForeignBridge) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    // An address of the host inside the range stops a first start before anything is made.
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "other0", "type", "bridge"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", "10.0.2.5/24", "dev", "other0"}).ok());
    auto refused = env.New(10, 1, env.Options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "configured network ip_range 10.0.0.1/22 overlaps existing interface other0 address "
              "10.0.2.5/24; choose a different [plugin.network].ip_range");
    EXPECT_TRUE(Devices("sandbox0").empty());
    EXPECT_EQ(NatRules().find("MASQUERADE"), std::string::npos);

    ASSERT_TRUE(RunCommand({"ip", "link", "del", "other0"}).ok());

    // A failed bridge set-up removes the bridge it made.
    auto unknown = NewInterfaceManager(env.db, kRange, 10, 1, "nonesuch", {}, env.Options());
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().Message(), "no corresponding network manager for natBackend: nonesuch");
    EXPECT_TRUE(Devices("sandbox0").empty());

    // A stored record that cannot be read stops the start with no bridge and no source NAT made.
    ASSERT_FALSE(env.db->StoreRaw(kLostTapStoreKey, "{not json"));
    auto unreadable = env.New(10, 1, env.Options());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(Devices("sandbox0").empty());
    EXPECT_EQ(NatRules().find("MASQUERADE"), std::string::npos) << NatRules();
    ASSERT_FALSE(env.db->StoreRaw(kLostTapStoreKey, R"({"items":[]})"));

    // An existing bridge is adopted without the overlap check; a replacement is never deleted.
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    auto pool = env.New(10, 1, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    ASSERT_TRUE(env.Filled(**pool, 1));
    ASSERT_TRUE(RunCommand({"ip", "link", "del", "sandbox0"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    auto err = (*pool)->ShutDown();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("refusing to delete replacement bridge sandbox0: expected index"),
              std::string::npos)
        << err.Message();
    EXPECT_EQ(Devices("sandbox0").size(), 1u);
  });
}

TEST(InterfacePoolTest, RecoveryRefusesUnsupportedLeases) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    NetResource legacy{.Interface = HostInterface{.Index = 5, .Name = "pv.0a000002"},
                       .Ip = "10.0.0.2", .Gateway = "10.0.0.1", .Type = "bridge"};
    ASSERT_FALSE(env.db->StoreRaw(kLeaseStoreKey, nlohmann::json({{"items", {legacy.ToString()}}}).dump()));
    auto refused = env.New(10, 1, env.Options());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Message(),
              "legacy pooled veth lease pv.0a000002 is still active; drain existing sandboxes before "
              "enabling the TAP interface cache");
    // Leases remain, so the host is left as it is.
    EXPECT_EQ(Devices("sandbox0").size(), 1u);

    // Nor does a failed source NAT take the bridge of running sandboxes away.
    env.registry.Register("broken", std::make_shared<UnimplementedNatBackend>("broken"));
    auto nat = NewInterfaceManager(env.db, kRange, 10, 1, "broken", {}, env.Options());
    ASSERT_FALSE(nat.has_value());
    EXPECT_EQ(nat.error().Message(), "NAT backend broken: not implemented");
    EXPECT_EQ(Devices("sandbox0").size(), 1u);

    NetResource missing{.SchemaVersion = 1, .EndpointType = "tap",
                        .Interface = HostInterface{.Index = 0, .Name = "tap.0a000003"},
                        .Ip = "10.0.0.3", .Gateway = "10.0.0.1", .Type = "bridge"};
    ASSERT_FALSE(env.db->StoreRaw(kLeaseStoreKey, nlohmann::json({{"items", {missing.ToString()}}}).dump()));
    WriteBundleHolding(env.dir.Sub("containers"), "sbox-missing", missing.ToString());
    auto gone = env.New(10, 1, env.Options());
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().Message(),
              "active pooled TAP for 10.0.0.3 is missing (lease " + missing.ToString() + ")");
  });
}

TEST(InterfacePoolTest, HandoutRepairsAPooledTapAndKeepsTheBridgeMTU) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    // An adopted bridge keeps its MTU, and the TAPs made on it take that MTU.
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "mtu", "1400", "type", "bridge"}).ok());
    auto pool = env.New(10, 1, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    ASSERT_TRUE(env.Filled(p, 1));
    auto idle = NewNetResource(p.Status().second[0]);
    ASSERT_TRUE(idle.has_value());
    EXPECT_EQ(idle->Interface->MTU, 1400);
    const std::string name = idle->Interface->Name;

    // Someone detached the idle TAP and changed its MAC: the handout puts both right.
    ASSERT_TRUE(RunCommand({"ip", "link", "set", name, "nomaster"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "set", name, "address", "02:00:00:00:00:01"}).ok());
    auto lease = p.Allocate();
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    auto link = Ip({"ip", "link", "show", name});
    EXPECT_NE(link.find("master sandbox0"), std::string::npos) << link;
    EXPECT_NE(link.find("link/ether " + [&] {
      auto mac = deterministicMAC(kHostMACPrefix, idle->Ip).value();
      return errord::Sprintf("%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    }()), std::string::npos) << link;
    EXPECT_NE(link.find(",UP"), std::string::npos) << link;

    // The repaired TAP goes round again with its guest MAC intact.
    ASSERT_FALSE(p.Recycle(*lease));
    auto again = p.Allocate();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(NewNetResource(*again)->GuestHardwareAddr(), deterministicMAC(kGuestMACPrefix, idle->Ip).value());
    EXPECT_FALSE(p.ShutDown());
  });
}

TEST(InterfacePoolTest, RecoveryKeepsRegisteredRuncEndpointsOnly) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    const std::string root = env.dir.Sub("containers");
    ASSERT_TRUE(RunCommand({"mkdir", "-p", root + "/sbox-kept"}).ok());
    ASSERT_TRUE(RunCommand({"touch", root + "/sbox-kept/meta.pb"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    // A runc endpoint per address: kept (registered), orphaned (no meta.pb), stale (no host end).
    auto ephemeral = [&](const std::string& ip, const std::string& id, bool make) {
      auto [hv, pv] = util::IpToVeth(ip);
      if (make) {
        EXPECT_TRUE(RunCommand({"ip", "netns", "add", "runc-" + id}).ok());
        EXPECT_TRUE(RunCommand({"ip", "link", "add", hv, "type", "veth", "peer", "name", pv}).ok());
        EXPECT_TRUE(RunCommand({"ip", "link", "set", pv, "netns", "runc-" + id}).ok());
      }
      NetResource r{.SchemaVersion = 1, .EndpointType = "veth",
                    .Interface = HostInterface{.Index = 9, .MTU = 1500, .Name = pv},
                    .Ip = ip, .Mask = {255, 255, 252, 0}, .Gateway = "10.0.0.1", .Type = "bridge",
                    .NetNSPath = "/var/run/netns/runc-" + id, .Lifecycle = "ephemeral"};
      return r.ToString();
    };
    const std::string kept = ephemeral("10.0.0.5", "sbox-kept", true);
    const std::string orphan = ephemeral("10.0.0.6", "sbox-orphan", true);
    const std::string stale = ephemeral("10.0.0.7", "sbox-stale", false);
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "runc-sbox-nobody"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "unrelated"}).ok());
    // An orphaned host end without a lease.
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "hv.0a000008", "type", "veth", "peer", "name", "x8"}).ok());
    ASSERT_FALSE(env.db->StoreRaw(kLeaseStoreKey,
                                  nlohmann::json({{"items", {kept, orphan, stale}}}).dump()));

    auto pool = env.New(10, 0, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    EXPECT_EQ(p.Status().first, std::vector<std::string>{kept});
    EXPECT_EQ(p.Total(), 1);
    EXPECT_EQ(Devices("hv."), std::vector<std::string>{"hv.0a000005"});
    auto ns = Ip({"ip", "netns", "list"});
    EXPECT_NE(ns.find("runc-sbox-kept"), std::string::npos) << ns;
    EXPECT_NE(ns.find("unrelated"), std::string::npos) << ns;
    EXPECT_EQ(ns.find("runc-sbox-orphan"), std::string::npos) << ns;
    EXPECT_EQ(ns.find("runc-sbox-nobody"), std::string::npos) << ns;
    auto ips = p.IdleIps();
    EXPECT_EQ(ips.size(), 998u);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.0.5"), 0);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.0.6"), 1);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.0.7"), 1);
    ASSERT_TRUE(WaitFor([&] { return env.Stored() == nlohmann::json({{"items", {kept}}}).dump(); }));

    // Releasing the kept endpoint removes its namespace at once and destroys the pair behind the
    // answer; a second release only finds the namespace gone.
    ASSERT_FALSE(p.Release(kept));
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-kept"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Devices("hv.").empty() && p.Total() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return env.Stored() == R"({"items":[]})"; })) << env.Stored();
    EXPECT_FALSE(p.Release(kept));
    EXPECT_FALSE(p.ShutDown());
  });
}

TEST(InterfacePoolTest, ConcurrentHandoutsNeverShareATap) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto pool = env.New(12, 4, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    std::mutex mu;
    std::set<std::string> held;  // device names currently handed out
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          auto lease = p.Allocate();
          if (!lease) {
            // Eight callers on twelve slots never run out.
            ++failures;
            continue;
          }
          const std::string name = NewNetResource(*lease)->Interface->Name;
          {
            std::lock_guard lock(mu);
            if (!held.insert(name).second) ++failures;
          }
          std::this_thread::sleep_for(1ms);
          {
            std::lock_guard lock(mu);
            held.erase(name);
          }
          if (p.Release(*lease)) ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto [leased, idle] = p.Status();
    EXPECT_TRUE(leased.empty());
    EXPECT_EQ(p.Total(), static_cast<int>(idle.size()));
    EXPECT_EQ(Devices("tap.").size(), idle.size());
    EXPECT_EQ(p.IdleIps().size() + idle.size(), 999u);
    EXPECT_FALSE(p.ShutDown());
    EXPECT_TRUE(Devices("tap.").empty());
  });
}

TEST(InterfacePoolTest, RuncEndpointsLiveInTheirOwnNamespace) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto pool = env.New(2, 2, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    ASSERT_TRUE(env.Filled(p, 2));
    const auto idle = p.Status().second;

    // A bad identifier cannot reach the pool: it takes only the checked type, which "box-1" never
    // becomes.
    static_assert(!std::is_invocable_v<decltype(&InterfacePool::AllocateEphemeral), InterfacePool&,
                                       const std::string&>);
    EXPECT_FALSE(config::SandboxID::Parse("box-1").has_value());

    // The pool is full of idle TAPs: the oldest one makes room.
    auto lease = p.AllocateEphemeral(ID("sbox-a"));
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    EXPECT_EQ(p.Status().second, std::vector<std::string>{idle[1]});
    EXPECT_EQ(p.Total(), 2);
    auto res = NewNetResource(*lease);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->EndpointType, "veth");
    EXPECT_EQ(res->Lifecycle, "ephemeral");
    EXPECT_EQ(res->NetNSPath, "/var/run/netns/runc-sbox-a");
    EXPECT_EQ(res->Interface->Name, util::IpToVeth(res->Ip).second);
    EXPECT_EQ(res->GuestMAC.size(), 6u);
    EXPECT_EQ(env.Stored(), nlohmann::json({{"items", {*lease}}}).dump());

    const std::string hv = util::IpToVeth(res->Ip).first;
    auto host = Ip({"ip", "link", "show", hv});
    EXPECT_NE(host.find("master sandbox0"), std::string::npos) << host;
    EXPECT_NE(host.find(",UP"), std::string::npos) << host;
    auto addr = Ip({"ip", "-n", "runc-sbox-a", "-4", "-o", "addr"});
    EXPECT_NE(addr.find("eth0    inet " + res->Ip + "/22"), std::string::npos) << addr;
    auto route = Ip({"ip", "-n", "runc-sbox-a", "route"});
    EXPECT_NE(route.find("default via 10.0.0.1 dev eth0"), std::string::npos) << route;
    auto lo = Ip({"ip", "-n", "runc-sbox-a", "link", "show", "lo"});
    EXPECT_NE(lo.find(",UP"), std::string::npos) << lo;
    EXPECT_TRUE(Devices(res->Interface->Name).empty());  // the peer left the host
    EXPECT_EQ(Ip({"ip", "netns", "exec", "runc-sbox-a", "cat", "/proc/sys/net/ipv4/conf/eth0/forwarding"}), "0\n");
    auto ping = RunCommand({"ip", "netns", "exec", "runc-sbox-a", "busybox", "ping", "-c", "1", "-W", "2", "10.0.0.1"});
    EXPECT_TRUE(ping.ok()) << ping.output;
    // Deactivate leaves a runc endpoint as it is.
    EXPECT_FALSE(p.Deactivate(*lease));
    EXPECT_NE(Ip({"ip", "link", "show", hv}).find(",UP"), std::string::npos);

    // An existing namespace of that name is refused; the rollback removes it and the new pair.
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "runc-sbox-b"}).ok());
    auto taken = p.AllocateEphemeral(ID("sbox-b"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Message(), "network namespace /var/run/netns/runc-sbox-b already exists");
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-b"), std::string::npos);
    EXPECT_EQ(Devices("hv.").size(), 1u);
    EXPECT_EQ(p.Total(), 1);  // the evicted TAP's slot came back

    auto second = p.AllocateEphemeral(ID("sbox-c"));
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    EXPECT_TRUE(p.Status().second.empty());
    auto full = p.AllocateEphemeral(ID("sbox-d"));
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(errord::Is(full.error(), errord::ErrResourceExhausted));

    // Release removes the namespace, and the pair behind the answer; at the limit, a Start right
    // after it waits for that tear-down rather than failing. A second release only finds them
    // gone.
    ASSERT_FALSE(p.Release(*lease));
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-a"), std::string::npos);
    auto next = p.AllocateEphemeral(ID("sbox-d"));
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_TRUE(Devices(hv).empty() || NewNetResource(*next)->Ip == res->Ip);
    EXPECT_EQ(p.Total(), 2);
    ASSERT_FALSE(p.Release(*next));
    EXPECT_TRUE(WaitFor([&] { return p.Total() == 1; }));
    EXPECT_FALSE(p.Release(*lease));
    EXPECT_EQ(p.Total(), 1);

    // Shutdown takes the remaining endpoint and its namespace with it.
    EXPECT_FALSE(p.ShutDown());
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_TRUE(Devices("tap.").empty());
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-"), std::string::npos);
  });
}

TEST(InterfacePoolTest, RuncSetUpFailsWhenForwardingStaysOn) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto o = env.Options();
    o.sysctlRoot = env.dir.Sub("no-such-conf");
    auto pool = env.New(2, 0, o);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    auto lease = p.AllocateEphemeral(ID("sbox-f"));
    ASSERT_FALSE(lease.has_value());
    const std::string& msg = lease.error().Message();
    EXPECT_TRUE(msg.starts_with("disable IPv4 forwarding on peer interface pv.")) << msg;
    EXPECT_NE(msg.find("no-such-conf/eth0/forwarding"), std::string::npos) << msg;
    // Everything made for it is undone: pair, namespace, slot and address.
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_TRUE(Devices("pv.").empty());
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-f"), std::string::npos);
    EXPECT_EQ(p.Total(), 0);
    EXPECT_EQ(p.IdleIps().size(), 999u);
    EXPECT_TRUE(p.Status().first.empty());
    EXPECT_FALSE(p.ShutDown());
  });
}

// A runc endpoint is built in a namespace with no name, its peer born there as "eth0" (it never
// shows on the host); several builds run at once on one host handle, and a failed build leaves
// at most a pair whose namespace has ended (the pool deletes it by its host end).
TEST(InterfacePoolTest, RuncEndpointBuildMakesThePeerInsideItsNamespace) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "addr", "add", "10.0.0.1/22", "dev", "sandbox0"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "set", "sandbox0", "up"}).ok());
    auto host = netlink::Handle::Open();
    ASSERT_TRUE(host.has_value()) << host.error().Message();
    auto bridge = (*host)->LinkByName("sandbox0");
    ASSERT_TRUE(bridge.has_value());
    auto spec = [&](int last) {
      const std::string ip = "10.0.0." + std::to_string(last);
      const auto [hv, pv] = util::IpToVeth(ip);
      return EphemeralEndpointSpec{.hostName = hv, .peerName = pv, .ip = ip, .mask = {255, 255, 252, 0},
                                   .gateway = "10.0.0.1", .bridgeIndex = bridge->index};
    };

    const std::string hostPingGroups = Ip({"cat", "/proc/sys/net/ipv4/ping_group_range"});
    constexpr int kBuilds = 8;
    std::vector<std::optional<errord::Result<EphemeralEndpoint>>> slots(kBuilds);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kBuilds; ++i) {
        threads.emplace_back([&, i] {
          bool pair = false;
          slots[i].emplace(buildEphemeralEndpoint(**host, spec(10 + i), &pair));
          EXPECT_TRUE(pair);
        });
      }
    }
    EXPECT_TRUE(Devices("pv.").empty());
    EXPECT_TRUE(Devices("eth0").empty());
    std::vector<EphemeralEndpoint> built;
    for (int i = 0; i < kBuilds; ++i) {
      ASSERT_TRUE(slots[i].has_value() && slots[i]->has_value()) << slots[i]->error().Message();
      built.push_back(std::move(**slots[i]));
    }
    for (int i = 0; i < kBuilds; ++i) {
      SCOPED_TRACE(i);
      const EphemeralEndpointSpec s = spec(10 + i);
      EXPECT_EQ(built[i].peer.name, "eth0");
      EXPECT_EQ(built[i].peer.hardware_addr.size(), 6u);
      EXPECT_FALSE(built[i].peer.IsUp());  // read as made, before it was set up
      auto hostEnd = Ip({"ip", "link", "show", s.hostName});
      EXPECT_NE(hostEnd.find("master sandbox0"), std::string::npos) << hostEnd;
      EXPECT_NE(hostEnd.find(",UP"), std::string::npos) << hostEnd;
      const std::string name = "runc-sbox-b" + std::to_string(i);
      ASSERT_FALSE(bindNetNS(built[i].netns.Get(), name));
      auto links = Ip({"ip", "-n", name, "-o", "link"});
      EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 2) << links;  // lo and eth0 only
      auto addr = Ip({"ip", "-n", name, "-4", "-o", "addr"});
      EXPECT_NE(addr.find("eth0    inet " + s.ip + "/22"), std::string::npos) << addr;
      auto route = Ip({"ip", "-n", name, "route"});
      EXPECT_NE(route.find("default via 10.0.0.1 dev eth0"), std::string::npos) << route;
      EXPECT_NE(Ip({"ip", "-n", name, "link", "show", "lo"}).find(",UP"), std::string::npos);
      EXPECT_NE(Ip({"ip", "-n", name, "link", "show", "eth0"}).find(",UP"), std::string::npos);
      EXPECT_EQ(Ip({"ip", "netns", "exec", name, "cat", "/proc/sys/net/ipv4/conf/eth0/forwarding"}), "0\n");
      // Every group may open ICMP echo sockets there: ping needs no CAP_NET_RAW.
      EXPECT_EQ(Ip({"ip", "netns", "exec", name, "cat", "/proc/sys/net/ipv4/ping_group_range"}),
                "0\t2147483647\n");
    }
    // The host's own setting is left as it was.
    EXPECT_EQ(Ip({"cat", "/proc/sys/net/ipv4/ping_group_range"}), hostPingGroups);
    auto ping = RunCommand({"ip", "netns", "exec", "runc-sbox-b0", "busybox", "ping", "-c", "1", "-W", "2", "10.0.0.11"});
    EXPECT_TRUE(ping.ok()) << ping.output;
    // An unnamed endpoint's namespace ends with its descriptor and takes the pair with it.
    const std::string first = spec(10).hostName;
    ASSERT_FALSE(deleteEphemeralNetNS("/var/run/netns/runc-sbox-b0"));
    built[0].netns.Reset();
    EXPECT_TRUE(WaitFor([&] { return Devices(first).empty(); }));

    // Failures: nothing of ours is left once the namespace has ended.
    testsupport::TempDir dir;
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "hv.0a000021", "type", "bridge"}).ok());
    struct Failure {
      int last;
      std::function<void(EphemeralEndpointSpec&)> change;
      bool pairCreated;
      std::string message;
    };
    const std::vector<Failure> failures = {
        {20, [](EphemeralEndpointSpec& s) { s.mask = {255, 0, 255, 0}; }, false,
         "ephemeral network requires an IPv4 mask"},
        {20, [](EphemeralEndpointSpec& s) { s.bridgeIndex = 0; }, false,
         "LinkSetMaster failed: link not found: sandbox0"},
        {33, [](EphemeralEndpointSpec&) {}, false, "create ip link failed: add veth hv.0a000021 peer eth0: "},
        {22, [&](EphemeralEndpointSpec& s) { s.sysctlRoot = dir.Sub("no-such-conf"); }, true,
         "disable IPv4 forwarding on peer interface pv.0a000016: open " + dir.Sub("no-such-conf") +
             "/eth0/forwarding: no such file or directory"},
    };
    for (const auto& f : failures) {
      SCOPED_TRACE(f.message);
      EphemeralEndpointSpec s = spec(f.last);
      f.change(s);
      bool pair = !f.pairCreated;
      auto failed = buildEphemeralEndpoint(**host, s, &pair);
      ASSERT_FALSE(failed.has_value());
      EXPECT_TRUE(failed.error().Message().starts_with(f.message)) << failed.error().Message();
      EXPECT_EQ(pair, f.pairCreated);
      if (f.last != 33) {
        EXPECT_TRUE(WaitFor([&] { return Devices(s.hostName).empty(); }));
      }
    }
    EXPECT_EQ(Devices("hv.0a000021").size(), 1u);  // a device that is not ours stays
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-b0"), std::string::npos);
  });
}

// The host's link operations, except that deleting a device can be made to fail.
class FailingDeletes final : public linkOperations {
 public:
  FailingDeletes() : real_(netlink::Handle::Open().value()) {}
  errord::Result<netlink::Link> LinkByName(const std::string& name) override {
    return real_.LinkByName(name);
  }
  errord::Error LinkDel(const netlink::Link& link) override {
    if (fail_) return errord::Error::New("device busy");
    return real_.LinkDel(link);
  }
  errord::Error LinkSetDown(const netlink::Link& link) override { return real_.LinkSetDown(link); }
  errord::Error LinkSetHardwareAddr(const netlink::Link& link, const std::vector<uint8_t>& mac) override {
    return real_.LinkSetHardwareAddr(link, mac);
  }
  errord::Error LinkSetMaster(const netlink::Link& link, const netlink::Link& master) override {
    return real_.LinkSetMaster(link, master);
  }
  errord::Error LinkSetUp(const netlink::Link& link) override { return real_.LinkSetUp(link); }
  std::atomic<bool> fail_{false};

 private:
  systemLinkOperations real_;
};

TEST(InterfacePoolTest, RuncAllocationKeepsTheIdleTapItCouldNotEvict) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto ops = std::make_shared<FailingDeletes>();
    auto o = env.Options();
    o.linkOps = ops;
    auto pool = env.New(2, 2, o);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    ASSERT_TRUE(env.Filled(p, 2));
    const auto idle = p.Status().second;

    ops->fail_ = true;
    auto lease = p.AllocateEphemeral(ID("sbox-e"));
    ASSERT_FALSE(lease.has_value());
    EXPECT_TRUE(
        lease.error().Message().starts_with("evict idle interface for ephemeral network: destroy interface"))
        << lease.error().Message();
    EXPECT_NE(lease.error().Message().find("device busy"), std::string::npos) << lease.error().Message();
    // The TAP stays, now at the end of the queue, and keeps its slot.
    EXPECT_EQ(p.Status().second, (std::vector<std::string>{idle[1], idle[0]}));
    EXPECT_EQ(p.Total(), 2);
    EXPECT_EQ(Devices("tap.").size(), 2u);
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-e"), std::string::npos);

    ops->fail_ = false;
    auto retry = p.AllocateEphemeral(ID("sbox-e"));
    ASSERT_TRUE(retry.has_value()) << retry.error().Message();
    EXPECT_EQ(p.Status().second, std::vector<std::string>{idle[0]});
    EXPECT_EQ(p.Total(), 2);
    EXPECT_FALSE(p.ShutDown());
  });
}

// Once a runc endpoint has been asked for, the pool keeps endpoints built ahead: the pair on the
// bridge and the peer configured as "eth0" in a namespace with no name yet, holding a slot each.
// A Start only names the namespace; the lease reads as one made for the sandbox.
TEST(InterfacePoolTest, RuncEndpointsBuiltAheadOnlyGetTheirNameAtStart) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    auto o = env.Options();
    o.readyEphemeral = 2;
    auto pool = env.New(4, 0, o);
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    // Nothing is built before a runc endpoint is asked for.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.ReadyEphemeral(), 0);
    EXPECT_TRUE(Devices("hv.").empty());

    auto first = p.AllocateEphemeral(ID("sbox-a"));
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_TRUE(WaitFor([&] { return p.ReadyEphemeral() == 2; }));
    EXPECT_EQ(p.Total(), 3);
    EXPECT_EQ(Devices("hv.").size(), 3u);
    EXPECT_TRUE(Devices("pv.").empty());  // every peer sits in a namespace of its own
    auto names = Ip({"ip", "netns", "list"});
    EXPECT_NE(names.find("runc-sbox-a"), std::string::npos) << names;
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 1) << names;

    auto lease = p.AllocateEphemeral(ID("sbox-b"));
    ASSERT_TRUE(lease.has_value()) << lease.error().Message();
    auto res = NewNetResource(*lease);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->EndpointType, "veth");
    EXPECT_EQ(res->Lifecycle, "ephemeral");
    EXPECT_EQ(res->NetNSPath, "/var/run/netns/runc-sbox-b");
    EXPECT_EQ(res->Interface->Name, util::IpToVeth(res->Ip).second);
    EXPECT_EQ(res->GuestMAC.size(), 6u);
    EXPECT_EQ(res->Gateway, "10.0.0.1");
    EXPECT_EQ(*lease, res->ToString());
    const std::string stored = env.Stored();
    EXPECT_NE(stored.find(nlohmann::json(*lease).dump()), std::string::npos) << stored;
    EXPECT_NE(stored.find(nlohmann::json(*first).dump()), std::string::npos) << stored;
    auto addr = Ip({"ip", "-n", "runc-sbox-b", "-4", "-o", "addr"});
    EXPECT_NE(addr.find("eth0    inet " + res->Ip + "/22"), std::string::npos) << addr;
    auto route = Ip({"ip", "-n", "runc-sbox-b", "route"});
    EXPECT_NE(route.find("default via 10.0.0.1 dev eth0"), std::string::npos) << route;
    EXPECT_EQ(Ip({"ip", "netns", "exec", "runc-sbox-b", "cat", "/proc/sys/net/ipv4/conf/eth0/forwarding"}), "0\n");
    auto ping = RunCommand({"ip", "netns", "exec", "runc-sbox-b", "busybox", "ping", "-c", "1", "-W", "2", "10.0.0.1"});
    EXPECT_TRUE(ping.ok()) << ping.output;

    // A name that is taken: the endpoint and that namespace go, as with one made on demand.
    ASSERT_TRUE(WaitFor([&] { return p.ReadyEphemeral() >= 1; }));
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "runc-sbox-c"}).ok());
    auto taken = p.AllocateEphemeral(ID("sbox-c"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Message(), "network namespace /var/run/netns/runc-sbox-c already exists");
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-c"), std::string::npos);

    // A TAP at the limit takes the slot of an endpoint built ahead.
    ASSERT_TRUE(WaitFor([&] { return p.Total() == 4 && p.ReadyEphemeral() == 2; }));
    auto tap = p.Allocate();
    ASSERT_TRUE(tap.has_value()) << tap.error().Message();
    EXPECT_EQ(p.ReadyEphemeral(), 1);
    EXPECT_EQ(p.Total(), 4);

    // Released: the name at once, the pair behind the answer, then the stored list.
    const std::string hv = util::IpToVeth(res->Ip).first;
    ASSERT_FALSE(p.Release(*lease));
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-b"), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return Devices(hv).empty(); }));
    EXPECT_TRUE(WaitFor([&] { return env.Stored().find(nlohmann::json(*lease).dump()) == std::string::npos; }));
    // The same sandbox can be started again at once.
    auto again = p.AllocateEphemeral(ID("sbox-b"));
    ASSERT_TRUE(again.has_value()) << again.error().Message();

    EXPECT_FALSE(p.ShutDown());
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_TRUE(Devices("tap.").empty());
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-"), std::string::npos);
    EXPECT_EQ(env.Stored(), R"({"items":[]})");
  });
}

// Once a runc Start has asked for endpoints built ahead, the build ahead may hold the last slot
// when the next Start arrives. That Start, runc or pooled, is served within the limit (it takes
// the endpoint built ahead, or its slot); one beyond the limit is still refused at once.
TEST(InterfacePoolTest, StartsWithinTheLimitAreServedWhileAnEndpointIsBuiltAhead) {
  CORVALOD_REQUIRE_ROOT();
  for (const bool runc : {true, false}) {
    SCOPED_TRACE(runc ? "runc Start" : "pooled Start");
    RunIsolated([runc] {
      Env env;
      // Every build opens the peer's forwarding setting to write it; here that is a FIFO, so each
      // build waits there until the test opens the FIFO too.
      const std::string conf = env.dir.Sub("conf");
      ASSERT_TRUE(RunCommand({"mkdir", "-p", conf + "/eth0"}).ok());
      ASSERT_TRUE(RunCommand({"mkfifo", conf + "/eth0/forwarding"}).ok());
      std::ofstream(env.dir.Sub("ping_group_range")) << "1 0\n";
      auto o = env.Options();
      o.readyEphemeral = 1;
      o.sysctlRoot = conf;
      auto pool = env.New(/*size=*/2, /*cache=*/0, o);
      ASSERT_TRUE(pool.has_value()) << pool.error().Message();
      auto& p = **pool;
      errord::Result<std::string> a = errord::Unexpected(errord::Error::New("not run"));
      errord::Result<std::string> b = errord::Unexpected(errord::Error::New("not run"));
      std::atomic<bool> answered{false};
      util::UniqueFd gate;
      std::jthread first, second;
      // Whatever fails below, the builds get through before the Starts are joined.
      struct OpenGate {
        std::function<void()> open;
        ~OpenGate() { open(); }
      } opener{[&] {
        if (!gate) gate.Reset(::open((conf + "/eth0/forwarding").c_str(), O_RDWR | O_CLOEXEC));
      }};

      first = std::jthread([&] { a = p.AllocateEphemeral(ID("sbox-a")); });
      // Its own endpoint and the one now built ahead hold both slots.
      ASSERT_TRUE(WaitFor([&] { return p.Total() == 2; }));

      second = std::jthread([&] {
        b = runc ? p.AllocateEphemeral(ID("sbox-b")) : p.Allocate();
        answered = true;
      });
      // A refused Start answers at once; a served one cannot answer before the builds end.
      WaitFor([&] { return answered.load(); }, 200ms);
      EXPECT_FALSE(answered.load()) << (b ? *b : b.error().Message());
      opener.open();
      ASSERT_TRUE(gate);
      first.join();
      second.join();
      ASSERT_TRUE(a.has_value()) << a.error().Message();
      ASSERT_TRUE(b.has_value()) << b.error().Message();
      EXPECT_NE(NewNetResource(*a)->Ip, NewNetResource(*b)->Ip);
      EXPECT_EQ(NewNetResource(*b)->EndpointType, runc ? "veth" : "tap");
      EXPECT_EQ(p.Total(), 2);
      EXPECT_EQ(p.ReadyEphemeral(), 0);

      auto beyond = runc ? p.AllocateEphemeral(ID("sbox-c")) : p.Allocate();
      ASSERT_FALSE(beyond.has_value());
      EXPECT_TRUE(beyond.error().SentinelIdentity() == &errord::ErrResourceExhausted)
          << beyond.error().Message();
      EXPECT_FALSE(p.ShutDown());
      EXPECT_TRUE(Devices("hv.").empty());
      EXPECT_TRUE(Devices("tap.").empty());
    });
  }
}

// A daemon killed while it held endpoints built ahead leaves, until the kernel has ended their
// namespaces, pairs whose peer sits in a namespace with no name; one killed while it named an
// endpoint for a Start leaves the pair and the named namespace with no stored lease. The
// recovery destroys both and frees their addresses.
TEST(InterfacePoolTest, RecoveryDestroysEndpointsBuiltAheadForNoSandbox) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    Env env;
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "sandbox0", "type", "bridge"}).ok());
    // A namespace with no name, kept alive by a process in it.
    auto holder = util::Start(util::Background(),
                              util::Command{.args = {"unshare", "--net", "sleep", "600"},
                                            .stdout_to = util::Output::Null(),
                                            .stderr_to = util::Output::Null()});
    ASSERT_TRUE(holder.has_value()) << holder.error().Message();
    // The handle kills and reaps the holder when it goes.
    const std::string pid = std::to_string((*holder)->Pid());
    const std::string hostNS = RunCommand({"readlink", "/proc/self/ns/net"}).output;
    ASSERT_TRUE(WaitFor([&] { return RunCommand({"readlink", "/proc/" + pid + "/ns/net"}).output != hostNS; }));
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "hv.0a000009", "type", "veth", "peer", "name", "pv.0a000009"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "set", "pv.0a000009", "netns", pid}).ok());
    ASSERT_TRUE(RunCommand({"ip", "netns", "add", "runc-sbox-named"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "add", "hv.0a00000a", "type", "veth", "peer", "name", "pv.0a00000a"}).ok());
    ASSERT_TRUE(RunCommand({"ip", "link", "set", "pv.0a00000a", "netns", "runc-sbox-named"}).ok());

    auto pool = env.New(10, 0, env.Options());
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    auto& p = **pool;
    EXPECT_TRUE(Devices("hv.").empty());
    EXPECT_EQ(Ip({"ip", "netns", "list"}).find("runc-sbox-named"), std::string::npos);
    EXPECT_EQ(RunCommand({"ip", "netns", "exec", "runc-sbox-named", "true"}).ok(), false);
    EXPECT_EQ(p.Total(), 0);
    auto ips = p.IdleIps();
    EXPECT_EQ(ips.size(), 999u);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.0.9"), 1);
    EXPECT_EQ(std::count(ips.begin(), ips.end(), "10.0.0.10"), 1);
    EXPECT_FALSE(p.ShutDown());
  });
}

}  // namespace
}  // namespace corvalod::networkmanager
