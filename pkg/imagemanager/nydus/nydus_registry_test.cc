// The bootstrap fetch against a real docker-registry on loopback, with a Nydus image pushed by
// hand: the registry serves plain HTTP, so it stands in as the daemons' registry proxy too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/util/fileutil.h"
#include "internal/util/process.h"
#include "pkg/imagemanager/imageregistry/registry_test_harness.h"
#include "pkg/imagemanager/nydus/client.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager::nydus {
namespace {

namespace rt = imageregistry::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string StatInode(const std::string& path) {
  auto r = util::Run(util::Background(), util::Command{.args = {"stat", "-c", "%i", path}});
  EXPECT_FALSE(r.err) << r.stderr_data;
  return r.stdout_data;
}

TEST(NydusRegistryTest, FetchDetectAndReuseWithTheRegistryStopped) {
  testsupport::TempDir dir;
  auto reg = rt::TestRegistry::Start(dir.Sub("reg"), {});
  ASSERT_NE(reg, nullptr);
  const std::string bootstrap = rt::TarOf({{"bin/hello", "hi\n"}});
  ASSERT_TRUE(rt::PushTarImage(*reg, "app", "nydus", {rt::TarOf({{"blob", "x"}}), rt::TarOf({{"image/image.boot", bootstrap}})},
                               R"({"Env":["PATH=/bin"],"Entrypoint":["/bin/sh"],"Cmd":["-c","echo hi"]})",
                               R"({"containerd.io/snapshot/nydus-bootstrap":"true"})"));
  // The annotation on an earlier layer only does not make a Nydus image.
  ASSERT_TRUE(rt::PushTarImage(*reg, "app", "plain", {rt::TarOf({{"image/image.boot", bootstrap}}), rt::TarOf({{"a", "1"}})},
                               R"({"Env":["PATH=/bin"]})"));
  auto shared = imageregistry::NewClient("");
  ASSERT_TRUE(shared);
  auto client = NewRegistryClientFromShared(*shared);
  const std::string proxy = reg->base();
  const std::string nydusRef = reg->host() + "/app:nydus";
  const std::string plainRef = reg->host() + "/app:plain";

  for (const auto& [ref, want] : {std::pair{nydusRef, true}, std::pair{plainRef, false}}) {
    auto img = client->FetchImageWithFallback(util::Background(), ref, proxy);
    ASSERT_TRUE(img) << img.error().Message();
    auto nydus = IsNydusImage(**img);
    ASSERT_TRUE(nydus) << nydus.error().Message();
    EXPECT_EQ(*nydus, want) << ref;
  }

  auto first = client->FetchAndExtractBootstrapWithImageConfig(util::Background(), nydusRef, dir.Sub("daemons/a"), proxy);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Path, dir.Sub("daemons/a/bootstrap"));
  EXPECT_EQ(*util::ReadFile(first->Path), bootstrap);
  EXPECT_EQ(first->Env, std::vector<std::string>{"PATH=/bin"});
  EXPECT_EQ(*first->ImageProcess, (imageconfig::Process{{"/bin/sh"}, {"-c", "echo hi"}, "", ""}));

  auto plain = client->FetchAndExtractBootstrapWithImageConfig(util::Background(), plainRef, dir.Sub("daemons/p"), proxy);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "All attempts fail:\n#1: image " + plainRef + " is not a Nydus image");

  // A missing tag: the proxy's 404 is followed by the direct fetch over HTTPS, which this plain
  // registry refuses; neither is retried.
  auto missing = client->FetchAndExtractBootstrapWithImageConfig(util::Background(), reg->host() + "/app:none",
                                                                 dir.Sub("daemons/m"), proxy);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("All attempts fail:\n#1: failed to fetch image "));
  EXPECT_THAT(missing.error().Message(), ::testing::Not(HasSubstr("#2:")));

  reg.reset();  // the registry is gone; the second daemon's bootstrap comes from the cache
  auto second = client->FetchAndExtractBootstrapWithImageConfig(util::Background(), nydusRef, dir.Sub("daemons/b"), proxy);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*util::ReadFile(second->Path), bootstrap);
  EXPECT_EQ(second->Env, first->Env);
  EXPECT_EQ(second->ImageProcess, first->ImageProcess);
  const std::string cached = dir.Sub("daemons/.bootstrap_cache/" + bootstrapCacheKey(nydusRef) + ".bootstrap");
  EXPECT_EQ(StatInode(second->Path), StatInode(cached));
  EXPECT_EQ(StatInode(first->Path), StatInode(cached));
}

}  // namespace
}  // namespace corvalod::imagemanager::nydus
