// Removal of bundle and recycle directories. The mount cases run as root in a private mount
// namespace, with real bind and tmpfs mounts inside a temporary directory.
#include "internal/util/fsutil.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::util {
namespace {

using ::testing::HasSubstr;

using testsupport::WriteText;

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(RemoveAllTest, RemovesATreeWithoutFollowingLinks) {
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  WriteText(outside.Sub("precious"), "x");
  const std::string tree = dir.Sub("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0700), 0);
  WriteText(tree + "/a/b/file", "x");
  ASSERT_EQ(symlink(outside.path().c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(chmod((tree + "/a/b/file").c_str(), 0), 0);

  EXPECT_FALSE(RemoveAllOneFilesystem(tree));
  EXPECT_FALSE(Exists(tree));
  EXPECT_TRUE(Exists(outside.Sub("precious")));

  EXPECT_FALSE(RemoveAllOneFilesystem(dir.Sub("missing")));
  EXPECT_FALSE(RemoveAllOneFilesystem(dir.Sub("missing/below")));
  WriteText(dir.Sub("plain"), "x");
  EXPECT_FALSE(RemoveAllOneFilesystem(dir.Sub("plain")));
  EXPECT_FALSE(Exists(dir.Sub("plain")));
}

// Bind mounts of the same file system and mounts of another one are both left alone.
TEST(RemoveAllTest, NeverEmptiesAMount) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string source = dir.Sub("volume");
    ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
    WriteText(source + "/data", "keep me");

    const std::string bundle = dir.Sub("bundle");
    ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundle + "/rootfs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundle + "/rootfs/mnt").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((bundle + "/tmpfs").c_str(), 0755), 0);
    WriteText(bundle + "/config.json", "{}");
    ASSERT_EQ(mount(source.c_str(), (bundle + "/rootfs/mnt").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", (bundle + "/tmpfs").c_str(), "tmpfs", 0, "size=1m"), 0);
    WriteText(bundle + "/tmpfs/scratch", "keep me too");

    auto err = RemoveAllOneFilesystem(bundle);
    ASSERT_TRUE(err);
    EXPECT_TRUE(errord::Is(err, ErrStillMounted));
    EXPECT_THAT(err.Message(), HasSubstr("remove " + bundle + "/rootfs/mnt: still mounted"));
    EXPECT_THAT(err.Message(), HasSubstr("remove " + bundle + "/tmpfs: still mounted"));
    EXPECT_THAT(err.Message(), ::testing::Not(HasSubstr("directory not empty")));
    EXPECT_TRUE(Exists(source + "/data"));
    EXPECT_TRUE(Exists(bundle + "/rootfs/mnt/data"));
    EXPECT_TRUE(Exists(bundle + "/tmpfs/scratch"));
    EXPECT_FALSE(Exists(bundle + "/config.json"));  // everything else went

    // The bundle directory itself a mount point: nothing at all is removed.
    const std::string self = dir.Sub("self");
    ASSERT_EQ(mkdir(self.c_str(), 0755), 0);
    ASSERT_EQ(mount(source.c_str(), self.c_str(), nullptr, MS_BIND, nullptr), 0);
    err = RemoveAllOneFilesystem(self);
    EXPECT_TRUE(errord::Is(err, ErrStillMounted));
    EXPECT_TRUE(Exists(source + "/data"));

    ASSERT_EQ(umount2((bundle + "/rootfs/mnt").c_str(), MNT_DETACH), 0);
    ASSERT_EQ(umount2((bundle + "/tmpfs").c_str(), MNT_DETACH), 0);
    ASSERT_EQ(umount2(self.c_str(), MNT_DETACH), 0);
    EXPECT_FALSE(RemoveAllOneFilesystem(bundle));
    EXPECT_FALSE(Exists(bundle));
  });
}

}  // namespace
}  // namespace corvalod::util
