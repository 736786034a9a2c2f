// One sandbox through the daemon process: Start, Wait, List, Stats, Delete over the API socket,
// with the stand-in runtime running the sandbox's command as a real child of the daemon and the
// real interface pool leasing its endpoint. The daemon runs in the isolation helper's own network
// and mount namespaces, so its bridge, devices and rules never meet the host's.


#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "pkg/errord/grpc.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;

TEST(StandinSandboxE2ETest, OneSandboxFromStartToDelete) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    fs::create_directories(dir.Sub("work"));
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_STANDIN_DAEMON,
        "[plugin.network]\nip_range = \"10.213.0.1/22\"\n"
        "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
        "[plugin.runtime.runtime_binary]\nrunsc = \"/bin/true\"\n"
        "[plugin.resource]\nmax_instance_num = 4\ndisable_cgroup = true\n"
        "interface_cache_size = 1\n");
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;

    v1::StartRequest req = testsupport::MakeStartRequest({.id = "sbox-e2e",
                                                          .runtime = "runsc",
                                                          .localRootfs = dir.Sub("work"),
                                                          .command = {"/bin/sh", "-c", "echo \"$GREETING from $(pwd)\"; exit 7"},
                                                          .stdoutPath = dir.Sub("sandbox.out")});
    (*req.mutable_envs())["GREETING"] = "hello";
    (*req.mutable_labels())["suite"] = "e2e";

    // Start answers UNAVAILABLE until the daemon's recovery has finished.
    auto started = testsupport::RetryWhileUnavailable([&] { return client.Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(started.response.id(), "sbox-e2e");
    EXPECT_EQ(started.response.message(), "Succeed");
    EXPECT_EQ(started.response.sandbox_ip().rfind("10.213.", 0), 0u)
        << started.response.sandbox_ip();

    v1::WaitRequest wait;
    wait.set_id("sbox-e2e");
    auto waited = client.Wait(wait, {.timeout = 20s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 7);
    EXPECT_EQ(ReadText(dir.Sub("sandbox.out")), "hello from " + dir.Sub("work") + "\n");

    v1::ListSandboxesRequest list;
    (*list.mutable_selector())["suite"] = "e2e";
    auto listed = client.List(list);
    ASSERT_TRUE(listed.ok()) << listed.status.error_message();
    ASSERT_EQ(listed.response.sandboxes_size(), 1);
    const auto& s = listed.response.sandboxes(0);
    EXPECT_EQ(s.id(), "sbox-e2e");
    EXPECT_EQ(s.runtime(), "runsc");
    EXPECT_EQ(s.state(), v1::SANDBOX_STATE_EXITED);
    EXPECT_EQ(s.exit_code(), 7);
    EXPECT_GT(s.finished_at(), 0);

    // Without per-sandbox cgroups there are no counters to report.
    v1::StatsRequest stats;
    stats.set_id("sbox-e2e");
    EXPECT_EQ(client.Stats(stats).status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);

    v1::DeleteRequest del;
    del.set_id("sbox-e2e");
    auto deleted = client.Delete(del);
    EXPECT_TRUE(deleted.ok()) << deleted.status.error_message();
    listed = client.List({});
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed.response.sandboxes_size(), 0);
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-e2e")));

    dialed->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_FALSE(fs::exists(daemon.Socket()));
  });
}

}  // namespace
}  // namespace corvalod
