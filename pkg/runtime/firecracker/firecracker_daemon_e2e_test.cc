// Sandboxes through the daemon process with the fake VMM, its guest agent and the fake virtiofsd
// as "firecracker" (virtio-fs on): both pools, a filestore, a LOCAL busybox root. The daemon runs
// in the isolation helper's namespaces, with a private /dev whose "kvm" binds /dev/null and its
// cgroups under a root of the test's own.
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "test/support/client/api_client.h"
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
using testsupport::ReadText;

// The cgroup root is a parameter because the caller hands the same name to the guard that removes
// the tree, so both must agree.
std::string Config(const testsupport::TempDir& dir, const std::string& cgroupRoot) {
  return testsupport::FirecrackerDaemonConfig(
      dir, {.firecracker = FAKE_FIRECRACKER_PATH, .virtiofsd = FAKE_VIRTIOFSD_PATH,
            .cgroupRoot = cgroupRoot});
}

// The script runs as the argument of /bin/sh -c, so its exit code becomes that of the sandbox.
// Output goes to files named after the id in the host's temporary directory, where the test reads
// it without another API call.
v1::StartRequest Request(const testsupport::TempDir& dir, const std::string& id,
                         const std::string& script) {
  v1::StartRequest req;
  req.set_sandbox_id(id);
  req.set_runtime("firecracker");
  req.mutable_rootfs()->set_type(v1::LOCAL);
  req.mutable_rootfs()->set_path(dir.Sub("busybox"));
  req.add_command("/bin/sh");
  req.add_command("-c");
  req.add_command(script);
  req.set_cwd("/");
  (*req.mutable_resources())["CPU"] = 1000;
  (*req.mutable_resources())["Memory"] = 256;
  req.set_stdout(dir.Sub(id + ".out"));
  req.set_stderr(dir.Sub(id + ".err"));
  return req;
}

TEST(FirecrackerDaemonE2ETest, SandboxLifeAndReadoptionAfterSIGKILL) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    testsupport::PrivateDevWithKvm(dir);
    // A fatal assertion inside the helper returns from the helper alone, so the body has to look
    // for it and stop by itself.
    if (testing::Test::HasFatalFailure()) return;
    std::random_device rd;
    // The suffix, 0 to 999999, keeps this run's cgroups apart from those of other runs on the same
    // host.
    const std::string cgroupRoot = "/corvalod-fc-e2e-" + std::to_string(rd() % 1000000);
    // Declared after the directory and before the daemon: destruction runs backwards, so the
    // daemon goes first, then the cgroup tree, then the files.
    const testsupport::CgroupTreeGuard guard{cgroupRoot};
    std::string rootfs_error;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfs_error)) << rootfs_error;
    testsupport::DaemonProcess daemon(dir, CORVALOD_BINARY, Config(dir, cgroupRoot));
    daemon.Start({"-log-level", "debug"});
    auto dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed) << dialed.error().Message() << daemon.Diagnostics();
    auto client = std::move(*dialed);
    // Repeats the call on UNAVAILABLE alone, up to 200 times with 50 ms between, about 10 seconds
    // of sleep. Another error is returned at once, so a real failure is not hidden by the retries.
    auto start = [&](const v1::StartRequest& req) {
      testsupport::Reply<v1::StartResponse> r;
      for (int i = 0; i < 200; ++i) {
        r = client->Start(req);
        if (r.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
        std::this_thread::sleep_for(50ms);
      }
      return r;
    };

    // A nonzero code and a line of output tell a real run from one whose result is merely zero or
    // empty.
    auto started = start(Request(dir, "sbox-fc", "echo hi; exit 3"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    v1::WaitRequest wait;
    wait.set_id("sbox-fc");
    auto waited = client->Wait(wait, {.timeout = 30s});
    ASSERT_TRUE(waited.ok()) << waited.status.error_message();
    EXPECT_EQ(waited.response.exit_code(), 3);
    EXPECT_EQ(ReadText(dir.Sub("sbox-fc.out")), "hi\n");
    auto listed = client->List({});
    ASSERT_TRUE(listed.ok()) << listed.status.error_message();
    ASSERT_EQ(listed.response.sandboxes_size(), 1);
    EXPECT_EQ(listed.response.sandboxes(0).runtime(), "firecracker");
    v1::DeleteRequest del;
    del.set_id("sbox-fc");
    auto deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    // Delete has to clear both places a sandbox occupies, the storage under the filestore and the
    // bundle under the daemon's root.
    EXPECT_FALSE(fs::exists(dir.Sub("state/filestore/.firecracker/sbox-fc")));
    EXPECT_FALSE(fs::exists(dir.Sub("state/root/containers/sbox-fc")));

    // A running sandbox outlives a daemon killed with SIGKILL and is adopted again.
    started = start(Request(dir, "sbox-long", "exec /bin/busybox sleep 120"));
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    // The client is connected to the process about to be killed; a new one is dialed after the
    // restart.
    client.reset();
    daemon.Kill();
    daemon.Start({"-log-level", "debug"});
    dialed = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(dialed) << dialed.error().Message() << daemon.Diagnostics();
    client = std::move(*dialed);
    testsupport::Reply<v1::ListSandboxesResponse> relisted;
    // An OK answer with an empty list counts as not yet adopted, so polling goes on for about 10
    // seconds. The assertion after the loop catches the case where the sandbox never appears.
    for (int i = 0; i < 200; ++i) {
      relisted = client->List({});
      if (relisted.ok() && relisted.response.sandboxes_size() == 1) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(relisted.response.sandboxes_size(), 1) << daemon.Diagnostics();
    del.set_id("sbox-long");
    deleted = client->Delete(del);
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    wait.set_id("sbox-long");
    EXPECT_FALSE(fs::exists(dir.Sub("state/filestore/.firecracker/sbox-long")));
    // The virtio-fs share lies below this directory, so a mount left behind would show up here
    // even if the sandbox's own directory were gone.
    EXPECT_EQ(ReadText("/proc/self/mountinfo").find(dir.Sub("state/filestore/.firecracker")),
              std::string::npos);
    client.reset();
    daemon.Stop();
  });
}

}  // namespace
}  // namespace corvalod
