// Kills of the daemon at every named step of a Start and of a Delete of the runtimes whose Delete
// releases everything before it answers (the fake runsc of test/fakes, with an access-control
// policy, and the fake Firecracker VMM), on each NAT backend with access control on. After each
// kill the daemon is started again on the same state and must serve: a Start succeeds, the killed
// sandbox is either listed again (killed before its runtime had ended it, and then deleted) or
// gone, and a sandbox that ran through every kill is still listed. At the end everything is
// deleted, the daemon shut down, and a census of the host counts what is left: mounts, TAP
// devices, access-control state and objects, forwarding rules, pool leases and cgroups, and
// sandbox processes. The pools must then still serve as many sandboxes as they were built for.
//
// The daemon runs in the isolation helper's network and mount namespaces (with its own bpffs and,
// for Firecracker, a private /dev), its cgroups under a root of the test's own that it removes.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/store/store.h"
#include "test/support/census.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/firecracker_daemon.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CountLines;
using testsupport::ReadText;
using testsupport::RunCommand;

constexpr int kMaxSandboxes = 4;
constexpr int kCgroupCache = 2;
// Every sandbox's script carries this word and the test's directory, so that its processes (and
// not those of another run beside it) can be counted.
constexpr const char* kMarker = "nonstaged-soak-workload";

struct Flavour {
  std::string runtime;  // "runsc" or "firecracker"
  std::string backend;  // "iptables" or "bpfnat"
};

std::string Config(const testsupport::TempDir& dir, const Flavour& f,
                   const std::string& cgroupRoot) {
  std::string runtime;
  if (f.runtime == "runsc") {
    runtime = "[plugin.runtime.runtime_binary]\nrunsc = \"" FAKE_RUNSC_PATH "\"\n"
              "[plugin.runtime.runsc]\nstdio_relay_binary = \"" STDIO_RELAY_PATH "\"\n";
  } else {
    for (const char* file : {"vmlinux", "initrd.img"}) std::ofstream(dir.Sub(file)) << file;
    runtime = "[plugin.runtime.runtime_binary]\nfirecracker = \"" FAKE_FIRECRACKER_PATH "\"\n"
              "[plugin.runtime.firecracker]\nkernel_image_path = \"" + dir.Sub("vmlinux") +
              "\"\ninitrd_path = \"" + dir.Sub("initrd.img") +
              "\"\nvirtiofs_enabled = true\nvirtiofsd_path = \"" FAKE_VIRTIOFSD_PATH "\"\n";
  }
  // Nothing answers on the resolver's address: the proxy's upstream is never asked here.
  std::ofstream(dir.Sub("resolv.conf")) << "nameserver 127.0.0.2\n";
  return "[plugin.network]\nip_range = \"10.215.0.1/22\"\nnat_backend = \"" + f.backend +
         "\"\nenable_network_acl = true\n"
         "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
         "resolv_conf_path = \"" + dir.Sub("resolv.conf") + "\"\n" + runtime +
         "[plugin.resource]\nmax_instance_num = " + std::to_string(kMaxSandboxes) +
         "\ncgroup_root_name = \"" + cgroupRoot + "\"\ncgroup_cache_size = " +
         std::to_string(kCgroupCache) + "\ninterface_cache_size = 1\n";
}

// Egress to one address and port, and DNS for one name only.
v1::NetworkPolicy Policy() {
  return testsupport::OneEgressPolicy(
      {.cidr = "203.0.113.20/32", .port = 443, .dnsPattern = "svc.example"});
}

v1::StartRequest Request(const testsupport::TempDir& dir, const Flavour& f, const std::string& id,
                         int hostPort) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime(f.runtime);
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command(std::string("trap 'exit 0' TERM; while :; do sleep 1; done # ") + kMarker +
                  " " + dir.path());
  req.set_cwd("/");
  (*req.mutable_resources())["CPU"] = 500;
  (*req.mutable_resources())["Memory"] = 128;
  req.add_ports("tcp:" + std::to_string(hostPort) + ":8080");
  if (f.runtime == "runsc") *req.mutable_network_policy() = Policy();
  req.set_stdout(dir.Sub("out/" + id + ".out"));
  req.set_stderr(dir.Sub("out/" + id + ".err"));
  return req;
}

std::unique_ptr<testsupport::ApiClient> Dial(const testsupport::DaemonProcess& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 30s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

// The listed sandboxes, sorted as the lists a step expects are.
std::vector<std::string> Listed(testsupport::ApiClient& client) {
  std::vector<std::string> ids = testsupport::ListedIds(client);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What is left on the host of the daemon's sandboxes once it has shut down.
struct Census {
  size_t mounts = 0, taps = 0, natRules = 0, aclObjects = 0, workloads = 0, runtimeProcesses = 0,
         bundles = 0, cgroups = 0, busyCgroups = 0;
  std::string cgroupLease, interfaceLease, aclState, processes, mountLines;

  std::string Text() const {
    std::ostringstream out;
    out << "census: mounts=" << mounts << " tap=" << taps << " dnat_rules=" << natRules
        << " acl_objects=" << aclObjects << " sandbox_processes=" << workloads
        << " runtime_processes=" << runtimeProcesses << " bundles=" << bundles
        << " pool_cgroups=" << cgroups << " (busy " << busyCgroups << ")"
        << " cgroup_leases=" << cgroupLease << " interface_leases=" << interfaceLease
        << " acl_state=" << aclState;
    return out.str();
  }
};

Census TakeCensus(const testsupport::TempDir& dir, const Flavour& f,
                  const std::string& cgroupRoot) {
  Census c;
  c.mountLines = testsupport::MountsBelow(dir.Sub("state"));
  c.mounts = std::count(c.mountLines.begin(), c.mountLines.end(), '\n');
  c.taps = CountLines(RunCommand({"ip", "-o", "link", "show"}).output, ": tap.");
  c.natRules = CountLines(RunCommand({"iptables-save", "-t", "nat"}).output, "DNAT");
  if (f.backend == "iptables") {
    c.aclObjects = CountLines(RunCommand({"iptables-save"}).output, "ZR-") +
                   CountLines(RunCommand({"ipset", "list", "-n"}).output, "ZR");
  } else {
    std::error_code ec;
    c.aclObjects = fs::exists("/sys/fs/bpf/corvalod/networkacl", ec) ? 1 : 0;
  }
  c.processes = testsupport::ProcessesNaming(dir.path());
  c.workloads = CountLines(c.processes, std::string("# ") + kMarker + " " + dir.path());
  const std::string runtimeBinary = f.runtime == "runsc" ? FAKE_RUNSC_PATH : FAKE_FIRECRACKER_PATH;
  std::istringstream lines(c.processes);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(runtimeBinary) != std::string::npos ||
        line.find(FAKE_VIRTIOFSD_PATH) != std::string::npos) {
      ++c.runtimeProcesses;
    }
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.Sub("state/root/containers"), ec)) {
    if (entry.path().filename().string().starts_with("sbox")) ++c.bundles;
  }
  const testsupport::PoolCgroupCount pool = testsupport::CountPoolCgroups(cgroupRoot);
  c.cgroups = pool.cgroups;
  c.busyCgroups = pool.busy;
  auto db = store::NewStoreImp(dir.Sub("state/store/metadata.db"));
  c.cgroupLease = db->LoadRaw("cgroup").value_or("?");
  c.interfaceLease = db->LoadRaw("bridgeIp").value_or("?");
  c.aclState = nlohmann::json::parse(db->LoadRaw("networkACLState").value_or("{}"), nullptr, false)
                   .value("entries", nlohmann::json::object())
                   .dump();
  return c;
}

void ExpectNothingLeft(const Census& c, const testsupport::DaemonProcess& daemon) {
  EXPECT_EQ(c.mounts, 0u) << c.mountLines;
  EXPECT_EQ(c.taps, 0u);
  EXPECT_EQ(c.natRules, 0u);
  EXPECT_EQ(c.aclObjects, 0u);
  EXPECT_EQ(c.workloads, 0u) << c.processes << daemon.Log();
  EXPECT_EQ(c.runtimeProcesses, 0u) << c.processes;
  EXPECT_EQ(c.bundles, 0u);
  EXPECT_EQ(c.busyCgroups, 0u);
  EXPECT_LE(c.cgroups, static_cast<size_t>(kCgroupCache));
  EXPECT_EQ(c.cgroupLease, "{\"items\":[]}");
  EXPECT_EQ(c.interfaceLease, "{\"items\":[]}");
  EXPECT_EQ(c.aclState, "{}");
}

// Ends, when the scope ends, the sandbox processes of this test that a failure left running:
// those whose command line carries the marker and the test's directory.
struct WorkloadGuard {
  const testsupport::TempDir& dir;
  ~WorkloadGuard() {
    const std::string needle = std::string(kMarker) + " " + dir.path();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pid = e.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = ReadText("/proc/" + pid + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(needle) != std::string::npos) ::kill(std::stoi(pid), SIGKILL);
    }
  }
};

class NonStagedKillSoakTest : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {
};

TEST_P(NonStagedKillSoakTest, KillAtEachStepOfStartAndDeleteLeavesAStateTheRestartServes) {
  CORVALOD_REQUIRE_ROOT();
  const Flavour f{std::get<0>(GetParam()), std::get<1>(GetParam())};
  testsupport::RunIsolated([f] {
    testsupport::TempDir dir;
    if (f.runtime == "firecracker") {
      testsupport::PrivateDevWithKvm(dir);
      if (testing::Test::HasFatalFailure()) return;
    }
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-nonstaged-soak-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    const WorkloadGuard workloads{dir};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    fs::create_directories(dir.Sub("out"));
    // The device of the default route, which the eBPF NAT backend serves: a veth pair to a
    // namespace of the test's.
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{"ip", "netns", "add", "peer"},
          {"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "eth0", "netns", "peer"},
          {"ip", "addr", "add", "203.0.113.10/24", "dev", "ext0"},
          {"ip", "link", "set", "ext0", "up"},
          {"ip", "-n", "peer", "addr", "add", "203.0.113.20/24", "dev", "eth0"},
          {"ip", "-n", "peer", "link", "set", "eth0", "up"},
          {"ip", "route", "add", "default", "via", "203.0.113.20"}}) {
      auto r = RunCommand(argv);
      ASSERT_TRUE(r.ok()) << argv[0] << " " << argv[1] << ": " << r.output;
    }
    std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
    testsupport::DaemonProcess daemon(dir, CORVALOD_BINARY, Config(dir, f, cgroupRoot));
    const std::vector<std::string> flags = {"-log-level", "debug", "-http-address", ""};
    auto startRetrying = [&](testsupport::ApiClient& c, const v1::StartRequest& req) {
      return testsupport::RetryWhileUnavailable([&] { return c.Start(req, {.timeout = 60s}); });
    };
    auto remove = [&](testsupport::ApiClient& c, const std::string& id) {
      v1::DeleteRequest del;
      del.set_id(id);
      return c.Delete(del, {.timeout = 60s});
    };

    // A sandbox that runs through every kill, re-adopted by each restart.
    daemon.Start(flags);
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    const std::string survivor = "sbox-survivor";
    auto started = startRetrying(*client, Request(dir, f, survivor, 22000));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    client.reset();
    daemon.Kill();

    // Every step of a Start and of this road's Delete, and whether the restart lists the sandbox
    // again: only a Delete killed before its runtime had ended the sandbox leaves it registered.
    const std::vector<std::pair<std::string, bool>> steps = {
        {"start-before-runtime", false},  {"start-after-runtime", false},
        {"start-after-ports", false},     {"start-before-metadata", false},
        {"delete-before-runtime", true},  {"delete-after-runtime", true},
        {"delete-after-mark", false},     {"delete-after-acl", false},
        {"delete-before-registry", false}};
    const auto soakStart = std::chrono::steady_clock::now();
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& [step, listedAgain] = steps[i];
      SCOPED_TRACE(step);
      const std::string id = "sbox-kill" + std::to_string(i);
      daemon.SetEnv("CORVALOD_CRASH_AT", step);
      daemon.Start(flags);
      client = Dial(daemon);
      ASSERT_TRUE(client);
      if (step.starts_with("start-")) {
        (void)startRetrying(*client, Request(dir, f, id, 22100 + static_cast<int>(i)));
      } else {
        started = startRetrying(*client, Request(dir, f, id, 22100 + static_cast<int>(i)));
        ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
        (void)remove(*client, id);
      }
      client.reset();
      ASSERT_EQ(daemon.WaitExit(30s), 128 + SIGKILL) << daemon.Diagnostics();

      daemon.SetEnv("CORVALOD_CRASH_AT", "");
      daemon.Start(flags);
      client = Dial(daemon);
      ASSERT_TRUE(client) << daemon.Diagnostics();
      // The restart serves.
      const std::string probe = "sbox-probe" + std::to_string(i);
      started = startRetrying(*client, Request(dir, f, probe, 22200 + static_cast<int>(i)));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      std::vector<std::string> want = {probe, survivor};
      if (listedAgain) want.push_back(id);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(Listed(*client), want) << daemon.Diagnostics();
      for (const std::string& gone : {id, probe}) {
        auto deleted = remove(*client, gone);
        EXPECT_TRUE(deleted.ok()) << gone << ": " << deleted.status.error_message()
                                  << daemon.Diagnostics();
      }
      EXPECT_EQ(Listed(*client), std::vector<std::string>{survivor});
      client.reset();
      daemon.Kill();
    }

    // The last restart: the pools serve their full size, then everything is deleted.
    daemon.Start(flags);
    client = Dial(daemon);
    ASSERT_TRUE(client);
    for (int i = 0; i < kMaxSandboxes - 1; ++i) {
      const std::string id = "sbox-full" + std::to_string(i);
      started = startRetrying(*client, Request(dir, f, id, 22300 + i));
      EXPECT_TRUE(started.ok()) << id << ": " << started.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    EXPECT_EQ(Listed(*client).size(), static_cast<size_t>(kMaxSandboxes));
    for (const auto& id : Listed(*client)) {
      auto deleted = remove(*client, id);
      EXPECT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    EXPECT_TRUE(Listed(*client).empty());
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();

    const Census c = TakeCensus(dir, f, cgroupRoot);
    std::cout << "soak " << f.runtime << "/" << f.backend << ": " << steps.size() << " kills, "
              << std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - soakStart)
                     .count()
              << " s\n"
              << c.Text() << std::endl;
    ExpectNothingLeft(c, daemon);
  });
}

INSTANTIATE_TEST_SUITE_P(
    RuntimesAndBackends, NonStagedKillSoakTest,
    ::testing::Combine(::testing::Values("runsc", "firecracker"),
                       ::testing::Values("iptables", "bpfnat")),
    [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace
}  // namespace corvalod
