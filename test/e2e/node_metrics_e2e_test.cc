// The daemon binary inside a pretend Kubernetes pod: the Kubernetes capacity provider against the
// API server stand-in (its token and CA in /etc/k8s_secrets, seen only in this test's mount
// namespace through an overlay on /etc) and the OTLP receiver stand-in on 127.0.0.1:4318 of the
// test's own network namespace; a runc sandbox in the exported gauges until 15 s after its Delete.
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/fakes/kubernetes/fake_apiserver.h"
#include "test/fakes/otlp/fake_receiver.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/command.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Returns the body of "/resource", or an empty string when curl fails. The callers parse it with
// exceptions off, so an empty body gives a discarded value that fails is_object() instead of
// throwing.
std::string resource(const std::string& sock) {
  auto got = testsupport::RunCommand(
      {"curl", "-sS", "--max-time", "10", "--unix-socket", sock, "http://localhost/resource"});
  return got.ok() ? got.output : "";
}

// A running pod bound to node-e2e, its requests given as Kubernetes quantity strings. The extra
// braces around the container make "containers" a one-element array; without them the JSON library
// would build an object.
json pod(const std::string& name, const std::string& cpu, const std::string& mem) {
  return {{"metadata", {{"namespace", "tenants"}, {"name", name}}},
          {"spec",
           {{"nodeName", "node-e2e"},
            {"containers", {{{"name", "c"}, {"resources", {{"requests", {{"cpu", cpu}, {"memory", mem}}}}}}}}}},
          {"status", {{"phase", "Running"}}}};
}

// The "sandbox.running" value of the sandbox in the export, -1 when it is not there.
int64_t runningOf(const fakes::ExportRequest& req, const std::string& id, std::string* runtime) {
  for (const auto& p : fakes::PointsOf(req, "sandbox.running")) {
    auto it = p.attributes.find("sandbox_id");
    if (it == p.attributes.end() || it->second != id) continue;
    // Written only for the matching sandbox, and left as it was when the point has no such
    // attribute. Callers that need just the value pass nullptr.
    if (runtime && p.attributes.contains("runtime_class")) *runtime = p.attributes.at("runtime_class");
    return p.asInt;
  }
  // Distinct from 0, which means the sandbox is still exported but no longer running.
  return -1;
}

TEST(NodeMetricsE2E, KubernetesCapacityAndSandboxGauges) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-metrics-e2e-" + std::to_string(rd() % 1000000);
    // Locals are destroyed in reverse order, also when an ASSERT returns early: the daemon
    // declared below goes first, then the overlay, then this cgroup tree, and the temporary
    // directory last.
    const testsupport::CgroupTreeGuard guard{cgroupRoot};

    // The service account's files, in this mount namespace only.
    std::string why;
    fs::create_directories(dir.Sub("pki"));
    ASSERT_TRUE(fakes::MakeTestPKI(dir.Sub("pki"), &why)) << why;
    fs::create_directories(dir.Sub("etc-upper"));
    fs::create_directories(dir.Sub("etc-work"));
    // Overlayfs needs the upper and work directories on one filesystem, so both are in the
    // temporary directory. Writes to /etc after the mount land in etc-upper, and the real /etc
    // stays unchanged.
    const std::string opts =
        "lowerdir=/etc,upperdir=" + dir.Sub("etc-upper") + ",workdir=" + dir.Sub("etc-work");
    ASSERT_EQ(mount("overlay", "/etc", "overlay", 0, opts.c_str()), 0) << strerror(errno);
    struct EtcGuard {
      // A lazy unmount detaches /etc even while a file in it is still open; a plain one would fail
      // as busy.
      ~EtcGuard() { umount2("/etc", MNT_DETACH); }
    } etcGuard;
    fs::create_directories("/etc/k8s_secrets");
    // The trailing newline belongs to the file only; the API server below is given the token
    // without it.
    testsupport::WriteText("/etc/k8s_secrets/token", "e2e-token\n");
    fs::copy_file(dir.Sub("pki/ca.crt"), "/etc/k8s_secrets/ca.crt");

    fakes::FakeAPIServer api(dir.Sub("pki/server.crt"), dir.Sub("pki/server.key"), "e2e-token");
    ASSERT_TRUE(api.Start());
    api.SetNode({{"metadata", {{"name", "node-e2e"}}},
                 {"status", {{"allocatable", {{"cpu", "8"}, {"memory", "16Gi"}}}}}});
    // Set before the daemon starts, so that its first reading of the pods already has these
    // requests to subtract.
    api.SetPod(pod("web", "1500m", "2Gi"));
    fakes::FakeOTLPReceiver receiver;
    ASSERT_TRUE(receiver.Start("127.0.0.1", 4318));

    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &why)) << why;
    const std::string sock = dir.Sub("node-resource.sock");
    testsupport::DaemonProcess d(dir, CORVALOD_BINARY,
                                 testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH,
                                                                     .ipRange = "10.213.0.1/22",
                                                                     .cgroupRoot = cgroupRoot,
                                                                     .maxInstances = 4,
                                                                     .extra = "[plugin.node_resource]\nsock_path = \"" +
                                                                              sock + "\"\n"}));
    d.SetEnv("NODE_NAME", "node-e2e");
    d.SetEnv("KUBERNETES_SERVICE_HOST", "127.0.0.1");
    d.SetEnv("KUBERNETES_SERVICE_PORT", std::to_string(api.Port()));
    d.Start({"-http-address", "", "-log-level", "debug"});
    auto client = testsupport::ApiClient::Dial(d.Socket(), 30s);
    ASSERT_TRUE(client) << client.error().Message() << d.Diagnostics();

    // Allocatable less the pods' requests: 6.5 cores as 6, 14 GiB.
    auto info = json::parse(resource(sock), nullptr, false);
    ASSERT_TRUE(info.is_object()) << d.Diagnostics();
    // The default of -1 turns a missing key into a failed expectation that prints the body.
    EXPECT_EQ(info.value("cpu", -1), 6) << info.dump();
    EXPECT_EQ(info.value("mem", int64_t{-1}), int64_t{14} << 30) << info.dump();
    EXPECT_EQ(api.SeenOf("pods").userAgent, "CorvalodNode");
    // A new pod shows at the next refresh.
    api.SetPod(pod("batch", "2", "4Gi"));
    bool moved = false;
    // Up to 100 polls with 200 ms between them, so the refresh has at least 20 s to show.
    for (int i = 0; i < 100 && !moved; ++i) {
      std::this_thread::sleep_for(200ms);
      auto now = json::parse(resource(sock), nullptr, false);
      // 8 - 1.5 - 2 leaves 4.5 cores, reported as 4, and 16 - 2 - 4 leaves 10 GiB. Both must hold
      // in the same answer. The shift binds tighter than ==, so the memory is compared with 10 *
      // 2^30.
      moved = now.is_object() && now.value("cpu", -1) == 4 && now.value("mem", int64_t{-1}) == int64_t{10} << 30;
    }
    EXPECT_TRUE(moved) << resource(sock);

    // A runc sandbox in the gauges.
    const v1::StartRequest req = testsupport::MakeStartRequest({.id = "sbox-metrics",
                                                                .localRootfs = dir.Sub("busybox"),
                                                                .command = {"/bin/sleep", "600"},
                                                                .cwd = "/",
                                                                .cpu = 500,
                                                                .memory = 64});
    auto started = testsupport::RetryWhileUnavailable([&] { return (*client)->Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << d.Diagnostics();

    // Polls until the newest export satisfies the predicate, or returns false at the limit.
    // Earlier exports are not searched, so a state that has already passed cannot satisfy a later
    // wait.
    auto waitFor = [&](auto pred, std::chrono::seconds limit) {
      for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        auto exports = receiver.Exports();
        if (!exports.empty() && pred(exports.back())) return true;
        std::this_thread::sleep_for(200ms);
      }
      return false;
    };
    std::string runtime;
    // The predicate also fills in the runtime, which is checked once the wait has succeeded.
    ASSERT_TRUE(waitFor([&](const fakes::ExportRequest& r) { return runningOf(r, "sbox-metrics", &runtime) == 1; }, 30s))
        << d.Diagnostics();
    EXPECT_EQ(runtime, "runc");
    // This and the next check each fetch the newest export again, which may be a later one than
    // the wait saw.
    EXPECT_FALSE(fakes::PointsOf(receiver.Exports().back(), "node.filesystem.capacity").empty());
    EXPECT_EQ(fakes::ResourceOf(receiver.Exports().back()).at("service.name"), "resource-manager");

    v1::DeleteRequest del;
    del.set_id("sbox-metrics");
    auto deleted = (*client)->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message();
    // Taken after Delete has answered. The daemon's 15 s may have begun slightly earlier, which is
    // why the check below asks for only 14 s.
    const auto deletedAt = std::chrono::steady_clock::now();
    // The stopped state has to be seen before the absence: a gauge that vanished straight after
    // the Delete would never read 0, and this wait would time out.
    ASSERT_TRUE(waitFor([&](const fakes::ExportRequest& r) { return runningOf(r, "sbox-metrics", nullptr) == 0; }, 30s));
    // The 40 s count from the end of the previous wait, so they cover the 15 s for which the gauge
    // is kept and the export that follows.
    ASSERT_TRUE(waitFor([&](const fakes::ExportRequest& r) { return runningOf(r, "sbox-metrics", nullptr) == -1; }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - deletedAt, 14s);

    EXPECT_EQ(d.Stop(), 0) << d.Diagnostics();
    // symlink_status examines the entry itself without following it, so even a dangling link at
    // this path would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  });
}

}  // namespace
}  // namespace corvalod
