// The bpfnat backend on real kernel facilities, in the isolation helper's namespaces: the host
// with "ext0" towards a remote namespace that holds the default route's gateway, the bridge
// "sandbox0", its own bpffs, and the sysctls each test sets.
#include "pkg/networkmanager/bpfnat/manager.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/networkmanager/bpfnat/control.h"
#include "pkg/networkmanager/bpfnat/datapath_test_support.h"
#include "pkg/networkmanager/netlink/netlink.h"
#include "test/support/command.h"
#include "test/support/isolation.h"

namespace corvalod::networkmanager::bpfnat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Addr;
using testsupport::RunCommand;
using testsupport::RunIsolated;

// Drives a Manager through setup, port forwarding, idle expiry and teardown, and judges it mainly
// by kernel state read back by separate means: filters and clsact through netlink, map contents
// through their pinned paths, pins through the filesystem. A test body runs inside RunIsolated and
// calls MakeHost first, because setup reads the routes, addresses and sysctls that MakeHost puts
// in place. Probe helper, GC interval and configuration are set on the Manager before
// SetupSNATRules, and most tests end with CleanupSNATRules and ExpectNothingLeft. The range keeps
// the bridge's host bits on purpose, so the policy key read back shows whether they were masked
// off.
constexpr const char* kRange = "10.0.0.1/22";

// Evaluates the expression once; an Error that converts to true is a failure. The assertion
// returns from the enclosing function, so this fits only functions and lambdas that return void.
#define ASSERT_OK(expr)                 \
  do {                                  \
    const errord::Error e_ = (expr);    \
    ASSERT_FALSE(e_) << e_.Message();   \
  } while (0)
// Records the failure and carries on, for steps after which the rest of the test still makes
// sense.
#define EXPECT_OK(expr)                 \
  do {                                  \
    const errord::Error e_ = (expr);    \
    EXPECT_FALSE(e_) << e_.Message();   \
  } while (0)

// A failed command is recorded as a test failure, but the assertion leaves only Sh itself; the
// caller goes on with its next line.
void Sh(const std::vector<std::string>& argv) {
  auto r = RunCommand(argv);
  ASSERT_TRUE(r.ok()) << ::testing::PrintToString(argv) << ": " << r.output;
}

// The stream is closed before it is tested because the text is buffered: a value the kernel
// refuses shows up only when the write is flushed.
void WriteSysctl(const std::string& name, const std::string& value) {
  std::ofstream f("/proc/sys/net/" + name);
  f << value << "\n";
  f.close();
  ASSERT_TRUE(f) << name;
}

// The host of every test: "ext0" (203.0.113.10/24) with the default route through the remote
// namespace's 203.0.113.20, the bridge "sandbox0" with 10.0.0.1/22, forwarding on, rp_filter
// off, the common ephemeral range.
void MakeHost() {
  // The namespace has to exist before the veth pair, since the peer "eth0" is created directly
  // inside it.
  Sh({"ip", "netns", "add", "remote"});
  Sh({"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "eth0", "netns", "remote"});
  Sh({"ip", "addr", "add", "203.0.113.10/24", "dev", "ext0"});
  Sh({"ip", "link", "set", "ext0", "up"});
  Sh({"ip", "-n", "remote", "addr", "add", "203.0.113.20/24", "dev", "eth0"});
  Sh({"ip", "-n", "remote", "link", "set", "eth0", "up"});
  // Comes after ext0 has its address and is up; the kernel refuses a gateway it cannot reach over
  // a working link.
  Sh({"ip", "route", "add", "default", "via", "203.0.113.20"});
  Sh({"ip", "link", "add", "sandbox0", "type", "bridge"});
  Sh({"ip", "addr", "add", "10.0.0.1/22", "dev", "sandbox0"});
  Sh({"ip", "link", "set", "sandbox0", "up"});
  WriteSysctl("ipv4/ip_forward", "1");
  WriteSysctl("ipv4/conf/all/rp_filter", "0");
  // The upper end decides the source-NAT ports: the first port after 60999 is 61000, the minimum
  // the tests expect in the config map.
  WriteSysctl("ipv4/ip_local_port_range", "32768 60999");
}

// An unknown device name gives 0, which is not a valid interface index.
int IndexOf(const std::string& dev) { return static_cast<int>(if_nametoindex(dev.c_str())); }

// A failed open or listing also yields an empty vector, the same as a hook without filters.
std::vector<netlink::BpfFilter> Filters(const std::string& dev, netlink::TcDirection dir) {
  auto h = netlink::Handle::Open();
  if (!h) return {};
  auto f = (*h)->FilterList(IndexOf(dev), dir);
  return f ? *f : std::vector<netlink::BpfFilter>{};
}

bool HasClsact(const std::string& dev) {
  auto h = netlink::Handle::Open();
  auto has = (*h)->HasClsact(IndexOf(dev));
  return has && *has;
}

// A pinned map of the running instance, opened by its path.
struct Pinned {
  // Negative when the pin could not be opened, which the helpers below test before using it. The
  // descriptor is this object's own, so it keeps the map alive even after the pin is removed.
  int fd = -1;
  explicit Pinned(const std::string& path) : fd(bpf_obj_get(path.c_str())) {}
  ~Pinned() {
    if (fd >= 0) close(fd);
  }
};

// Gives nullopt both when the pin cannot be opened and when the key is absent, so a setting that
// was never written can be told from one written as 0.
std::optional<uint32_t> ConfigValue(const std::string& pinDir, uint32_t key) {
  Pinned m(pinDir + "/SNAT_CONFIG_MAP");
  uint32_t v = 0;
  if (m.fd < 0 || bpf_map_lookup_elem(m.fd, &key, &v) != 0) return std::nullopt;
  return v;
}

// Collects the keys by walking the map through the kernel's next-key call. Keys of a hash map come
// in no useful order, so a caller that compares several sorts them first.
template <typename K>
std::vector<K> Keys(const std::string& path) {
  Pinned m(path);
  std::vector<K> out;
  K key{}, next{};
  // A null previous key asks for the first one; failure here means an empty map, and the result
  // stays empty.
  if (m.fd < 0 || bpf_map_get_next_key(m.fd, nullptr, &key) != 0) return out;
  // Each round stores the current key and then asks for its successor. The comma expression in the
  // condition copies `next` into `key` and yields true, so the loop ends only when the kernel
  // reports no further key.
  do {
    out.push_back(key);
  } while (bpf_map_get_next_key(m.fd, &key, &next) == 0 && (key = next, true));
  return out;
}

// Nothing of the backend is left: no filter on any hook it uses, no clsact it made, no pins.
void ExpectNothingLeft(bool clsactOnExt = false) {
  for (const char* dev : {"ext0", "lo", "sandbox0"}) {
    EXPECT_TRUE(Filters(dev, netlink::TcDirection::kIngress).empty()) << dev;
    EXPECT_TRUE(Filters(dev, netlink::TcDirection::kEgress).empty()) << dev;
  }
  EXPECT_EQ(HasClsact("ext0"), clsactOnExt);
  EXPECT_FALSE(HasClsact("lo"));
  EXPECT_FALSE(HasClsact("sandbox0"));
  EXPECT_FALSE(fs::exists(kPinRoot)) << RunCommand({"find", kPinParent}).output;
  // The parent directory must go too, so this check does not suit a test that leaves another pin
  // or directory under it.
  EXPECT_FALSE(fs::exists(kPinParent));
}

// Makes the timer probe report an unsupported helper, which steers setup to the userspace mode.
// The error has to wrap ErrHelperNotSupported: a probe that fails with any other error ends the
// setup, as the "boom" case below shows.
errord::Error NoTimers(bpf_prog_type, bpf_func_id helper) {
  if (helper == BPF_FUNC_timer_set_callback) return errord::Errorf("%w", ErrHelperNotSupported);
  return {};
}

// A classifier that passes every packet, for somebody else's filter.
int PassProgram() {
  // The immediate stays 0 from the zero initialisation, so the program is "r0 = 0; exit". The
  // verifier rejects an exit with r0 unset.
  bpf_insn insns[2] = {};
  insns[0].code = BPF_ALU64 | BPF_MOV | BPF_K;
  insns[0].dst_reg = BPF_REG_0;
  insns[1].code = BPF_JMP | BPF_EXIT;
  return bpf_prog_load(BPF_PROG_TYPE_SCHED_CLS, "pass", "GPL", insns, 2, nullptr);
}

class ManagerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { testsupport::RequireRoot(); }
};

// The value serves three times: as expected gcMode, as last part of the pin path and as test-name
// suffix, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(Modes, ManagerTest, ::testing::Values("userspace", "bpf_timer"),
                         [](const auto& info) { return info.param; });

// Runs the whole life cycle once per expiry mode, then initialises the same Manager again to show
// that teardown reset it.
TEST_P(ManagerTest, InitialisationSeedsAttachesAndTeardownRemovesEverything) {
  const std::string mode = GetParam();
  RunIsolated([mode] {
    MakeHost();
    // Listeners at or above the lowest source-NAT port are reserved; one below it is not.
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int low = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With source NAT starting at 61000, TCP 62000 and UDP 61500 collide with it and TCP 8080 does
    // not.
    for (auto [fd, port] : {std::pair{tcp, 62000}, std::pair{low, 8080}, std::pair{udp, 61500}}) {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << port;
    }
    // A bound TCP socket counts as a listener only after listen(); the UDP socket needs no more
    // than bind().
    ASSERT_EQ(listen(tcp, 1), 0);
    ASSERT_EQ(listen(low, 1), 0);

    Manager m;
    // The other mode keeps the real probe, so that instance passes only on a kernel that offers
    // the timer helpers.
    if (mode == kGCModeUserspace) m.SetProbeProgramHelper(NoTimers);
    // Created before setup so that the initialisation message is among the captured lines.
    logging::Capture logs;
    ASSERT_OK(m.SetupSNATRules(kRange));
    auto s = m.State();
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.device, "ext0");
    EXPECT_EQ(s.deviceIP, "203.0.113.10");
    EXPECT_EQ(s.gcMode, mode);
    EXPECT_EQ(s.pinPath, "/sys/fs/bpf/corvalod/bpfnat/" + mode);
    // The timer object's task only sweeps pairs the kernel could not arm a timer for.
    EXPECT_TRUE(s.gcRunning);
    // MakeHost gives ext0 no clsact, so the Manager had to create it and is therefore responsible
    // for removing it.
    EXPECT_TRUE(s.ownedQdiscs.contains(IndexOf("ext0")));
    for (const char* map : {"SNAT_MAPPING_IPV4", "EGRESS_POLICY_MAP", "DNAT_RULES_MAP", "SNAT_CONFIG_MAP",
                            "POD_PORT_MAP", "LOCAL_REDIRECT_MAP", "NAT_FRAGMENT_MAP"}) {
      EXPECT_TRUE(fs::exists(s.pinPath + "/" + map)) << map;
    }
    const std::string info = "bpfnat initialized on ext0 (203.0.113.10), pins=" + s.pinPath +
                             " gc_mode=" + mode + " local_dnat=false";
    bool logged = false;
    for (const auto& line : logs.Lines()) logged = logged || line.find(info) != std::string::npos;
    EXPECT_TRUE(logged) << info;

    // The policy of the range, the source-port range and the reservations.
    auto policies = Keys<egress_gw_policy_key>(s.pinPath + "/EGRESS_POLICY_MAP");
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies[0].prefixlen, 22u);
    EXPECT_EQ(policies[0].saddr, Addr("10.0.0.0"));
    EXPECT_EQ(policies[0].daddr, 0u);
    {
      Pinned p(s.pinPath + "/EGRESS_POLICY_MAP");
      egress_gw_policy_entry v{};
      ASSERT_EQ(bpf_map_lookup_elem(p.fd, &policies[0], &v), 0);
      EXPECT_EQ(v.egress_ip, Addr("203.0.113.10"));
    }
    // 61000 is the end of the ephemeral range plus one, 60999 + 1. The maximum is an exclusive
    // bound: 65536 is one past the highest port.
    EXPECT_EQ(ConfigValue(s.pinPath, SNAT_CONFIG_PORT_MIN), 61000u);
    EXPECT_EQ(ConfigValue(s.pinPath, SNAT_CONFIG_PORT_MAX), 65536u);
    // Without a configured timeout the key is not written at all.
    EXPECT_EQ(ConfigValue(s.pinPath, SNAT_CONFIG_TIMEOUT), std::nullopt);
    auto reserved = Keys<uint32_t>(s.pinPath + "/POD_PORT_MAP");
    std::sort(reserved.begin(), reserved.end());
    // A reservation key is the port in the upper 16 bits and the IP protocol in the low ones:
    // 61500 << 16 | 17 is 4030464017 for UDP, 62000 << 16 | 6 is 4063232006 for TCP. The unsigned
    // suffix is needed because both values exceed a signed 32-bit integer. Port 8080 must be
    // missing.
    EXPECT_EQ(reserved, (std::vector<uint32_t>{61500u << 16 | 17, 62000u << 16 | 6}));

    // The two filters on the external device.
    auto in = Filters("ext0", netlink::TcDirection::kIngress);
    auto out = Filters("ext0", netlink::TcDirection::kEgress);
    ASSERT_EQ(in.size(), 1u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(in[0].name, "zr_bpfnat_in");
    EXPECT_EQ(in[0].handle, 0xB1u);
    EXPECT_EQ(in[0].priority, 32000);
    EXPECT_TRUE(in[0].direct_action);
    EXPECT_EQ(out[0].name, "zr_bpfnat_out");
    EXPECT_EQ(out[0].handle, 0xB2u);
    // Compared as a list, so the order counts: ingress before egress.
    EXPECT_EQ(s.attachments, (std::vector<std::string>{
                                 attachmentKey(IndexOf("ext0"), kIngressParent, 0xB1),
                                 attachmentKey(IndexOf("ext0"), kEgressParent, 0xB2)}));
    // Local DNAT is off here, and only that option brings a filter to loopback.
    EXPECT_TRUE(Filters("lo", netlink::TcDirection::kIngress).empty());

    // Repeats and reconfiguration.
    EXPECT_OK(m.SetupSNATRules(kRange));
    EXPECT_EQ(m.SetupSNATRules("10.1.0.1/22").Message(), "bpfnat already manages IP range 10.0.0.1/22");
    EXPECT_OK(m.Configure({}));
    // Refused although ext0 is the device in use: the comparison is with the configuration as
    // given, where the device was left empty, and not with the device found through the route.
    EXPECT_EQ(m.Configure({.Device = "ext0"}).Message(),
              "bpfnat is already initialized with a different configuration");
    EXPECT_EQ(m.Configure({.EnableLocalDNAT = true}).Message(),
              "bpfnat is already initialized with a different configuration");

    // The argument is not even a range; teardown works from the Manager's own state.
    EXPECT_OK(m.CleanupSNATRules("ignored"));
    EXPECT_FALSE(m.State().initialized);
    EXPECT_FALSE(m.State().gcRunning);
    ExpectNothingLeft();
    // A second teardown finds nothing to do and still succeeds.
    EXPECT_OK(m.CleanupSNATRules(kRange));

    // A new initialisation starts afresh, here on the configured device.
    ASSERT_OK(m.Configure({.Device = "ext0"}));
    ASSERT_OK(m.SetupSNATRules(kRange));
    EXPECT_EQ(m.State().device, "ext0");
    EXPECT_OK(m.CleanupSNATRules(kRange));
    ExpectNothingLeft();
    close(tcp);
    close(low);
    close(udp);
  });
}

// Each refusal gives its own text and leaves no filter, owned clsact or pin.
TEST(ManagerRefusalTest, RefusedSetupsLeaveNothing) {
  CORVALOD_REQUIRE_ROOT();
  // One refused setup. `prepare` breaks the host after MakeHost and before the Manager exists;
  // `prefix` is for messages whose tail is the text of an underlying error.
  struct Case {
    std::string name;
    std::function<void()> prepare;
    BackendConfig config;
    std::string range = kRange;
    std::string want;  // the whole message, or its start when `prefix`
    bool prefix = false;
  };
  // In "no ports left" the ephemeral range ends at 65535, so the first free port would be 65536,
  // already the exclusive maximum. In "device without address" the device is named because
  // flushing its last address also drops the default route, and setup would otherwise stop at the
  // route lookup.
  std::vector<Case> cases = {
      {"ip_forward off", [] { WriteSysctl("ipv4/ip_forward", "0"); }, {}, kRange,
       "bpfnat requires net.ipv4.ip_forward=1, got \"0\"; configure the host before starting corvalod"},
      {"rp_filter with local DNAT", [] { WriteSysctl("ipv4/conf/all/rp_filter", "1"); },
       {.EnableLocalDNAT = true}, kRange,
       "bpfnat requires net.ipv4.conf.all.rp_filter=0, got \"1\"; configure the host before starting "
       "corvalod"},
      {"no ports left", [] { WriteSysctl("ipv4/ip_local_port_range", "1024 65535"); }, {}, kRange,
       "host ephemeral port range leaves no ports for bpfnat"},
      {"IPv6 range", [] {}, {}, "fd00::1/64", "bpfnat only supports IPv4 SNAT ranges: fd00::1/64"},
      {"missing device", [] {}, {.Device = "nope0"}, kRange, "find configured bpfnat device nope0: ", true},
      {"no default route", [] { Sh({"ip", "route", "del", "default"}); }, {}, kRange,
       "resolve IPv4 default route: ", true},
      {"device without address", [] { Sh({"ip", "addr", "flush", "dev", "ext0"}); }, {.Device = "ext0"}, kRange,
       "bpfnat device ext0 has no usable IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own namespaces, so a sysctl or route changed by one does not reach the
    // next.
    RunIsolated([&c] {
      MakeHost();
      c.prepare();
      Manager m;
      ASSERT_OK(m.Configure(c.config));
      auto err = m.SetupSNATRules(c.range);
      ASSERT_TRUE(err);
      if (c.prefix) {
        EXPECT_THAT(err.Message(), StartsWith(c.want));
      } else {
        EXPECT_EQ(err.Message(), c.want);
      }
      EXPECT_FALSE(m.State().initialized);
      ExpectNothingLeft();
      // Teardown after a refused setup has to succeed as well.
      EXPECT_OK(m.CleanupSNATRules(c.range));
    });
  }
}

// Counterpart of the rp_filter case above: the same sysctl value blocks setup only when local DNAT
// is enabled.
TEST(ManagerRefusalTest, RpFilterIsNotLookedAtWithoutLocalDNAT) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    WriteSysctl("ipv4/conf/all/rp_filter", "1");
    Manager m;
    ASSERT_OK(m.SetupSNATRules(kRange));
    EXPECT_OK(m.CleanupSNATRules(kRange));
  });
}

// Two failures late in setup, on the same Manager: a filter slot already taken, then a full
// reservation map. Both must undo what setup had done and leave what others own.
TEST(ManagerRefusalTest, ForeignFilterAndFullHostPortMapRollBack) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    // Somebody else's classifier at our handle and priority.
    Sh({"tc", "qdisc", "add", "dev", "ext0", "clsact"});
    const int pass = PassProgram();
    ASSERT_GE(pass, 0) << strerror(errno);
    auto h = netlink::Handle::Open();
    ASSERT_TRUE(h.has_value());
    // Same priority and handle as the backend's own ingress filter, different name, so setup must
    // tell the owner by more than the slot.
    netlink::BpfFilter foreign{.priority = 32000, .handle = 0xB1, .name = "someone_else"};
    ASSERT_OK((*h)->FilterReplaceBpf(IndexOf("ext0"), foreign, pass));
    Manager m;
    EXPECT_EQ(m.SetupSNATRules(kRange).Message(), "TC filter handle b1 priority 32000 on ext0 is already in use");
    auto in = Filters("ext0", netlink::TcDirection::kIngress);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].name, "someone_else");
    EXPECT_TRUE(Filters("ext0", netlink::TcDirection::kEgress).empty());
    // The clsact was added by the test, so rollback must not take it away together with the
    // foreign filter.
    EXPECT_TRUE(HasClsact("ext0"));
    EXPECT_FALSE(fs::exists(kPinParent));
    ASSERT_OK((*h)->FilterDelBpf(IndexOf("ext0"), foreign));
    close(pass);

    // 257 bound UDP ports above the range fill the 256 reservations.
    std::vector<int> socks;
    // 61257 - 61001 + 1 = 257 ports, one more than the map holds, all at or above the minimum of
    // 61000.
    for (int port = 61001; port <= 61257; ++port) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(static_cast<uint16_t>(port));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << port;
      socks.push_back(fd);
    }
    auto err = m.SetupSNATRules(kRange);
    // Which port is the one too many depends on the order they are read in, so only the text
    // around the number is checked.
    EXPECT_THAT(err.Message(), StartsWith("reserve host port "));
    EXPECT_THAT(err.Message(), HasSubstr("/17 in bpfnat: "));
    EXPECT_TRUE(Filters("ext0", netlink::TcDirection::kIngress).empty());
    EXPECT_TRUE(HasClsact("ext0"));  // it was there before
    EXPECT_FALSE(fs::exists(kPinParent));
    for (int fd : socks) close(fd);
  });
}

// Three outcomes of choosing the mode: an unexpected probe error ends setup, while a timer object
// that cannot be loaded only moves it to the userspace object.
TEST(ManagerModeTest, ProbeFailureAndTimerObjectFallback) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    Manager m;
    m.SetProbeProgramHelper([](bpf_prog_type, bpf_func_id) { return errord::Errorf("boom"); });
    EXPECT_EQ(m.SetupSNATRules(kRange).Message(), "probe bpfnat BPF timer helper bpf_timer_init: boom");
    ExpectNothingLeft();

    // The kernel refuses the timer object: a map of its name pinned with another layout.
    m.SetProbeProgramHelper(nullptr);
    const std::string timerDir = pinPathForMode(kGCModeBPFTimer);
    fs::create_directories(timerDir);
    // Values of 8 bytes, where the backend's config map is read with 4-byte ones. A pinned map is
    // reused only when its definition matches, so this one makes the load of the timer object
    // fail.
    const int odd = bpf_map_create(BPF_MAP_TYPE_HASH, "SNAT_CONFIG_MAP", 4, 8, 32, nullptr);
    ASSERT_GE(odd, 0) << strerror(errno);
    ASSERT_EQ(bpf_obj_pin(odd, (timerDir + "/SNAT_CONFIG_MAP").c_str()), 0) << strerror(errno);
    // The pin holds its own reference, so the map outlives this descriptor.
    close(odd);
    logging::Capture logs;
    ASSERT_OK(m.SetupSNATRules(kRange));
    EXPECT_EQ(m.State().gcMode, kGCModeUserspace);
    EXPECT_EQ(m.State().pinPath, pinPathForMode(kGCModeUserspace));
    EXPECT_TRUE(m.State().gcRunning);
    int fallbacks = 0;
    for (const auto& line : logs.Lines()) {
      if (line.find("bpfnat BPF timer object is unavailable; falling back to userspace GC: ") != std::string::npos) {
        ++fallbacks;
      }
    }
    EXPECT_EQ(fallbacks, 1);
    EXPECT_OK(m.CleanupSNATRules(kRange));
    // The foreign pin keeps its directory and the root; the mode's own directory is gone.
    EXPECT_FALSE(fs::exists(pinPathForMode(kGCModeUserspace)));
    EXPECT_TRUE(fs::exists(timerDir + "/SNAT_CONFIG_MAP"));
  });
}

TEST(ManagerDNATTest, RulesRepeatConflictAndStaleCleanup) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    Manager m;
    EXPECT_EQ(m.SetupDNATRule("tcp", 8080, "10.0.0.5", 80).Message(), "bpfnat is not initialized");
    EXPECT_EQ(m.SetupLocalDNATRule("tcp", 8080, "10.0.0.5", 80).Message(), "bpfnat is not initialized");
    // Removal before initialisation succeeds as a no-op, while adding a rule is an error.
    EXPECT_OK(m.CleanupDNATRule("tcp", 8080, "10.0.0.5", 80));
    EXPECT_OK(m.CleanupLocalDNATRule("tcp", 8080, "10.0.0.5", 80));
    ASSERT_OK(m.SetupSNATRules(kRange));
    const std::string rules = m.State().pinPath + "/DNAT_RULES_MAP";

    EXPECT_OK(m.SetupDNATRule("tcp", 8080, "10.0.0.5", 80));
    // Repeating a rule with the same target is accepted and must not add a second entry.
    EXPECT_OK(m.SetupDNATRule("tcp", 8080, "10.0.0.5", 80));
    auto keys = Keys<dnat_rules_key>(rules);
    ASSERT_EQ(keys.size(), 1u);
    // The key holds the port in network byte order: 8080 is 0x1F90, read as 0x901F on a
    // little-endian host.
    EXPECT_EQ(keys[0].dport, htons(8080));
    EXPECT_EQ(keys[0].protocol, 6);
    // "TCP" meets the rule stored under "tcp", so the protocol is matched without regard to case,
    // while the message keeps the caller's spelling.
    EXPECT_EQ(m.SetupDNATRule("TCP", 8080, "10.0.0.6", 80).Message(),
              "host port TCP/8080 already targets 10.0.0.5:80: already exists");
    EXPECT_TRUE(errord::Is(m.SetupDNATRule("TCP", 8080, "10.0.0.6", 80), errord::ErrAlreadyExists));
    // The look-up before a start gives the same answer and changes nothing.
    EXPECT_EQ(m.CheckDNATConflict("TCP", 8080, "10.0.0.6", 80).Message(),
              "host port TCP/8080 already targets 10.0.0.5:80: already exists");
    EXPECT_OK(m.CheckDNATConflict("tcp", 8080, "10.0.0.5", 80));
    // The protocol is part of the key, so UDP 8080 is free although TCP 8080 is taken.
    EXPECT_OK(m.CheckDNATConflict("udp", 8080, "10.0.0.6", 53));
    // Nothing that forwards no port reaches the map.
    for (auto [protocol, dst, target] : {std::tuple{"icmp", 8081, 80}, std::tuple{"tcp", 0, 80},
                                         std::tuple{"tcp", 8081, 0}}) {
      auto err = m.SetupDNATRule(protocol, static_cast<uint16_t>(dst), "10.0.0.6",
                                 static_cast<uint16_t>(target));
      EXPECT_TRUE(errord::Is(err, errord::ErrInvalidArgument)) << protocol << ": " << err.Message();
    }
    EXPECT_EQ(Keys<dnat_rules_key>(rules).size(), 1u);
    EXPECT_OK(m.SetupDNATRule("udp", 8080, "10.0.0.6", 53));
    EXPECT_EQ(Keys<dnat_rules_key>(rules).size(), 2u);
    // A stale removal leaves the other sandbox's forwarding.
    EXPECT_OK(m.CleanupDNATRule("tcp", 8080, "10.0.0.6", 80));
    {
      Pinned p(rules);
      dnat_rules_entry v{};
      // keys[0] was read while the TCP rule was the only entry, so it still names that rule.
      ASSERT_EQ(bpf_map_lookup_elem(p.fd, &keys[0], &v), 0);
      EXPECT_EQ(v.daddr, Addr("10.0.0.5"));
      EXPECT_EQ(v.dport, htons(80));
    }
    EXPECT_OK(m.CleanupDNATRule("tcp", 8080, "10.0.0.5", 80));
    EXPECT_OK(m.CleanupDNATRule("tcp", 8080, "10.0.0.5", 80));
    EXPECT_OK(m.CleanupDNATRule("udp", 8080, "10.0.0.6", 53));
    EXPECT_TRUE(Keys<dnat_rules_key>(rules).empty());

    EXPECT_EQ(m.SetupDNATRule("sctp", 1, "10.0.0.5", 1).Message(), "unsupported bpfnat protocol \"sctp\"");
    EXPECT_EQ(m.SetupDNATRule("tcp", 1, "fd00::5", 1).Message(), "bpfnat DNAT target must be IPv4: \"fd00::5\"");
    EXPECT_EQ(m.CleanupDNATRule("sctp", 1, "10.0.0.5", 1).Message(), "unsupported bpfnat protocol \"sctp\"");
    EXPECT_EQ(m.SetupLocalDNATRule("tcp", 8080, "10.0.0.5", 80).Message(), "local DNAT is not enabled for bpfnat");
    EXPECT_OK(m.SetupNetworkRulesForActivating("10.0.0.5", "env"));
    EXPECT_OK(m.CleanupNetworkRulesForActivating(""));
    EXPECT_OK(m.CleanupSNATRules(kRange));
    ExpectNothingLeft();
  });
}

TEST(ManagerLocalDNATTest, LocalPathOnLoopbackAndBridge) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    // The kernel applies the larger of the `all` and the per-interface rp_filter, so `all` at 0 is
    // not enough. Setup is expected to bring the bridge's own value from 2 to 0.
    WriteSysctl("ipv4/conf/sandbox0/rp_filter", "2");
    Manager m;
    ASSERT_OK(m.Configure({.EnableLocalDNAT = true}));
    ASSERT_OK(m.SetupSNATRules(kRange));
    auto lo = Filters("lo", netlink::TcDirection::kIngress);
    auto br = Filters("sandbox0", netlink::TcDirection::kIngress);
    ASSERT_EQ(lo.size(), 1u);
    ASSERT_EQ(br.size(), 1u);
    EXPECT_EQ(lo[0].name, "zr_bpfnat_loc");
    EXPECT_EQ(lo[0].handle, 0xB3u);
    EXPECT_EQ(br[0].name, "zr_bpfnat_rev");
    EXPECT_EQ(br[0].handle, 0xB4u);
    {
      Pinned p(m.State().pinPath + "/LOCAL_REDIRECT_MAP");
      // The map's slot 0 holds the interface index of the bridge that local traffic is redirected
      // to.
      uint32_t zero = 0, index = 0;
      ASSERT_EQ(bpf_map_lookup_elem(p.fd, &zero, &index), 0);
      EXPECT_EQ(static_cast<int>(index), IndexOf("sandbox0"));
    }
    // Lets the bridge accept packets whose source is one of the host's own addresses.
    EXPECT_EQ(*readSysctl("/proc/sys/net/ipv4/conf/sandbox0/accept_local"), "1");
    EXPECT_EQ(*readSysctl("/proc/sys/net/ipv4/conf/sandbox0/rp_filter"), "0");
    EXPECT_OK(m.SetupLocalDNATRule("tcp", 8080, "10.0.0.5", 80));
    EXPECT_OK(m.CleanupSNATRules(kRange));
    ExpectNothingLeft();
  });
}

TEST(ManagerTeardownTest, ForeignClsactSharedPinParentAndACrashedRun) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    // A clsact that was there before, and the access-control directory beside ours.
    Sh({"tc", "qdisc", "add", "dev", "ext0", "clsact"});
    fs::create_directories(std::string(kPinParent) + "/networkacl");
    {
      Manager m;
      ASSERT_OK(m.SetupSNATRules(kRange));
      EXPECT_TRUE(m.State().ownedQdiscs.empty());
      EXPECT_OK(m.CleanupSNATRules(kRange));
    }
    EXPECT_TRUE(HasClsact("ext0"));
    EXPECT_TRUE(Filters("ext0", netlink::TcDirection::kIngress).empty());
    // The shared parent stays because another directory is still in it; only the backend's own
    // root is removed.
    EXPECT_TRUE(fs::exists(std::string(kPinParent) + "/networkacl"));
    EXPECT_FALSE(fs::exists(kPinRoot));
    // Clears the test's additions, so that the next Manager creates and owns its clsact before it
    // goes away without teardown.
    Sh({"tc", "qdisc", "del", "dev", "ext0", "clsact"});
    fs::remove(std::string(kPinParent) + "/networkacl");

    // A run that ends without teardown leaves its filters and pins...
    uint32_t crashedProgram = 0;
    {
      // Destroyed at the end of this block without CleanupSNATRules. The checks after it rely on
      // the destructor leaving the filters and pins in place.
      auto crashed = std::make_unique<Manager>();
      crashed->SetProbeProgramHelper(NoTimers);
      ASSERT_OK(crashed->SetupSNATRules(kRange));
      ASSERT_OK(crashed->SetupDNATRule("tcp", 8080, "10.0.0.5", 80));
      crashedProgram = Filters("ext0", netlink::TcDirection::kIngress).at(0).program_id;
    }
    ASSERT_EQ(Filters("ext0", netlink::TcDirection::kIngress).size(), 1u);
    ASSERT_TRUE(fs::exists(pinPathForMode(kGCModeUserspace) + "/DNAT_RULES_MAP"));

    // ...which the next run adopts: the rule is still there, the filters are replaced.
    Manager next;
    // Must choose the same mode as the previous run: the mode is part of the pin path, and only
    // the same path leads to the maps left there.
    next.SetProbeProgramHelper(NoTimers);
    ASSERT_OK(next.SetupSNATRules(kRange));
    // This Manager never added the rule, so the conflict can only come from the adopted map.
    EXPECT_EQ(next.SetupDNATRule("tcp", 8080, "10.0.0.6", 80).Message(),
              "host port tcp/8080 already targets 10.0.0.5:80: already exists");
    EXPECT_OK(next.SetupDNATRule("tcp", 8080, "10.0.0.5", 80));
    auto in = Filters("ext0", netlink::TcDirection::kIngress);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].name, "zr_bpfnat_in");
    // A new program id shows that the filter now runs the newly loaded program instead of the one
    // left behind.
    EXPECT_NE(in[0].program_id, crashedProgram);
    EXPECT_EQ(Filters("ext0", netlink::TcDirection::kEgress).size(), 1u);
    EXPECT_OK(next.CleanupSNATRules(kRange));
    // The crashed run's clsact counts as somebody else's.
    ExpectNothingLeft(/*clsactOnExt=*/true);
  });
}

TEST(ManagerExpiryTest, TheTaskRemovesIdlePairsAndTeardownStopsIt) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    MakeHost();
    Manager m;
    // In the userspace mode the daemon's task is what removes idle pairs, so expiry depends on it
    // alone.
    m.SetProbeProgramHelper(NoTimers);
    // Set before setup, which starts the task.
    m.SetGCIntervalForTesting(20ms);
    ASSERT_OK(m.SetupSNATRules(kRange));
    Pinned map(m.State().pinPath + "/SNAT_MAPPING_IPV4");
    auto now = bootTimeSeconds();
    ASSERT_TRUE(now.has_value());
    // An idle UDP pair and a fresh one.
    auto seed = [&](uint16_t port, uint32_t last) {
      ipv4_ct_tuple fwd = testing::Tuple("198.51.100.7", "10.0.0.5", 53, port, 17, NAT_DIR_EGRESS);
      ipv4_nat_entry_legacy v{};
      v.to_saddr = Addr("203.0.113.10");
      v.to_sport = htons(static_cast<uint16_t>(port + 20000));
      v.last_access_time = last;
      ipv4_ct_tuple rev = reverseTuple(fwd, v);
      ipv4_nat_entry_legacy rv{};
      rv.to_daddr = fwd.saddr;
      rv.to_dport = fwd.sport;
      EXPECT_EQ(bpf_map_update_elem(map.fd, &fwd, &v, BPF_NOEXIST), 0);
      EXPECT_EQ(bpf_map_update_elem(map.fd, &rev, &rv, BPF_NOEXIST), 0);
      return fwd;
    };
    const ipv4_ct_tuple idle = seed(40000, *now - 120);
    // A last access one hour ahead keeps this pair from becoming idle while the loop below waits.
    const ipv4_ct_tuple fresh = seed(40001, *now + 3600);
    ipv4_nat_entry_legacy v{};
    bool gone = false;
    // Polls for at most 500 rounds of 20 ms, about 10 seconds, and stops as soon as the lookup
    // fails.
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = bpf_map_lookup_elem(map.fd, &idle, &v) != 0;
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(bpf_map_lookup_elem(map.fd, &fresh, &v), 0);
    // Four entries were seeded; two left means that the idle pair's reverse entry went along with
    // its forward one.
    EXPECT_EQ(Keys<ipv4_ct_tuple>(m.State().pinPath + "/SNAT_MAPPING_IPV4").size(), 2u);
    EXPECT_OK(m.CleanupSNATRules(kRange));
    EXPECT_FALSE(m.State().gcRunning);
    ExpectNothingLeft();
  });
}

}  // namespace
}  // namespace corvalod::networkmanager::bpfnat
