// The image module: the memory-limit parser, construction in its order with its texts, and stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/logging/logging.h"
#include "pkg/imagemanager/image_module.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::imagemanager {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(ParseMemorySizeTest, Table) {
  struct Case {
    std::string in;
    int64_t want;
  } ok[] = {
      {"512MiB", 536870912}, {"512mib", 536870912}, {"2 GB", 2000000000}, {"1.5GiB", 1610612736},
      {"0.5 kb", 500},       {"  100  ", 100},      {"-1", -1},           {"", 0},
      {"0", 0},              {"+7", 7},             {"1TiB", 1099511627776},
  };
  for (const auto& c : ok) {
    auto r = parseMemorySize(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (const char* bad : {"1e3", ".5GiB", "512 MiBs", "ten", "-5MiB", "++1"}) {
    auto r = parseMemorySize(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "unsupported format, use e.g. 512MiB, 2GiB, or plain bytes") << bad;
  }
  // A product past the 64-bit range is refused, not wrapped.
  for (const char* huge : {"8388608TiB", "99999999999999999999B"}) {
    auto r = parseMemorySize(huge);
    ASSERT_FALSE(r) << huge;
    EXPECT_THAT(r.error().Message(), HasSubstr("exceeds the 64-bit range")) << huge;
  }
  EXPECT_EQ(*parseMemorySize("8388607TiB"), int64_t{8388607} * 1099511627776);
}

// The daemon manager's four files, as the default configuration ships them.
Config withFiles(const testsupport::TempDir& dir, const std::string& root) {
  testsupport::WriteText(dir.Sub("oss.json"), R"({"type":"oss","oss":{"scheme":"https"}})");
  testsupport::WriteText(dir.Sub("nydus.json"), R"({"type":"registry","registry":{"scheme":"https"}})");
  testsupport::WriteText(dir.Sub("oss_auths.json"), "{}");
  testsupport::WriteText(dir.Sub("registry_auths.json"), "{}");
  return Config{.Root = root,
                .OSSTemplate = dir.Sub("oss.json"),
                .NydusTemplate = dir.Sub("nydus.json"),
                .OSSAuthsPath = dir.Sub("oss_auths.json"),
                .RegistryAuthsPath = dir.Sub("registry_auths.json"),
                .DisableCgroup = true};
}

TEST(NewModuleTest, OrderTextsAndStop) {
  testsupport::TempDir dir;
  // An empty root fails before anything is touched.
  auto none = NewModule(Config{.CgroupMemoryLimit = "ten"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "imagemanager: Root is required");

  Config cfg = withFiles(dir, dir.Sub("img"));
  cfg.CgroupMemoryLimit = "512 MiBs";
  auto bad = NewModule(cfg);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "imagemanager: parse cgroup_memory_limit \"512 MiBs\": unsupported format, use e.g. 512MiB, 2GiB, or plain bytes");
  EXPECT_FALSE(fs::exists(dir.Sub("img")));

  // The daemon manager comes before the OCI manager and needs all four files.
  cfg = withFiles(dir, dir.Sub("img"));
  cfg.NydusTemplate = dir.Sub("absent.json");
  auto noTemplate = NewModule(cfg);
  ASSERT_FALSE(noTemplate);
  EXPECT_THAT(noTemplate.error().Message(),
              testing::StartsWith("imagemanager: brisvelfs manager: failed to prepare brisvelfs manager: "
                                  "failed to open nydus config template file: "));
  cfg = withFiles(dir, dir.Sub("img"));
  cfg.OSSTemplate.clear();
  auto noOSS = NewModule(cfg);
  ASSERT_FALSE(noOSS);
  EXPECT_THAT(noOSS.error().Message(), HasSubstr("oss config template path is required"));

  // An unreadable registry credentials file is only a warning for the registry client; the
  // daemon manager then refuses it.
  logging::Capture logs;
  cfg = withFiles(dir, dir.Sub("img"));
  cfg.RegistryAuthsPath = dir.Sub("absent-auths.json");
  auto noAuths = NewModule(cfg);
  ASSERT_FALSE(noAuths);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("imagemanager: registry client init failed (")));
  EXPECT_THAT(noAuths.error().Message(), HasSubstr("failed to load registry auths file: "));

  cfg = withFiles(dir, dir.Sub("img"));
  cfg.CgroupMemoryLimit = "2GiB";
  auto m = NewModule(cfg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_NE((*m)->nydusClient, nullptr);  // over the shared registry client
  EXPECT_EQ((*m)->cfg.BrisvelFsBin, "/usr/local/bin/brisvel_fs");
  EXPECT_EQ((*m)->cgroupMemoryLimit, int64_t{2} << 30);
  EXPECT_TRUE((*m)->Healthy());
  EXPECT_FALSE((*m)->Start());
  EXPECT_FALSE((*m)->ReconcileRecoveredDaemons());
  EXPECT_TRUE(fs::exists(dir.Sub("img/mount_records.db")));
  EXPECT_TRUE(fs::exists(dir.Sub("img/oci/metadata.db")));
  EXPECT_TRUE(fs::is_directory(dir.Sub("img/daemon_configs")));
  // The object-store mounts reach the daemon manager: a bad key is refused there.
  auto oss = (*m)->Service()->MountOSS({.Endpoint = "e", .Bucket = "b", .Object = "dir/"});
  ASSERT_FALSE(oss);
  EXPECT_EQ(oss.error().Message(), "invalid object: object should not end with '/'");
  auto cleanup = (*m)->Service()->CleanupDaemon({.DaemonID = "abc"});
  EXPECT_EQ(cleanup.Message(), "daemon not found: abc");

  // The record store is held while the module lives.
  auto second = NewModule(withFiles(dir, dir.Sub("img2")));
  ASSERT_TRUE(second) << second.error().Message();
  (*second)->Stop();

  (*m)->Stop();
  EXPECT_FALSE((*m)->Healthy());
  (*m)->Stop();  // a second Stop does nothing
  EXPECT_THAT((*m)->worker->mountStore()->Get("x").error().Message(), HasSubstr("is closed"));
  // Stopped, the files are free for the next start.
  auto again = NewModule(withFiles(dir, dir.Sub("img")));
  ASSERT_TRUE(again) << again.error().Message();
  (*again)->Stop();
}

}  // namespace
}  // namespace corvalod::imagemanager
