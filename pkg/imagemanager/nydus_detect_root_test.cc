// The image module's road for a Nydus image: with registry credentials configured, MountOCI asks
// the registry (over HTTPS, a test CA trusted inside the test's own mount namespace) whether the
// image's last layer carries the bootstrap annotation, sends a Nydus image to its daemon and never
// to the OCI overlay, and mounts a plain image along the OCI road.
#include <sys/mount.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/image_module.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager {
namespace {

namespace rt = imageregistry::testing;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NydusDetectRootTest, MountOCIRoutesNydusImagesAwayFromTheOverlay) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    const auto ca = rt::MakeCA(dir.Sub("ca"));
    ASSERT_EQ(::mount(ca.caCert.c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);
    auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {.tls = true, .ca = ca});
    ASSERT_NE(reg, nullptr);
    const std::string boot = rt::TarOf({{"bin/hello", "hi\n"}});
    ASSERT_TRUE(rt::PushTarImage(*reg, "app", "nydus", {rt::TarOf({{"image/image.boot", boot}})}, R"({"Env":["N=1"]})",
                                 R"({"containerd.io/snapshot/nydus-bootstrap":""})"));
    ASSERT_TRUE(rt::PushTarImage(*reg, "app", "plain", {rt::TarOf({{"etc/motd", "plain\n"}})}, R"({"Env":["P=1"]})"));
    testsupport::WriteText(dir.Sub("oss.json"), R"({"type":"oss","oss":{"scheme":"https"}})");
    testsupport::WriteText(dir.Sub("nydus.json"), R"({"type":"registry","registry":{"scheme":"https"}})");
    testsupport::WriteText(dir.Sub("oss_auths.json"), "{}");
    testsupport::WriteText(dir.Sub("auths.json"), "{}");

    // No brisvel_fs program: a detected Nydus image fails at its daemon, never on the overlay.
    auto module = NewModule(Config{.Root = dir.Sub("img"),
                                   .BrisvelFsBin = dir.Sub("no-brisvel_fs"),
                                   .OSSTemplate = dir.Sub("oss.json"),
                                   .NydusTemplate = dir.Sub("nydus.json"),
                                   .OSSAuthsPath = dir.Sub("oss_auths.json"),
                                   .RegistryAuthsPath = dir.Sub("auths.json"),
                                   .DisableCgroup = true});
    ASSERT_TRUE(module) << module.error().Message();
    api::HttpWorker& worker = *(*module)->worker;
    const std::string nydusRef = reg->host() + "/app:nydus";
    const std::string plainRef = reg->host() + "/app:plain";

    logging::Capture logs;
    for (int i = 0; i < 2; ++i) {
      auto r = worker.MountOCI(api::OCIMountRequest{nydusRef});
      ASSERT_FALSE(r) << "mounted at " << r->MountPath;
      EXPECT_THAT(r.error().Message(), StartsWith("failed to mount Nydus image: "));
      auto rec = worker.mountStore()->Get(nydusRef);
      ASSERT_TRUE(rec);
      EXPECT_FALSE(*rec);
    }
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("detected Nydus image at " + nydusRef + ", routing to Nydus mount")));
    EXPECT_THAT(logs.Lines(), Contains(HasSubstr("cache hit: " + nydusRef + " is a Nydus image, routing to Nydus mount")));
    EXPECT_THAT(logs.Lines(), ::testing::Not(Contains(HasSubstr("using OCI overlay mount for " + nydusRef))));

    auto plain = worker.MountOCI(api::OCIMountRequest{plainRef});
    ASSERT_TRUE(plain) << plain.error().Message();
    EXPECT_EQ(testsupport::ReadText(plain->MountPath + "/etc/motd"), "plain\n");
    EXPECT_EQ(plain->Env, std::vector<std::string>{"P=1"});
    auto rec = worker.mountStore()->Get(plainRef);
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->MountType, "oci");
    EXPECT_FALSE(worker.UmountOCI(api::OCIUmountRequest{plainRef}));
    (*module)->Stop();
  });
}

}  // namespace
}  // namespace corvalod::imagemanager
