// Bursts of runc Starts through the daemon process, with a runc whose `runc create` takes its turn
// on a stand-in for a small machine: a wrapper that holds one lock for a fixed time before each
// create, so that creates finish one after another however many run at once, as they would on a
// processor too few for them. The daemon runs in the isolation helper's namespaces, its cgroups
// under a root of the test's own.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/store/store.h"
#include "test/support/client/api_client.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::RunCommand;

// `body` runs in a shell before every `runc create`, with $ID the sandbox's identifier; then the
// real runc runs with the same arguments.
std::string WriteRuncWrapper(const testsupport::TempDir& dir, const std::string& body) {
  const std::string path = dir.Sub("runc-wrapper");
  std::ofstream(path) << "#!/bin/sh\n"
                         "for a in \"$@\"; do ID=$a; done\n"
                         "case \" $* \" in *\" create \"*)\n"
                      << body << "\n;;\nesac\nexec /usr/sbin/runc \"$@\"\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// The create of "sbox-holder" waits at a gate: it makes the file "at-gate" and waits until "gate"
// exists, 8 s at the most (short of runc's 10 s to start).
std::string WriteGatedRuncWrapper(const testsupport::TempDir& dir) {
  return WriteRuncWrapper(dir, "if [ \"$ID\" = sbox-holder ]; then : > " + dir.Sub("at-gate") +
                                   "; i=0; while [ ! -e " + dir.Sub("gate") +
                                   " ] && [ $i -lt 160 ]; do sleep 0.05; i=$((i+1)); done; fi");
}

class BurstDaemon : public testsupport::DaemonProcess {
 public:
  BurstDaemon(const testsupport::TempDir& dir, const std::string& cgroupRoot,
              const std::string& runc, const std::string& resourceLines)
      : DaemonProcess(
            dir, CORVALOD_BINARY,
            "[plugin.network]\nip_range = \"10.215.0.1/22\"\n"
            "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
            "[plugin.runtime.runtime_binary]\nrunc = \"" + runc + "\"\n"
            "[plugin.runtime.runc]\nshim_binary = \"" RUNC_SHIM_PATH "\"\n"
            "state_root = \"" + dir.Sub("state/runc") + "\"\n"
            "[plugin.resource]\nmax_instance_num = 32\ncgroup_root_name = \"" + cgroupRoot +
            "\"\ncgroup_cache_size = 2\ninterface_cache_size = 1\n" + resourceLines) {}

  void Start() { DaemonProcess::Start({"-log-level", "debug", "-http-address", "127.0.0.1:23011"}); }
};

std::unique_ptr<testsupport::ApiClient> Dial(const BurstDaemon& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 20s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

v1::StartRequest Request(const testsupport::TempDir& dir, const std::string& id) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime("runc");
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command("trap 'exit 0' TERM; sleep 600 & wait");
  req.set_cwd("/");
  return req;
}

// The value of one series of the daemon's metrics endpoint; 0 when it is not there.
double Metric(const std::string& series) {
  const std::string text =
      RunCommand({"curl", "-s", "--max-time", "5", "http://127.0.0.1:23011/metrics"}).output;
  const std::regex line("(^|\n)" + std::regex_replace(series, std::regex(R"([{}\"])"), R"(\$&)") +
                        " ([0-9.e+-]+)\n");
  std::smatch m;
  return std::regex_search(text, m, line) ? std::stod(m[2]) : 0;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  for (const auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (pred()) return true;
  }
  return pred();
}

// The leases the pools' records hold (the store is read beside the running daemon).
size_t Leases(const testsupport::TempDir& dir, const std::string& key) {
  auto db = store::NewStoreImp(dir.Sub("state/store/metadata.db"));
  auto raw = db->LoadRaw(key);
  if (!raw) return 0;
  auto doc = nlohmann::json::parse(*raw, nullptr, /*allow_exceptions=*/false);
  return doc.is_object() && doc.contains("items") ? doc["items"].size() : 0;
}

void DeleteAll(testsupport::ApiClient& client, const std::vector<std::string>& ids) {
  std::vector<std::jthread> deletes;
  for (const auto& id : ids) {
    deletes.emplace_back([&client, id] {
      v1::DeleteRequest d;
      d.set_id(id);
      EXPECT_TRUE(client.Delete(d).ok()) << id;
    });
  }
}

// Each create waits 700 ms for the one before it: the sixteenth is created after 11 s, past the
// 10 s a Start's launch has to show its sandbox running. Taking two turns at a time, each Start's
// own launch waits for one create at most before its own.
TEST(RuncBurstE2ETest, EveryStartOfABurstTheRuntimeCanServeSucceeds) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-burst-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    const std::string runc =
        WriteRuncWrapper(dir, "flock " + dir.Sub("processor.lock") + " sleep 0.7");
    BurstDaemon daemon(dir, cgroupRoot, runc, "start_concurrency = 2\n");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_NE(client, nullptr);

    constexpr int kBurst = 16;
    std::vector<std::string> ids;
    for (int i = 0; i < kBurst; ++i) ids.push_back("sbox-burst-" + std::to_string(i));
    std::vector<grpc::Status> replies(kBurst);
    {
      std::vector<std::jthread> starts;
      for (int i = 0; i < kBurst; ++i) {
        starts.emplace_back([&, i] {
          replies[i] = testsupport::RetryWhileUnavailable(
                           [&] { return client->Start(Request(dir, ids[i])); })
                           .status;
        });
      }
    }
    for (int i = 0; i < kBurst; ++i) {
      EXPECT_TRUE(replies[i].ok()) << ids[i] << ": " << replies[i].error_message()
                                   << daemon.Diagnostics();
    }
    // Most of the burst waited for its turn, and each wait was counted.
    EXPECT_EQ(Metric("sandbox_internal_start_queue_wait_ms_his_count"), kBurst);
    EXPECT_EQ(Metric("sandbox_internal_start_queue_depth"), 0);
    DeleteAll(*client, ids);
    v1::ListSandboxesRequest all;
    EXPECT_EQ(client->List(all).response.sandboxes_size(), 0);
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// With one turn, held by a Start whose create waits at a gate: a Start with a short deadline
// leaves the queue when the deadline passes and a Start withdrawn by a Delete leaves at once,
// both having taken their pooled resources ahead of their turn and leaving nothing of them; the
// Start at the gate then succeeds.
TEST(RuncBurstE2ETest, AWaitingStartLeavesAtItsDeadlineOrItsDeleteWithNothingLeft) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-burst-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    const std::string gate = dir.Sub("gate"), atGate = dir.Sub("at-gate");
    const std::string runc = WriteGatedRuncWrapper(dir);
    BurstDaemon daemon(dir, cgroupRoot, runc, "start_concurrency = 1\n");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_NE(client, nullptr);

    grpc::Status holder;
    std::jthread holding([&] {
      holder = testsupport::RetryWhileUnavailable(
                   [&] { return client->Start(Request(dir, "sbox-holder")); })
                   .status;
    });
    ASSERT_TRUE(Eventually([&] { return fs::exists(atGate); })) << daemon.Diagnostics();
    const size_t cgroups = Leases(dir, "cgroup"), endpoints = Leases(dir, "bridgeIp");
    EXPECT_EQ(cgroups, 1u);
    EXPECT_EQ(endpoints, 1u);

    // A deadline the turn does not come within.
    auto late = client->Start(Request(dir, "sbox-late"), {.timeout = 1500ms});
    EXPECT_EQ(late.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    ASSERT_TRUE(Eventually([] {
      return Metric("sandbox_internal_start_queue_refusal_counter{reason=\"deadline\"}") == 1;
    })) << daemon.Diagnostics();

    // A Start without a deadline waits; its Delete withdraws it and answers at once.
    grpc::Status withdrawn;
    std::jthread waiting([&] { withdrawn = client->Start(Request(dir, "sbox-withdrawn")).status; });
    ASSERT_TRUE(Eventually([] { return Metric("sandbox_internal_start_queue_depth") == 1; }));
    // The oldest waiting Start has taken its endpoint ahead of its turn.
    ASSERT_TRUE(Eventually([] { return fs::exists("/var/run/netns/runc-sbox-withdrawn"); }))
        << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-withdrawn");
    auto deleted = client->Delete(del, {.timeout = 5s});
    EXPECT_TRUE(deleted.ok()) << deleted.status.error_message();
    waiting.join();
    EXPECT_EQ(withdrawn.error_code(), grpc::StatusCode::CANCELLED) << withdrawn.error_message();
    EXPECT_THAT(withdrawn.error_message(),
                HasSubstr("sandbox sbox-withdrawn was deleted while it waited for its turn to "
                          "launch"));
    EXPECT_FALSE(fs::exists(gate)) << "both answered while the turn was still held";
    EXPECT_EQ(Metric("sandbox_internal_start_queue_refusal_counter{reason=\"cancelled\"}"), 1);

    // Nothing of either: no lease beyond the holder's (the pools' records follow the releases
    // with their next write), no bundle, no namespace, no record.
    EXPECT_TRUE(Eventually([&] {
      return Leases(dir, "cgroup") == cgroups && Leases(dir, "bridgeIp") == endpoints;
    })) << "cgroups " << Leases(dir, "cgroup") << ", endpoints " << Leases(dir, "bridgeIp");
    for (const std::string id : {"sbox-late", "sbox-withdrawn"}) {
      EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/" + id))) << id;
      EXPECT_FALSE(fs::exists("/var/run/netns/runc-" + id)) << id;
      v1::ListSandboxesRequest one;
      one.set_id(id);
      EXPECT_EQ(client->List(one).status.error_code(), grpc::StatusCode::NOT_FOUND) << id;
    }

    std::ofstream(gate).flush();
    holding.join();
    EXPECT_TRUE(holder.ok()) << holder.error_message() << daemon.Diagnostics();
    // The identifiers of both are free again.
    auto again = client->Start(Request(dir, "sbox-late"));
    EXPECT_TRUE(again.ok()) << again.status.error_message();
    DeleteAll(*client, {"sbox-holder", "sbox-late"});
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// A daemon killed (SIGKILL) while Starts wait for their turn behind one at the gate, the oldest of
// them prepared ahead of its turn: its next start finds nothing the waiting Starts made and takes
// back what the one at the gate held, and every identifier starts again.
TEST(RuncBurstE2ETest, AKillWhileStartsWaitLeavesNothingOfThem) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-burst-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    const testsupport::LeftoverGuard leftovers(dir, cgroupRoot);
    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    const std::string gate = dir.Sub("gate"), atGate = dir.Sub("at-gate");
    const std::string runc = WriteGatedRuncWrapper(dir);
    BurstDaemon daemon(dir, cgroupRoot, runc, "start_concurrency = 1\n");
    daemon.Start();
    auto client = Dial(daemon);
    ASSERT_NE(client, nullptr);

    const std::vector<std::string> ids = {"sbox-holder", "sbox-wait-0", "sbox-wait-1",
                                          "sbox-wait-2"};
    std::vector<std::jthread> starts;
    starts.emplace_back([&] {
      (void)testsupport::RetryWhileUnavailable(
          [&] { return client->Start(Request(dir, ids[0])); });
    });
    ASSERT_TRUE(Eventually([&] { return fs::exists(atGate); })) << daemon.Diagnostics();
    for (size_t i = 1; i < ids.size(); ++i) {
      starts.emplace_back([&, i] { (void)client->Start(Request(dir, ids[i])); });
    }
    ASSERT_TRUE(Eventually([] { return Metric("sandbox_internal_start_queue_depth") == 3; }));
    // The oldest of them (whichever came first) has prepared ahead of its turn: its endpoint and
    // its records exist, while the holder is still at the gate.
    ASSERT_TRUE(Eventually([&] {
      return std::any_of(ids.begin() + 1, ids.end(),
                         [](const std::string& id) { return fs::exists("/var/run/netns/runc-" + id); });
    })) << daemon.Diagnostics();
    ASSERT_FALSE(fs::exists(gate));
    ASSERT_EQ(Metric("sandbox_internal_start_queue_depth"), 3) << "the holder is still at the gate";
    daemon.Kill();
    starts.clear();  // every call ends with the daemon
    client.reset();
    std::ofstream(gate).flush();

    daemon.Start();
    client = Dial(daemon);
    ASSERT_NE(client, nullptr);
    for (const auto& id : ids) {
      EXPECT_FALSE(fs::exists("/var/run/netns/runc-" + id)) << id;
    }
    v1::ListSandboxesRequest all;
    EXPECT_EQ(testsupport::RetryWhileUnavailable([&] { return client->List(all); })
                  .response.sandboxes_size(),
              0);
    EXPECT_TRUE(Eventually([&] { return Leases(dir, "cgroup") == 0 && Leases(dir, "bridgeIp") == 0; }))
        << "cgroups " << Leases(dir, "cgroup") << ", endpoints " << Leases(dir, "bridgeIp");
    for (const auto& id : ids) {
      auto again = testsupport::RetryWhileUnavailable([&] { return client->Start(Request(dir, id)); });
      EXPECT_TRUE(again.ok()) << id << ": " << again.status.error_message() << daemon.Diagnostics();
    }
    DeleteAll(*client, ids);
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

}  // namespace
}  // namespace corvalod
