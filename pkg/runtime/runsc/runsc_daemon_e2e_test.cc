// Sandboxes of the runsc runtime through the daemon process, with the fake runsc of test/fakes
// (this machine's runsc cannot start a sandbox the way the runtime does), the cgroup pool and
// the interface pool with its TAP endpoints. The daemon runs in the isolation helper's network
// and mount namespaces, its cgroups under a root of the test's own that the test removes.

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/client/api_client.h"
#include "pkg/errord/grpc.h"
#include "test/fakes/runsc/sandbox_guard.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> ProcessesMentioning(const std::string& needle) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testsupport::ReadText("/proc/" + pid + "/cmdline").find(needle) != std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

v1::StartRequest Request(const testsupport::TempDir& dir, const std::string& id,
                         const std::string& tail = "exit 6") {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime("runsc");
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  // The fake runs the command on the host.
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command("echo from-" + id + "; " + tail);
  req.set_cwd("/");
  (*req.mutable_resources())["CPU"] = 500;
  (*req.mutable_resources())["Memory"] = 64;
  req.set_stdout(dir.Sub(id + ".out"));
  req.set_stderr(dir.Sub(id + ".err"));
  return req;
}

TEST(RunscDaemonE2ETest, StartWaitCheckpointRestoreDelete) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-runsc-e2e-" + std::to_string(rd() % 1000000);
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string why;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &why)) << why;
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        "[plugin.network]\nip_range = \"10.214.0.1/22\"\n"
        "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
        "[plugin.runtime.runtime_binary]\nrunsc = \"" FAKE_RUNSC_PATH "\"\n"
        "[plugin.runtime.runsc]\nstdio_relay_binary = \"" STDIO_RELAY_PATH "\"\n"
        "[plugin.resource]\nmax_instance_num = 4\ncgroup_root_name = \"" + cgroupRoot +
        "\"\ncgroup_cache_size = 2\ninterface_cache_size = 1\n");
    fakes::FakeRunscSandboxGuard sandboxes(dir.Sub("state/root/runsc"));
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed.has_value()) << dialed.error().Message() << daemon.Diagnostics();
    auto& client = **dialed;
    auto start = [&](const v1::StartRequest& req) {
      testsupport::Reply<v1::StartResponse> r;
      for (int i = 0; i < 400; ++i) {
        r = client.Start(req);
        if (r.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
        std::this_thread::sleep_for(50ms);
      }
      return r;
    };
    auto waitExit = [&](const std::string& id) {
      v1::WaitRequest wait;
      wait.set_id(id);
      return client.Wait(wait, {.timeout = 30s});
    };

    auto started = start(Request(dir, "sbox-one"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(started.response.sandbox_ip().rfind("10.214.", 0), 0u);
    auto waited = waitExit("sbox-one");
    ASSERT_TRUE(waited.ok()) << waited.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(waited.response.exit_code(), 6);
    EXPECT_EQ(testsupport::ReadTrimmed(dir.Sub("sbox-one.out")), "from-sbox-one");
    const std::string runscRoot = dir.Sub("state/root/runsc");
    EXPECT_FALSE(testsupport::ReadText(runscRoot + "/sbox-one.tap").empty());

    auto listed = client.List({});
    ASSERT_TRUE(listed.ok()) << listed.status.error_message();
    ASSERT_EQ(listed.response.sandboxes_size(), 1);
    EXPECT_EQ(listed.response.sandboxes(0).runtime(), "runsc");
    EXPECT_EQ(listed.response.sandboxes(0).exit_code(), 6);
    v1::StatsRequest stats;
    stats.set_id("sbox-one");
    auto st = client.Stats(stats);
    EXPECT_TRUE(st.ok()) << st.status.error_message();

    // A checkpoint needs a running sandbox.
    started = start(Request(dir, "sbox-long", "sleep 100"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::CheckpointRequest ck;
    ck.set_id("sbox-long");
    ck.set_checkpoint_dir(dir.Sub("ck"));
    ck.set_timeout_seconds(30);
    auto checkpointed = client.Checkpoint(ck);
    ASSERT_TRUE(checkpointed.ok()) << checkpointed.status.error_message() << daemon.Diagnostics();
    EXPECT_TRUE(fs::exists(dir.Sub("ck/checkpoint.img")));

    auto restoring = Request(dir, "sbox-two");
    restoring.mutable_checkpoint_info()->set_checkpoint_dir(dir.Sub("ck"));
    started = start(restoring);
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    const auto restored = json::parse(testsupport::ReadText(runscRoot + "/sbox-two.restore.json"));
    EXPECT_EQ(restored["fds"], json({dir.Sub("ck/checkpoint.img"), dir.Sub("ck/pages_meta.img"),
                                     dir.Sub("ck/pages.img")}));
    waited = waitExit("sbox-two");
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 6);

    // The output of a sandbox that goes on writing while the daemon is down and restarted still
    // reaches its file: its stdio relay does not live in the daemon.
    started = start(Request(dir, "sbox-kept",
                            "while [ ! -e " + dir.Sub("go") + " ]; do sleep 0.05; done; "
                            "echo after-restart"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    daemon.Kill();
    daemon.Start({"-log-level", "debug"});
    testsupport::WriteText(dir.Sub("go"), "");
    waited = testsupport::RetryWhileUnavailable([&] { return waitExit("sbox-kept"); }, 400);
    ASSERT_TRUE(waited.ok()) << waited.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(waited.response.exit_code(), 0);
    EXPECT_EQ(testsupport::ReadText(dir.Sub("sbox-kept.out")), "from-sbox-kept\nafter-restart\n");

    for (const char* id : {"sbox-one", "sbox-long", "sbox-two", "sbox-kept"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client.Delete(del);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message() << daemon.Diagnostics();
      EXPECT_FALSE(fs::exists(runscRoot + "/" + std::string(id) + "_sandbox:" + id + ".state"));
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_EQ(ProcessesMentioning(runscRoot), std::vector<std::string>{});
    EXPECT_EQ(testsupport::ReadText("/proc/self/mountinfo").find(dir.Sub("state/root/containers")),
              std::string::npos);
  });
}

}  // namespace
}  // namespace corvalod
