// The writable layer's removal, the clone and the EROFS check against real file systems: an XFS
// image with reflink on a loop device, tmpfs, and an image made by mkfs.erofs. Each test runs in
// mount and network namespaces of its own.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pkg/runtime/firecracker/storage.h"
#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::firecracker {
namespace {

namespace fs = std::filesystem;
using testsupport::RunCommand;

// On XFS the clone must share its blocks with the source; on tmpfs, which has no reflink, the same
// call must fall back to a copy.
TEST(StorageRoot, CloneSharesExtentsOnXFSAndCopiesOnTmpfs) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    ASSERT_TRUE(RunCommand({"truncate", "-s", "320M", dir.Sub("xfs.img")}).ok());
    // Reflink is asked for explicitly: without it the clone would turn into a copy, and the
    // content check below would still pass. Only the filefrag check would notice.
    auto mk = RunCommand({"mkfs.xfs", "-q", "-m", "reflink=1", dir.Sub("xfs.img")});
    ASSERT_TRUE(mk.ok()) << mk.output;
    fs::create_directories(dir.Sub("xfs"));
    auto mnt = RunCommand({"mount", "-o", "loop", dir.Sub("xfs.img"), dir.Sub("xfs")});
    ASSERT_TRUE(mnt.ok()) << mnt.output;
    testsupport::WriteText(dir.Sub("xfs/src"), std::string(1 << 20, 'm'));
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(cloneFileOpts(dir.Sub("xfs/src"), dir.Sub("xfs/dst")));
    EXPECT_EQ(testsupport::ReadText(dir.Sub("xfs/dst")), std::string(1 << 20, 'm'));
    auto frag = RunCommand({"filefrag", "-v", dir.Sub("xfs/dst")});
    EXPECT_NE(frag.output.find("shared"), std::string::npos) << frag.output;

    fs::create_directories(dir.Sub("tmp"));
    ASSERT_EQ(::mount("tmpfs", dir.Sub("tmp").c_str(), "tmpfs", 0, "size=80m"), 0);
    testsupport::WriteText(dir.Sub("tmp/src"), "on tmpfs");
    ASSERT_FALSE(cloneFileOpts(dir.Sub("tmp/src"), dir.Sub("tmp/dst")));
    EXPECT_EQ(testsupport::ReadText(dir.Sub("tmp/dst")), "on tmpfs");
    // The copy keeps holes: 64 MiB with 4 KiB of data stays 4 KiB on disk.
    {
      std::ofstream out(dir.Sub("tmp/sparse"));
      // Seeking past the end leaves a hole of 1 MiB before the data, and the truncate below adds a
      // second one behind it, so the copy meets a hole on both sides.
      out.seekp(1 << 20);
      out << std::string(4096, 'd');
    }
    ASSERT_EQ(::truncate(dir.Sub("tmp/sparse").c_str(), 64 << 20), 0);
    ASSERT_FALSE(cloneFileOpts(dir.Sub("tmp/sparse"), dir.Sub("tmp/sparse-copy")));
    struct stat st {};
    ASSERT_EQ(::stat(dir.Sub("tmp/sparse-copy").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 64 << 20);
    // st_blocks counts units of 512 bytes. 4 KiB of data are 8 of them and the bound of 16 leaves
    // some room, while a copy with its holes filled in would take 131072. Such a copy would still
    // fit the 80 MiB mount, so it would fail here and not for lack of space.
    EXPECT_LE(st.st_blocks, 16);
    const std::string copied = testsupport::ReadText(dir.Sub("tmp/sparse-copy"));
    EXPECT_EQ(copied.substr(1 << 20, 4096), std::string(4096, 'd'));
    EXPECT_EQ(copied.substr(0, 4096), std::string(4096, '\0'));
  });
}

// A mount below the storage directory must survive the removal with its contents, and the caller
// must learn that the directory is still there.
TEST(StorageRoot, RemovalLeavesAMountBelowAndFails) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir dir;
    auto sdir = createFirecrackerStorageDirectory(dir.path(), "sbox-1");
    ASSERT_TRUE(sdir);
    testsupport::WriteText(*sdir + "/overlay.ext4", "layer");
    fs::create_directories(*sdir + "/virtiofs");
    ASSERT_EQ(::mount("tmpfs", (*sdir + "/virtiofs").c_str(), "tmpfs", 0, "size=1m"), 0);
    testsupport::WriteText(*sdir + "/virtiofs/kept", "shared data");
    auto err = cleanupFirecrackerOverlay(dir.path(), "sbox-1");
    EXPECT_TRUE(err.Message().starts_with("remove Firecracker writable layer: ")) << err.Message();
    EXPECT_EQ(testsupport::ReadText(*sdir + "/virtiofs/kept"), "shared data");
    // The call fails as a whole, yet the layer itself is gone: the mount does not keep the rest of
    // the directory from being removed.
    EXPECT_FALSE(fs::exists(*sdir + "/overlay.ext4"));
    ASSERT_EQ(::umount2((*sdir + "/virtiofs").c_str(), MNT_DETACH), 0);
    // With the mount detached, the same call finishes the work, so a failed removal can simply be
    // repeated.
    EXPECT_FALSE(cleanupFirecrackerOverlay(dir.path(), "sbox-1"));
    EXPECT_FALSE(fs::exists(*sdir));
  });
}

TEST(StorageRoot, ImageOfMkfsErofsPassesTheCheck) {
  testsupport::TempDir dir;
  fs::create_directories(dir.Sub("tree"));
  testsupport::WriteText(dir.Sub("tree/file"), "x");
  auto mk = RunCommand({"mkfs.erofs", "--quiet", dir.Sub("root.erofs"), dir.Sub("tree")});
  ASSERT_TRUE(mk.ok()) << mk.output;
  // The image is passed through a symlink to show that the check follows it and returns the path
  // of the file behind it, not the path it was given.
  fs::create_symlink(dir.Sub("root.erofs"), dir.Sub("link.erofs"));
  auto checked = validateEROFSImage(dir.Sub("link.erofs"));
  ASSERT_TRUE(checked) << checked.error().Message();
  EXPECT_EQ(*checked, dir.Sub("root.erofs"));
}

}  // namespace
}  // namespace corvalod::runtime::firecracker
