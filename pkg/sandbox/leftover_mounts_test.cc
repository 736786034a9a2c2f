// Removal of registry directories that still hold a mount a crash left behind. Runs as root in a
// private mount namespace, with real bind mounts inside a temporary directory.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "internal/logging/logging.h"
#include "internal/util/garbage.h"
#include "pkg/sandbox/manager.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::sandbox {
namespace {

using testsupport::WriteText;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool Logged(const logging::Capture& cap, const std::string& part) {
  const auto lines = cap.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// What a crash leaves behind: a bundle and a recycled bundle that still hold a mount. With a
// garbage bin as without one, neither moves (nobody would unmount it in the bin), what is not
// mounted is removed, and the mount is reported.
TEST(RemoveAllTest, RegistryRemovalLeavesLeftoverMountsAlone) {
  CORVALOD_REQUIRE_ROOT();
  for (const bool withBin : {false, true}) {
    SCOPED_TRACE(withBin ? "with a garbage bin" : "without a garbage bin");
    testsupport::RunIsolated([withBin] {
      testsupport::TempDir dir;
      const std::string source = dir.Sub("volume");
      ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
      WriteText(source + "/data", "keep me");
      const std::string containers = dir.Sub("containers");
      ASSERT_EQ(mkdir(containers.c_str(), 0755), 0);
      // Without meta.pb: recycled at load, with its mount inside.
      const std::string stale = containers + "/sbox-stale";
      ASSERT_EQ(mkdir(stale.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((stale + "/mnt").c_str(), 0755), 0);
      WriteText(stale + "/file", "x");
      ASSERT_EQ(mount(source.c_str(), (stale + "/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);

      ManagerOptions options;
      const std::string garbage = dir.Sub("_garbage");
      if (withBin) {
        auto bin = util::GarbageBin::Open({.dirs = {garbage}});
        ASSERT_TRUE(bin.has_value()) << bin.error().Message();
        options.Garbage = *bin;
      }
      logging::Capture cap;
      auto made = NewManager(dir.path(), nullptr, nullptr, nullptr, 0, options);
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      auto& m = *made;
      ASSERT_TRUE(Exists(dir.Sub("_recycle/sbox-stale/mnt/data")));
      m->housekeeping();
      EXPECT_TRUE(Exists(source + "/data"));
      EXPECT_TRUE(Exists(dir.Sub("_recycle/sbox-stale/mnt/data")));
      EXPECT_FALSE(Exists(dir.Sub("_recycle/sbox-stale/file")));
      EXPECT_TRUE(Logged(cap, "empty recycle bin " + dir.Sub("_recycle")));

      ASSERT_TRUE(m->ReserveID("sbox-live").has_value());
      v1::SandboxMetadata md;
      md.set_id("sbox-live");
      md.set_runtime_handler("runc");
      ASSERT_FALSE(m->StoreMetadata("sbox-live", &md));
      const std::string live = containers + "/sbox-live";
      ASSERT_EQ(mkdir((live + "/rootfs").c_str(), 0755), 0);
      ASSERT_EQ(mount(source.c_str(), (live + "/rootfs").c_str(), nullptr, MS_BIND, nullptr), 0);
      m->Delete("sbox-live");
      EXPECT_TRUE(Exists(source + "/data"));
      EXPECT_TRUE(Exists(live + "/rootfs/data"));
      EXPECT_FALSE(Exists(live + "/meta.pb"));
      EXPECT_TRUE(Logged(cap, "remove sandbox " + live + " root failed"));
      if (withBin) {
        EXPECT_TRUE(options.Garbage->WaitEmpty(std::chrono::seconds(0)));
      }
      m->Stop();

      testsupport::UnmountBelow(dir.path());
    });
  }
}

}  // namespace
}  // namespace corvalod::sandbox
