// A soak of the daemon with real runc: runc sandboxes are started and deleted in a loop while the
// daemon is killed with SIGKILL at random moments (and at named steps of Start and Delete) and
// restarted on the same state, ten times. At the end everything is deleted, the daemon shut down,
// and a census of the host counts what is left: mounts, loop devices, network namespaces, veth
// and TAP devices, cgroups below the pool's root, NAT rules, runc containers, shims and sandbox
// processes. The pools must then still serve as many sandboxes as they were built for.
//
// The daemon runs in the isolation helper's network and mount namespaces, its cgroups under a
// root of the test's own that the test removes, also when it fails.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/store/store.h"
#include "test/support/census.h"
#include "test/support/client/api_client.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::CountLines;
using testsupport::ListedIds;
using testsupport::RunCommand;

constexpr int kMaxSandboxes = 4;
constexpr int kCgroupCache = 2;
// Every sandbox's script carries this word and the test's directory, so that its processes (and
// not those of another run beside it) can be counted.
constexpr const char* kMarker = "soak-workload";

class SoakDaemon : public testsupport::DaemonProcess {
 public:
  SoakDaemon(const testsupport::TempDir& dir, const std::string& cgroupRoot)
      : DaemonProcess(
            dir, CORVALOD_BINARY,
            "[plugin.network]\nip_range = \"10.214.0.1/22\"\n"
            "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
            "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
            "[plugin.runtime.runc]\nshim_binary = \"" RUNC_SHIM_PATH "\"\n"
            "state_root = \"" + dir.Sub("state/runc") + "\"\n"
            "[plugin.resource]\nmax_instance_num = " + std::to_string(kMaxSandboxes) +
            "\ncgroup_root_name = \"" + cgroupRoot + "\"\ncgroup_cache_size = " +
            std::to_string(kCgroupCache) + "\ninterface_cache_size = 1\n") {}

  void Start() { DaemonProcess::Start({"-log-level", "debug", "-http-address", ""}); }
};

std::unique_ptr<testsupport::ApiClient> Dial(const SoakDaemon& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 30s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

v1::StartRequest Request(const testsupport::TempDir& dir, const std::string& id, int hostPort) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime("runc");
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command(std::string("trap 'exit 0' TERM; while :; do sleep 0.1; done # ") + kMarker +
                  " " + dir.path());
  (*req.mutable_resources())["CPU"] = 200;
  (*req.mutable_resources())["Memory"] = 32;
  req.add_ports("tcp:" + std::to_string(hostPort) + ":8080");
  req.set_stdout(dir.Sub("out/" + id + ".out"));
  req.set_stderr(dir.Sub("out/" + id + ".err"));
  return req;
}

// A Start that waits out the moments after a restart when Starts are still refused.
testsupport::Reply<v1::StartResponse> StartRetrying(testsupport::ApiClient& c,
                                                    const v1::StartRequest& req) {
  testsupport::Reply<v1::StartResponse> r;
  for (int i = 0; i < 200; ++i) {
    r = c.Start(req, {.timeout = 60s});
    if (r.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    std::this_thread::sleep_for(50ms);
  }
  return r;
}

// What is left on the host of the daemon's sandboxes.
struct Census {
  size_t mounts = 0, loopDevices = 0, namespaces = 0, links = 0, natRules = 0, containers = 0,
         shims = 0, workloads = 0, cgroups = 0, busyCgroups = 0;
  std::string cgroupLease, interfaceLease;
  std::string leftoverProcesses;  // the process lines counted, for a failure message
  // Directories below the pool's root in another hierarchy (the v2 tree of a hybrid host, the
  // named hierarchy systemd, ...) whose cgroup the memory hierarchy no longer has.
  std::vector<std::string> strayCgroups;

  std::string Text() const {
    std::ostringstream out;
    out << "census: mounts=" << mounts << " loop_devices=" << loopDevices
        << " netns=" << namespaces << " veth_tap=" << links << " dnat_rules=" << natRules
        << " runc_containers=" << containers << " shims=" << shims
        << " sandbox_processes=" << workloads << " pool_cgroups=" << cgroups
        << " (busy " << busyCgroups << ", idle at most " << kCgroupCache << ")"
        << " cgroup_leases=" << cgroupLease << " interface_leases=" << interfaceLease
        << " stray_cgroups=" << strayCgroups.size();
    for (const std::string& stray : strayCgroups) out << " " << stray;
    return out.str();
  }
};

Census TakeCensus(const testsupport::TempDir& dir, const std::string& cgroupRoot) {
  Census c;
  const std::string mounts = testsupport::MountsBelow(dir.Sub("state"));
  c.mounts = std::count(mounts.begin(), mounts.end(), '\n');
  c.loopDevices = CountLines(RunCommand({"losetup", "-a"}).output, dir.path());
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/run/netns", ec)) {
    (void)entry;
    ++c.namespaces;
  }
  const std::string links = RunCommand({"ip", "-o", "link", "show"}).output;
  c.links = CountLines(links, ": hv.") + CountLines(links, ": pv.") + CountLines(links, ": tap.");
  c.natRules = CountLines(RunCommand({"iptables-save", "-t", "nat"}).output, "DNAT");
  c.containers =
      CountLines(RunCommand({"runc", "--root", dir.Sub("state/runc"), "list", "-q"}).output, "sbox-");
  // Other tests may run shims of their own at the same time: only those of this test's bundles.
  c.leftoverProcesses = testsupport::ProcessesNaming(dir.path());
  c.shims = CountLines(c.leftoverProcesses, RUNC_SHIM_PATH);
  c.workloads = CountLines(c.leftoverProcesses, std::string("# ") + kMarker + " " + dir.path());
  const testsupport::PoolCgroupCount pool = testsupport::CountPoolCgroups(cgroupRoot);
  c.cgroups = pool.cgroups;
  c.busyCgroups = pool.busy;
  if (!testsupport::UnifiedCgroups()) {
    const std::string base = testsupport::PoolHierarchy();
    for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
      if (hierarchy.path().filename() == "memory") continue;
      for (const auto& child : fs::directory_iterator(hierarchy.path() / cgroupRoot.substr(1), ec)) {
        if (!child.is_directory() || fs::exists(base + cgroupRoot + "/" + child.path().filename().string())) {
          continue;
        }
        c.strayCgroups.push_back(child.path().string());
      }
    }
  }
  auto db = store::NewStoreImp(dir.Sub("state/store/metadata.db"));
  c.cgroupLease = db->LoadRaw("cgroup").value_or("?");
  c.interfaceLease = db->LoadRaw("bridgeIp").value_or("?");
  return c;
}

void ExpectNothingLeft(const Census& c, const SoakDaemon& daemon) {
  EXPECT_EQ(c.mounts, 0u);
  EXPECT_EQ(c.loopDevices, 0u);
  EXPECT_EQ(c.namespaces, 0u);
  EXPECT_EQ(c.links, 0u);
  EXPECT_EQ(c.natRules, 0u);
  EXPECT_EQ(c.containers, 0u);
  EXPECT_EQ(c.shims, 0u) << c.leftoverProcesses;
  EXPECT_EQ(c.workloads, 0u) << c.leftoverProcesses << daemon.Log();
  EXPECT_EQ(c.busyCgroups, 0u);
  EXPECT_LE(c.cgroups, static_cast<size_t>(kCgroupCache));
  EXPECT_THAT(c.strayCgroups, ::testing::IsEmpty());
  EXPECT_EQ(c.cgroupLease, "{\"items\":[]}");
  EXPECT_EQ(c.interfaceLease, "{\"items\":[]}");
}

TEST(RuncSoakTest, TenKillsDuringStartsAndDeletesLeaveNothingBehind) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string cgroupRoot = "/corvalod-runc-soak-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    fs::create_directories(dir.Sub("out"));
    SoakDaemon daemon(dir, cgroupRoot);

    // Half of the kills come at a named step of a Start or a Delete, the others at a random
    // moment while a Start or a Delete is under way.
    const std::vector<std::string> steps = {
        "start-before-runtime",    "start-after-runtime",    "start-after-ports",
        "start-before-metadata",   "delete-after-runtime",   "delete-after-unregister",
        "teardown-after-runtime",  "teardown-before-bundle"};
    int next = 0;
    const auto soakStart = std::chrono::steady_clock::now();
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const bool atStep = round % 2 == 1;
      daemon.SetEnv("CORVALOD_CRASH_AT", atStep ? steps[rng() % steps.size()] : "");
      daemon.Start();
      auto client = Dial(daemon);
      ASSERT_TRUE(client);
      // Two callers at once: one starts sandboxes while fewer than three live, the other deletes
      // the oldest while more than one does, until the round ends (their calls fail at once
      // once the daemon is gone).
      std::mutex mu;
      std::vector<std::string> alive = ListedIds(*client);
      std::atomic<int> counter{next};
      std::atomic<bool> stop{false};
      std::jthread starter([&] {
        while (!stop.load()) {
          bool full;
          {
            std::lock_guard lock(mu);
            full = alive.size() >= 3;
          }
          if (full) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          const int n = counter++;
          const std::string id = "sbox-soak" + std::to_string(n);
          auto started = client->Start(Request(dir, id, 20000 + n), {.timeout = 15s});
          if (started.ok()) {
            std::lock_guard lock(mu);
            alive.push_back(id);
          } else {
            std::this_thread::sleep_for(20ms);  // refused, or the daemon is gone
          }
        }
      });
      std::jthread deleter([&] {
        while (!stop.load()) {
          std::string id;
          {
            std::lock_guard lock(mu);
            if (alive.size() > 1) id = alive.front();
          }
          if (id.empty()) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          v1::DeleteRequest del;
          del.set_id(id);
          auto deleted = client->Delete(del, {.timeout = 15s});
          if (deleted.ok()) {
            std::lock_guard lock(mu);
            std::erase(alive, id);
          } else {
            std::this_thread::sleep_for(20ms);
          }
        }
      });
      if (atStep) {
        // The daemon kills itself once the load reaches the step; a step that is not reached in
        // time (a Delete step while few sandboxes exist) is replaced by a kill from here.
        if (daemon.WaitExit(20s) < 0) daemon.Kill();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2500));
        daemon.Kill();
      }
      stop = true;
      starter.join();
      deleter.join();
      next = counter.load();
      client.reset();
      if (!atStep) continue;
      EXPECT_EQ(daemon.WaitExit(1s), 128 + SIGKILL) << daemon.Diagnostics();
    }

    // The last restart: everything is deleted, then the pools must serve their full size.
    daemon.SetEnv("CORVALOD_CRASH_AT", "");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    for (const auto& id : ListedIds(*client)) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client->Delete(del, {.timeout = 60s});
      EXPECT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    for (int i = 0; i < kMaxSandboxes; ++i) {
      const std::string id = "sbox-full" + std::to_string(i);
      auto started = client->Start(Request(dir, id, 30000 + i), {.timeout = 60s});
      EXPECT_TRUE(started.ok()) << id << ": " << started.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    for (const auto& id : ListedIds(*client)) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client->Delete(del, {.timeout = 60s});
      EXPECT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    EXPECT_TRUE(ListedIds(*client).empty());
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();

    const Census c = TakeCensus(dir, cgroupRoot);
    std::cout << "soak: 10 kills, " << next << " starts attempted, "
              << std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::steady_clock::now() - soakStart)
                     .count()
              << " s\n"
              << c.Text() << std::endl;
    ExpectNothingLeft(c, daemon);
  });
}

// A kill at each step of a Delete, before its answer and behind it: the restarted daemon either
// still lists the sandbox (killed before "meta.pb" went), whose Delete then ends it, or has
// cleaned up everything the interrupted teardown had not yet released, without being asked.
TEST(RuncSoakTest, KillAtEachStepOfADeleteLeavesNothingAfterTheRestart) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runc-kill-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    fs::create_directories(dir.Sub("out"));
    SoakDaemon daemon(dir, cgroupRoot);
    // Before the runtime has ended the sandbox, and right after: the restart still lists it.
    const std::vector<std::string> steps = {"delete-before-runtime", "delete-after-runtime",
                                            "delete-after-unregister", "teardown-after-runtime",
                                            "teardown-before-bundle"};
    const size_t listedAfterRestart = 2;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(steps[i]);
      const std::string id = "sbox-kill" + std::to_string(i);
      daemon.SetEnv("CORVALOD_CRASH_AT", steps[i]);
      daemon.Start();
      auto client = Dial(daemon);
      ASSERT_TRUE(client);
      const int hostPort = 21000 + static_cast<int>(i);
      auto started = StartRetrying(*client, Request(dir, id, hostPort));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      v1::DeleteRequest del;
      del.set_id(id);
      (void)client->Delete(del, {.timeout = 30s});
      client.reset();
      ASSERT_EQ(daemon.WaitExit(20s), 128 + SIGKILL) << daemon.Diagnostics();

      daemon.SetEnv("CORVALOD_CRASH_AT", "");
      daemon.Start();
      client = Dial(daemon);
      ASSERT_TRUE(client);
      const std::vector<std::string> listed = ListedIds(*client);
      if (i < listedAfterRestart) {
        EXPECT_EQ(listed, std::vector<std::string>{id});
        // The forwarding the cut-short Delete had removed is back with the sandbox.
        EXPECT_EQ(CountLines(RunCommand({"iptables-save", "-t", "nat"}).output,
                             "--dport " + std::to_string(hostPort) + " -j DNAT"),
                  1u)
            << daemon.Diagnostics();
        auto deleted = client->Delete(del, {.timeout = 30s});
        EXPECT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
      } else {
        EXPECT_TRUE(listed.empty()) << listed.size();
      }
      client.reset();
      // The shutdown ends only what it still lists and the pools' idle endpoints: what the
      // census finds after it was left by the kill and not cleaned up by the restart.
      ASSERT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
      ExpectNothingLeft(TakeCensus(dir, cgroupRoot), daemon);
      EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/" + id)));
    }
    // The pools serve their full size after the kills.
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_TRUE(client);
    for (int i = 0; i < kMaxSandboxes; ++i) {
      const std::string id = "sbox-full" + std::to_string(i);
      auto started = StartRetrying(*client, Request(dir, id, 31000 + i));
      EXPECT_TRUE(started.ok()) << id << ": " << started.status.error_message() << "\n"
                                << daemon.Diagnostics();
    }
    for (const auto& id : ListedIds(*client)) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client->Delete(del, {.timeout = 60s});
      EXPECT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message();
    }
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    ExpectNothingLeft(TakeCensus(dir, cgroupRoot), daemon);
  });
}

}  // namespace
}  // namespace corvalod
