// A sandbox whose root filesystem is a Nydus image of a loopback TLS registry, through the daemon
// process with real runc and the brisvel_fs stand-in, in the isolation helper's namespaces: the
// image's last layer carries the bootstrap annotation and an "image/image.boot" that is a busybox
// tar, which the stand-in unpacks on its mount. The sandbox runs busybox from that mount, the
// mount record names the Nydus road, and after a SIGKILL and a restart Delete unmounts through
// the lazy-image daemon, which ends.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/path.h"
#include "internal/util/process.h"
#include "internal/util/strings.h"
#include "pkg/imagemanager/api/worker.h"
#include "pkg/imagemanager/daemon_e2e_test_support.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/census.h"
#include "test/support/client/api_client.h"
#include "test/support/client/requests.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/runc_daemon.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using namespace std::chrono_literals;
using testsupport::ReadText;
using testsupport::ReadTrimmed;

TEST(NydusDaemonE2ETest, StartFromANydusImageRunsFromTheDaemonsMountAndDeleteUnmountsIt) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-nydus-e2e-" + std::to_string(rd() % 1000000);
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);

    // The registry speaks TLS from a test CA that only this mount namespace trusts.
    const auto ca = rt::MakeCA(dir.Sub("ca"));
    ASSERT_EQ(::mount(ca.caCert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {.tls = true, .ca = ca});
    ASSERT_NE(reg, nullptr);

    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    testsupport::WriteText(dir.Sub("busybox/hello"), "from the bootstrap");
    auto tar = util::Run(util::Background(),
                         util::Command{.args = {"tar", "-C", dir.Sub("busybox"), "-cf", dir.Sub("boot.tar"), "."}});
    ASSERT_FALSE(tar.err) << tar.err.Message() << tar.stderr_data;
    ASSERT_TRUE(rt::PushTarImage(*reg, "app", "nydus", {rt::TarOf({{"image/image.boot", ReadText(dir.Sub("boot.tar"))}})},
                                 R"({"Env":["N=1"]})", R"({"containerd.io/snapshot/nydus-bootstrap":"true"})"));
    const std::string url = reg->host() + "/app:nydus";
    const std::string daemonDir = util::Join(dir.Sub("state/image/daemons"), imagemanager::api::NydusDaemonID(url));
    ::setenv("BRISVEL_STANDIN_CTL", dir.Sub("ctl").c_str(), 1);

    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH, .ipRange = "10.216.0.1/22", .cgroupRoot = cgroupRoot}),
        "brisvel_fs_bin = \"" BRISVEL_FS_STANDIN "\"\n");
    daemon.Start({"-log-level", "debug"});
    auto client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();

    v1::StartRequest req = testsupport::MakeStartRequest(
        {.id = "sbox-nydus",
         .command = {"/bin/busybox", "sh", "-c", "/bin/busybox cat /hello; sleep 600 & wait"},
         .cwd = "/",
         .cpu = 500,
         .memory = 64,
         .stdoutPath = dir.Sub("out"),
         .stderrPath = dir.Sub("err")});
    req.mutable_rootfs()->set_type(v1::IMAGE);
    req.mutable_rootfs()->set_image_url(url);
    auto started = testsupport::RetryWhileUnavailable([&] { return (*client)->Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("out")), "from the bootstrap") << ReadText(dir.Sub("err")) << daemon.Diagnostics();
    const std::string pid = ReadTrimmed(util::Join(daemonDir, "pid"));
    ASSERT_TRUE(testsupport::ProcessAlive(pid)) << daemon.Diagnostics();
    EXPECT_THAT(testsupport::MountsBelow(dir.Sub("state/image/mnt/")), ::testing::HasSubstr(imagemanager::api::NydusDaemonID(url)));
    EXPECT_TRUE(fs::exists(util::Join(daemonDir, "bootstrap")));

    // Killed: the record names the Nydus road and the lazy-image daemon keeps serving; restarted
    // without the registry, Delete unmounts through that daemon.
    client->reset();
    daemon.Kill();
    auto rec = imagemanager::testing::StoredMountRecord(dir, url);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->MountType, "nydus");
    EXPECT_EQ(rec->NydusImageURL, url);
    EXPECT_TRUE(testsupport::ProcessAlive(pid));
    reg.reset();
    daemon.Start({"-log-level", "debug"});
    client = testsupport::ApiClient::Dial(daemon.Socket(), 20s);
    ASSERT_TRUE(client) << daemon.Diagnostics();
    v1::DeleteRequest del;
    del.set_id("sbox-nydus");
    auto deleted = testsupport::RetryWhileUnavailable([&] { return (*client)->Delete(del); });
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 200 && testsupport::ProcessAlive(pid); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(testsupport::ProcessAlive(pid)) << daemon.Diagnostics();
    // The root filesystem is released behind the answer.
    for (int i = 0; i < 200 && !testsupport::MountsBelow(dir.Sub("state/image/mnt/")).empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(testsupport::MountsBelow(dir.Sub("state/image/mnt/")), "") << daemon.Diagnostics();
    client->reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_FALSE(imagemanager::testing::StoredMountRecord(dir, url));
  });
}

}  // namespace
}  // namespace corvalod
