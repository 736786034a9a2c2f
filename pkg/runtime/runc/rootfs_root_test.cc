// The unmount helper and the mount-safe removal on real mounts, in an isolated mount namespace.
#include "pkg/runtime/runc/rootfs.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/runtime/internal/common/mount_tree.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::runc {
namespace {

namespace fs = std::filesystem;

// ASSERT_EQ returns from this helper only, so after a failed mount the calling test still runs on.
void MountTmpfs(const std::string& target, int times) {
  for (int i = 0; i < times; ++i) {
    ASSERT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m"), 0) << target;
  }
}

TEST(RuncUnmountRootTest, PeelsStackedMounts) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string t = fs::canonical(dir.path()).string() + "/t";
    fs::create_directories(t);
    EXPECT_FALSE(systemUnmountRuncPath(t));  // not mounted
    EXPECT_FALSE(systemUnmountRuncPath(t + "/missing"));
    // Two attempts remove the two mounts and the third gets EINVAL, which ends the loop early with
    // success.
    MountTmpfs(t, 2);
    EXPECT_FALSE(systemUnmountRuncPath(t));
    EXPECT_FALSE(testsupport::IsMountPoint(t));
    // Four mounts are all gone after the fourth attempt: that is success.
    MountTmpfs(t, 4);
    EXPECT_FALSE(systemUnmountRuncPath(t));
    EXPECT_FALSE(testsupport::IsMountPoint(t));
    // One more than the four attempts can remove: the first call leaves one mount and reports the
    // limit, and the second call takes that one away.
    MountTmpfs(t, 5);
    EXPECT_EQ(systemUnmountRuncPath(t).Message(), "unmount " + t + " exceeded retry limit");
    EXPECT_TRUE(testsupport::IsMountPoint(t));
    EXPECT_FALSE(systemUnmountRuncPath(t));
  });
}

// A removal that meets a mount must fail and name the mount point, with the mounted content
// intact. Whether a/file survives the refused run is left open.
TEST(RuncUnmountRootTest, RemovalNeverEntersAMount) {
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    const std::string tree = fs::canonical(dir.path()).string() + "/tree";
    fs::create_directories(tree + "/a/m");
    std::ofstream(tree + "/a/file") << "x";
    MountTmpfs(tree + "/a/m", 1);
    std::ofstream(tree + "/a/m/precious") << "keep";
    auto err = common::RemoveTreeNoMounts(tree);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "remove " + tree + "/a/m: a file system is mounted there");
    EXPECT_TRUE(fs::exists(tree + "/a/m/precious"));
    // Unmounting the tmpfs drops its file with it, so the second removal finds a plain empty
    // directory at a/m and can take the whole tree.
    ASSERT_EQ(umount(( tree + "/a/m").c_str()), 0);
    EXPECT_FALSE(common::RemoveTreeNoMounts(tree));
    EXPECT_FALSE(fs::exists(tree));
  });
}

}  // namespace
}  // namespace corvalod::runtime::runc
