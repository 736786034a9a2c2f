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
#include "pkg/imagemanager/api/mount_store.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/client/api_client.h"
#include "test/support/daemon.h"
#include "test/support/files.h"
#include "test/support/fixtures.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod {
namespace {

namespace fs = std::filesystem;
namespace rt = imageregistry::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ReadText;

class ImageDaemon : public testsupport::DaemonProcess {
 public:
  ImageDaemon(const testsupport::TempDir& dir, const std::string& cgroupRoot, const std::string& imageConfig)
      : DaemonProcess(
            dir, CORVALOD_BINARY,
            "[plugin.network]\nip_range = \"10.214.0.1/22\"\n"
            "[plugin.runtime]\nfilestore_dir = \"" + dir.Sub("state/filestore") + "\"\n"
            "[plugin.runtime.runtime_binary]\nrunc = \"/usr/sbin/runc\"\n"
            "[plugin.runtime.runc]\nshim_binary = \"" RUNC_SHIM_PATH "\"\n"
            "state_root = \"" + dir.Sub("state/runc") + "\"\n"
            "[plugin.resource]\nmax_instance_num = 2\ncgroup_root_name = \"" + cgroupRoot +
            "\"\ncgroup_cache_size = 1\ninterface_cache_size = 1\n",
            imageConfig) {}
  void Start() { DaemonProcess::Start({"-log-level", "debug"}); }
};

std::unique_ptr<testsupport::ApiClient> Dial(const ImageDaemon& d) {
  auto dialed = testsupport::ApiClient::Dial(d.Socket(), 20s);
  EXPECT_TRUE(dialed.has_value()) << dialed.error().Message() << d.Diagnostics();
  return dialed ? std::move(*dialed) : nullptr;
}

// The image's mounts under the daemon's image root.
std::string ImageMounts(const testsupport::TempDir& dir) {
  std::string out;
  for (const auto& line : util::Split(ReadText("/proc/self/mountinfo"), '\n')) {
    if (line.find(dir.Sub("state/image/oci/mounts/")) != std::string_view::npos) out += std::string(line) + "\n";
  }
  return out;
}

std::optional<imagemanager::api::MountRecord> Record(const testsupport::TempDir& dir, const std::string& url) {
  auto store = imagemanager::api::OpenMountStore(dir.Sub("state/image/mount_records.db"));
  EXPECT_TRUE(store) << store.error().Message();
  if (!store) return std::nullopt;
  auto rec = (*store)->Get(url);
  EXPECT_TRUE(rec) << rec.error().Message();
  return rec ? *rec : std::nullopt;
}

TEST(ImageDaemonE2ETest, StartFromARegistryImageAndDeleteAfterRestart) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    std::random_device rd;
    const std::string cgroupRoot = "/corvalod-image-e2e-" + std::to_string(rd() % 1000000);
    struct CgroupGuard {
      std::string root;
      ~CgroupGuard() { testsupport::RemoveCgroupTree(root); }
    } guard{cgroupRoot};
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
    ImageDaemon daemon(dir, cgroupRoot,
                       "nydus_template = \"" + dir.Sub("nydus.json") + "\"\nregistry_auths_path = \"" +
                           dir.Sub("auths.json") + "\"\n");
    daemon.Start();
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
    testsupport::Reply<v1::StartResponse> started;
    for (int i = 0; i < 200; ++i) {
      started = client->Start(req);
      if (started.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(started.ok()) << started.status.error_message() << daemon.Diagnostics();
    for (int i = 0; i < 400 && ReadText(dir.Sub("out")).empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ReadText(dir.Sub("out")), "from the image") << ReadText(dir.Sub("err"));
    EXPECT_THAT(ImageMounts(dir), HasSubstr("/merged"));

    // Killed: the record names the OCI road; restarted, Delete unmounts along it.
    client.reset();
    daemon.Kill();
    auto rec = Record(dir, url);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->MountType, "oci");
    reg.reset();  // the stored mount needs no registry
    daemon.Start();
    client = Dial(daemon);
    ASSERT_TRUE(client);
    v1::DeleteRequest del;
    del.set_id("sbox-image");
    testsupport::Reply<v1::DeleteResponse> deleted;
    for (int i = 0; i < 200; ++i) {
      deleted = client->Delete(del);
      if (deleted.status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(deleted.ok()) << deleted.status.error_message() << daemon.Diagnostics();
    EXPECT_EQ(ImageMounts(dir), "") << daemon.Diagnostics();
    client.reset();
    EXPECT_EQ(daemon.Stop(), 0) << daemon.Diagnostics();
    EXPECT_FALSE(Record(dir, url));
    EXPECT_EQ(ImageMounts(dir), "");
  });
}

}  // namespace
}  // namespace corvalod
