// Sandboxes of the runsc runtime through the daemon process, with the fake runsc of test/fakes
// (this machine's runsc cannot start a sandbox the way the runtime does), the cgroup pool and
// the interface pool with its TAP endpoints. The daemon runs in the isolation helper's network
// and mount namespaces, its cgroups under a root of the test's own that the test removes.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test/support/client/api_client.h"
#include "pkg/errord/grpc.h"
#include "test/fakes/runsc/sandbox_guard.h"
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

// Runs `body` against a daemon with the fake runsc, the cgroup pool and the interface pool, in the
// isolation helper's namespaces; its cgroups go under a root of the test's own that is removed.
void WithRunscDaemon(
    const std::function<void(const testsupport::TempDir&, testsupport::DaemonProcess&,
                             testsupport::ApiClient&)>& body) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([&] {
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
    body(dir, daemon, **dialed);
  });
}

testsupport::Reply<v1::StartResponse> Start(testsupport::ApiClient& client,
                                            const v1::StartRequest& req) {
  return testsupport::RetryWhileUnavailable([&] { return client.Start(req); }, 400);
}

TEST(RunscDaemonE2ETest, StartWaitCheckpointRestoreDelete) {
  WithRunscDaemon([](const testsupport::TempDir& dir, testsupport::DaemonProcess& daemon,
                     testsupport::ApiClient& client) {
    auto start = [&](const v1::StartRequest& req) { return Start(client, req); };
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

// A process that runsc's create left outside the sandbox (the stand-in's stray writer) keeps the
// stdio relay's pipes open for good. The Delete ends the relay all the same, and so does the next
// start for a sandbox whose Delete a kill of the daemon cut short once runsc had deleted it.
TEST(RunscDaemonE2ETest, NoStdioRelayOutlivesItsSandbox) {
  WithRunscDaemon([](const testsupport::TempDir& dir, testsupport::DaemonProcess& daemon,
                     testsupport::ApiClient& client) {
    const std::string runscRoot = dir.Sub("state/root/runsc");
    auto relays = [](const std::string& id) {
      return ProcessesMentioning(std::string(STDIO_RELAY_PATH) + '\0' + "--id" + '\0' + id + '\0');
    };
    auto remove = [&](const std::string& id) {
      v1::DeleteRequest del;
      del.set_id(id);
      return testsupport::RetryWhileUnavailable([&] { return client.Delete(del); }, 400);
    };
    testsupport::WriteText(runscRoot + "/fake-runsc.knobs", R"({"stray_writer": true})");
    for (const std::string id : {"sbox-deleted", "sbox-cut"}) {
      auto started = Start(client, Request(dir, id, "exit 0"));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
      ASSERT_EQ(relays(id).size(), 1u) << id;
    }
    testsupport::WriteText(runscRoot + "/fake-runsc.knobs", "{}");

    auto deleted = remove("sbox-deleted");
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(relays("sbox-deleted"), std::vector<std::string>{});

    daemon.Kill();
    auto cut = testsupport::RunCommand({FAKE_RUNSC_PATH, "--root", runscRoot, "delete", "--force", "sbox-cut"});
    ASSERT_TRUE(cut.ok()) << cut.output;
    ASSERT_EQ(relays("sbox-cut").size(), 1u);
    daemon.Start({"-log-level", "debug"});
    // Gone by the time the restarted daemon answers, before anything is asked of the sandbox.
    auto listed = testsupport::RetryWhileUnavailable([&] { return client.List({}); }, 400);
    ASSERT_TRUE(listed.ok()) << listed.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(relays("sbox-cut"), std::vector<std::string>{});
    deleted = remove("sbox-cut");
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

// How many checkpoint commands the fake runsc has been given so far.
int CheckpointCommands(const std::string& runscRoot) {
  int n = 0;
  std::istringstream in(testsupport::ReadText(runscRoot + "/fake-runsc.argv"));
  for (std::string line; std::getline(in, line);) {
    const json argv = json::parse(line, nullptr, false);
    if (argv.is_array() && std::find(argv.begin(), argv.end(), "checkpoint") != argv.end()) ++n;
  }
  return n;
}

// Two sandboxes checkpointed into one directory at once: both used to find it empty and both
// runsc processes wrote "checkpoint.img", so a restore of the first could bring up the second. The
// second is refused while the first runs, and the first one's files stay as it wrote them.
TEST(RunscDaemonE2ETest, TwoCheckpointsIntoOneDirectory) {
  WithRunscDaemon([](const testsupport::TempDir& dir, testsupport::DaemonProcess& daemon,
                     testsupport::ApiClient& client) {
    for (const std::string id : {"sbox-a", "sbox-b"}) {
      auto started = Start(client, Request(dir, id, "sleep 100"));
      ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    }
    const std::string runscRoot = dir.Sub("state/root/runsc");
    const std::string release = dir.Sub("release");
    // Every checkpoint command waits for the release: the first is under way when the second comes.
    testsupport::WriteText(runscRoot + "/fake-runsc.knobs",
                           json({{"hold", {{"checkpoint", release}}}}).dump());
    const std::string shared = dir.Sub("ck");
    auto checkpoint = [&](const std::string& id) {
      v1::CheckpointRequest ck;
      ck.set_id(id);
      ck.set_checkpoint_dir(shared);
      ck.set_timeout_seconds(60);
      return client.Checkpoint(ck);
    };
    auto eventually = [](const std::function<bool()>& done) {
      for (int i = 0; i < 600 && !done(); ++i) std::this_thread::sleep_for(50ms);
      return done();
    };
    auto first = std::async(std::launch::async, [&] { return checkpoint("sbox-a"); });
    ASSERT_TRUE(eventually([&] { return CheckpointCommands(runscRoot) == 1; }))
        << daemon.Diagnostics();
    auto second = std::async(std::launch::async, [&] { return checkpoint("sbox-b"); });
    // Either the refusal comes back, or (as before) a second runsc writes into the directory too.
    EXPECT_TRUE(eventually([&] {
      return second.wait_for(0s) == std::future_status::ready || CheckpointCommands(runscRoot) > 1;
    }));
    testsupport::WriteText(release, "");
    auto refused = second.get();
    auto taken = first.get();
    ASSERT_TRUE(taken.ok()) << taken.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION)
        << refused.status.error_message();
    EXPECT_EQ(refused.status.error_message(),
              "checkpoint directory " + shared +
                  " is in use by a checkpoint in progress: failed precondition");
    EXPECT_EQ(CheckpointCommands(runscRoot), 1);
    EXPECT_EQ(testsupport::ReadText(shared + "/checkpoint.img"), "fake checkpoint of sbox-a\n");
    for (const char* file : {"pages_meta.img", "pages.img"}) {
      EXPECT_TRUE(fs::exists(shared + "/" + file)) << file;
    }

    for (const char* id : {"sbox-a", "sbox-b"}) {
      v1::DeleteRequest del;
      del.set_id(id);
      auto deleted = client.Delete(del);
      ASSERT_TRUE(deleted.ok()) << id << ": " << deleted.status.error_message() << daemon.Diagnostics();
    }
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
  });
}

}  // namespace
}  // namespace corvalod
