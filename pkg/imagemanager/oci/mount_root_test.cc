// The mount primitives against the kernel's overlay and bind mounts, in the test's own mount
// namespace.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "internal/util/strings.h"
#include "internal/util/unique_fd.h"
#include "pkg/imagemanager/oci/manager.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::oci {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

// The mountinfo line of `target`.
std::string MountInfoLine(const std::string& target) {
  // The fields split off below are views into this string, so it has to outlive the loop.
  const std::string table = testsupport::ReadText("/proc/self/mountinfo");
  for (const auto& line : util::Split(table, '\n')) {
    std::vector<std::string_view> f = util::Split(line, ' ');
    // Field 4, counted from 0, is the mount point. It is compared undecoded, so a target with a
    // blank, which the table writes as \040, would not be found; the caller then gets an empty
    // string.
    if (f.size() > 4 && f[4] == target) return std::string(line);
  }
  return "";
}

// Makes a directory holding one file and returns its path. The name may have several components,
// since missing parents are created too.
std::string Layer(const testsupport::TempDir& dir, const std::string& name, const std::string& file,
                  const std::string& content) {
  const std::string d = dir.Sub(name);
  fs::create_directories(d);
  testsupport::WriteText(d + "/" + file, content);
  return d;
}

TEST(MountRootTest, BindOverlayAndUnmount) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    // One directory: a read-only bind mount.
    const std::string a = Layer(dir, "a", "f", "bottom");
    // Both layers hold a file named f with different content, so reading it through the mount
    // tells which layer won.
    const std::string b = Layer(dir, "b", "f", "top");
    fs::create_directories(dir.Sub("m1"));
    ASSERT_FALSE(defaultOverlayMount(dir.Sub("m1"), {a}));
    EXPECT_EQ(testsupport::ReadText(dir.Sub("m1/f")), "bottom");
    // Root passes ordinary permission checks, so EROFS shows that the mount itself refuses the
    // write.
    EXPECT_LT(::open(dir.Sub("m1/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);

    // Two: the top layer first, as the mount table shows it.
    fs::create_directories(dir.Sub("m2"));
    ASSERT_FALSE(defaultOverlayMount(dir.Sub("m2"), {b, a}));
    EXPECT_EQ(testsupport::ReadText(dir.Sub("m2/f")), "top");
    EXPECT_THAT(MountInfoLine(dir.Sub("m2")), HasSubstr("lowerdir=" + b + ":" + a));
    // The overlay has no upper directory, so there is nowhere for a new file to go.
    EXPECT_LT(::open(dir.Sub("m2/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644), 0);

    // A busy mount is not "not mounted"; a directory that is not mounted, or is missing, is.
    {
      // The open descriptor keeps the mount in use, so the plain unmount returns EBUSY. The inner
      // block closes it again, which lets the next unmount succeed.
      auto busy = util::OpenFd(dir.Sub("m2/f"), O_RDONLY | O_CLOEXEC);
      ASSERT_TRUE(busy);
      errord::Error err = defaultOverlayUnmount(dir.Sub("m2"));
      ASSERT_TRUE(err);
      EXPECT_TRUE(errord::IsErrno(err, EBUSY)) << err.Message();
      EXPECT_FALSE(isNotMountedError(err));
    }
    ASSERT_FALSE(defaultOverlayUnmount(dir.Sub("m2")));
    // The directory is still there but no longer a mount point, which gives EINVAL; the missing
    // path gives ENOENT. Both count as not mounted.
    EXPECT_TRUE(isNotMountedError(defaultOverlayUnmount(dir.Sub("m2"))));
    EXPECT_TRUE(isNotMountedError(defaultOverlayUnmount(dir.Sub("missing"))));
    ASSERT_FALSE(defaultOverlayUnmount(dir.Sub("m1")));
  });
}

TEST(MountRootTest, ManyLayersBeyondOnePage) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    // Absolute lower directories far longer than a page of mount data.
    const std::string chains = dir.Sub(std::string(200, 'x') + "/lowerdirs");
    std::vector<std::string> lower;
    // Counts down so that c40 comes first in the list and is the top layer.
    for (int i = 40; i >= 1; --i) {
      const std::string d = chains + "/c" + std::to_string(i) + "/fs";
      fs::create_directories(d);
      testsupport::WriteText(d + "/layer" + std::to_string(i), std::to_string(i));
      lower.push_back(d);
    }
    // Guards the test's purpose: with shorter data the mount would go through the direct call.
    // Each path is over 200 bytes, so 40 of them pass 8000. Relative to the shared parent they
    // shrink to entries like c40/fs, 279 bytes in all with the option name and colons.
    ASSERT_GT(buildOverlayMountData(lower)->size(), 4096u);
    const std::string target = dir.Sub("merged");
    fs::create_directories(target);
    char cwd[4096];
    // The relative mount changes directory in a helper thread; this copy is compared afterwards to
    // show that the change stayed there.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    errord::Error err = defaultOverlayMount(target, lower);
    ASSERT_FALSE(err) << err.Message();
    // The bottom and the top layer are both visible, so neither end of the list was cut off.
    EXPECT_EQ(testsupport::ReadText(target + "/layer1"), "1");
    EXPECT_EQ(testsupport::ReadText(target + "/layer40"), "40");
    char after[4096];
    ASSERT_NE(::getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(cwd, after);  // the process kept its working directory
    ASSERT_FALSE(defaultOverlayUnmount(target));
  });
}

TEST(MountRootTest, RollbackKeepsWhatIsStillMounted) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::TempDir dir;
  testsupport::RunIsolated([&] {
    // A blank in the image root: the mount table escapes it.
    const std::string ociRoot = dir.Sub("img root/oci");
    fs::create_directories(ociRoot + "/mounts");
    auto store = openMetadataStore(ociRoot + "/metadata.db");
    ASSERT_TRUE(store);
    Manager m(ociRoot, "", nullptr, std::move(*store));
    const std::string chain = Layer(dir, "img root/oci/lowerdirs/c1/fs", "keep", "chain content");
    const std::string merged = m.mountsDir + "/id1/merged";
    fs::create_directories(merged);
    // A writable bind mount, as a failed read-only remount leaves it, held busy.
    ASSERT_EQ(::mount(chain.c_str(), merged.c_str(), nullptr, MS_BIND, nullptr), 0);
    // The raw table holds img\040root, so finding the plain path proves that it was decoded.
    EXPECT_THAT(m.readMnts().mounts, Contains(merged));
    // Holding a file open makes the unmount inside the rollback fail with EBUSY.
    auto busy = util::OpenFd(merged + "/keep", O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(busy);
    OciMountTxnRecord txn{.ImageURL = "reg/app:1", .MountID = "id1", .MountPath = merged};
    ASSERT_FALSE(m.store->putMountTxn(txn));
    m.rollbackMountTransaction(txn, {}, {});
    // The mount outlived the rollback, so the content behind it must be untouched, yet the
    // transaction record is gone.
    EXPECT_EQ(testsupport::ReadText(chain + "/keep"), "chain content");
    EXPECT_TRUE(m.store->listMountTxns()->empty());
    busy->Reset();
    ASSERT_FALSE(m.unmountFn(merged));
    // With the mount gone, the same rollback removes the id1 directory. The record was already
    // deleted, which does no harm, as deleting an absent key succeeds.
    m.rollbackMountTransaction(txn, {}, {});
    EXPECT_FALSE(fs::exists(m.mountsDir + "/id1"));
    EXPECT_EQ(testsupport::ReadText(chain + "/keep"), "chain content");
  });
}

}  // namespace
}  // namespace corvalod::oci
