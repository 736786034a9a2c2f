// A sandbox whose root filesystem is an image of the loopback registry, through the daemon
// process with real runc, in the isolation helper's namespaces: the image module mounts it along
// the OCI road, records the road, and after a SIGKILL and a restart Delete still unmounts it.
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/util/strings.h"
#include "pkg/imagemanager/daemon_e2e_test_support.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/census.h"
#include "test/support/client/api_client.h"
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
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadText;

std::unique_ptr<testsupport::ApiClient> Dial(const testsupport::DaemonProcess& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 20s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

// The image's mounts under the daemon's image root.
std::string ImageMounts(const testsupport::TempDir& dir) {
  return testsupport::MountsBelow(dir.Sub("state/image/oci/mounts/"));
}

TEST(ImageDaemonE2ETest, StartFromARegistryImageAndDeleteAfterRestart) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-image-e2e-" + std::to_string(rd() % 1000000);
    testsupport::LeftoverGuard leftovers(dir, cgroupRoot);
    std::string rootfsError;
    ASSERT_TRUE(testsupport::MakeBusyboxRootfs(dir.Sub("busybox"), &rootfsError)) << rootfsError;
    testsupport::WriteText(dir.Sub("busybox/hello"), "from the image");
    fs::create_directories(dir.Sub("push"));
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {});
    ASSERT_NE(reg, nullptr);
    ASSERT_NE(rt::PushWithSkopeo(dir.Sub("push"), *reg, "app:1", dir.Sub("busybox"), {"A=1"}), "");
    const std::string url = reg->host() + "/app:1";
    // The registry serves plain HTTP as its own proxy; the credentials file names it.
    testsupport::WriteText(dir.Sub("nydus.json"), R"({"registry":{"proxy":{"url":")" + reg->base() + R"("}}})");
    testsupport::WriteText(dir.Sub("auths.json"), R"({"auths":{")" + reg->host() + R"(":{"auth":"dXNlcjpwYXNz"}}})");
    testsupport::DaemonProcess daemon(
        dir, CORVALOD_BINARY,
        testsupport::RuncDaemonConfig(dir, {.shim = RUNC_SHIM_PATH, .ipRange = "10.214.0.1/22", .cgroupRoot = cgroupRoot}),
        "nydus_template = \"" + dir.Sub("nydus.json") + "\"\nregistry_auths_path = \"" + dir.Sub("auths.json") +
            "\"\n");
    daemon.Start({"-log-level", "debug"});
    auto client = Dial(daemon);
    ASSERT_TRUE(client);

    v1::StartRequest req;
    req.set_sandbox_id("sbox-image");
    req.set_runtime("runc");
    req.mutable_rootfs()->set_type(v1::IMAGE);
    req.mutable_rootfs()->set_image_url(url);
    for (const char* a : {"/data/bin/busybox", "sh", "-c", "/data/bin/busybox cat /data/hello; sleep 600 & wait"}) {
      req.add_command(a);
    }
    req.set_cwd("/");
    (*req.mutable_resources())["CPU"] = 500;
    (*req.mutable_resources())["Memory"] = 64;
    req.set_stdout(dir.Sub("out"));
    req.set_stderr(dir.Sub("err"));
    auto started = testsupport::RetryWhileUnavailable([&] { return client->Start(req); });
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("out")), "from the image") << ReadText(dir.Sub("err"));
    EXPECT_THAT(ImageMounts(dir), HasSubstr("/merged"));

    // Killed: the record names the OCI road; restarted, Delete unmounts along it.
    client.reset();
    daemon.Kill();
    auto rec = imagemanager::testing::StoredMountRecord(dir, url);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->MountType, "oci");
    reg.reset();  // the stored mount needs no registry
    daemon.Start({"-log-level", "debug"});
    client = Dial(daemon);
    ASSERT_TRUE(client);
    v1::DeleteRequest del;
    del.set_id("sbox-image");
    auto deleted = testsupport::RetryWhileUnavailable([&] { return client->Delete(del); });
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    // The root filesystem is released behind the answer.
    for (int i = 0; i < 200 && !ImageMounts(dir).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ImageMounts(dir), "") << daemon.Diagnostics();
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_FALSE(imagemanager::testing::StoredMountRecord(dir, url));
    EXPECT_EQ(ImageMounts(dir), "");
  });
}

}  // namespace
}  // namespace corvalod
