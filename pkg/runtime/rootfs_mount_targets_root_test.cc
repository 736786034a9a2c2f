#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "pkg/runtime/rootfs_mount_targets.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool IsFile(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool Missing(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The case the confinement exists for: an image's /data -> /etc must not let a mount target be
// made in the host's /etc. The host's /etc is covered by a tmpfs inside the isolated child, so
// even a faulty resolver could not touch the real one.
TEST(MountTargetsRootTest, AbsoluteLinkToEtcStaysInsideTheRoot) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    ASSERT_EQ(mount("tmpfs", "/etc", "tmpfs", 0, nullptr), 0) << strerror(errno);
    testsupport::TempDir tmp;
    const std::string root = tmp.Sub("rootfs");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/etc", (root + "/data").c_str()), 0);
    const std::string src = tmp.Sub("src");
    std::ofstream(src) << "x";

    ASSERT_FALSE(CreateRootfsMountTargets(
        root, {Mount{.destination = "/data/x", .type = "tmpfs"},
               Mount{.destination = "/data/conf/file", .type = "bind", .source = src}}));
    EXPECT_TRUE(IsDir(root + "/etc/x"));
    EXPECT_TRUE(IsFile(root + "/etc/conf/file"));
    EXPECT_TRUE(Missing("/etc/x"));
    EXPECT_TRUE(Missing("/etc/conf"));
  });
}

}  // namespace
}  // namespace corvalod::runtime
