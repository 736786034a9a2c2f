// Removal of bundle and recycle directories. The mount cases run as root in a private mount
// namespace, with real bind and tmpfs mounts inside a temporary directory.
#include "internal/util/fsutil.h"

#include <fcntl.h>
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
#include "internal/util/unique_fd.h"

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

// A stop asked before or during the walk ends it with ErrRemoveStopped and leaves the rest in
// place; a later removal finishes the tree.
TEST(RemoveAllTest, AStoppedRemovalLeavesTheRestForTheNext) {
  testsupport::TempDir dir;
  const std::string tree = dir.Sub("tree");
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  for (int i = 0; i < 50; ++i) WriteText(tree + "/f" + std::to_string(i), "x");
  std::stop_source stop;
  stop.request_stop();
  auto err = RemoveTree(tree, {.stop = stop.get_token()});
  EXPECT_TRUE(errord::Is(err, ErrRemoveStopped)) << err.Message();
  EXPECT_TRUE(Exists(tree + "/f0"));
  EXPECT_FALSE(RemoveTree(tree, {.stop = std::stop_source().get_token()}));
  EXPECT_FALSE(Exists(tree));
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

// Mounts far below PATH_MAX's reach, where the mount table cannot name them: a tmpfs and a bind
// mount of the same file system, each in a chain thousands of levels deep. Both stay whole, with
// the directories above them; everything else goes.
TEST(RemoveAllTest, LeavesMountsDeepInAChain) {
  CORVALOD_REQUIRE_ROOT();
  testsupport::RunIsolated([] {
    testsupport::TempDir tmp;
    // On a tmpfs of its own: quick to fill and empty, and the bind below is of the same device.
    const std::string fs = tmp.Sub("fs");
    ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=64m"), 0);
    const std::string outside = fs + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    WriteText(outside + "/data", "keep me");
    const std::string top = fs + "/tree";
    std::string why;
    // Levels 1-3000 with a tmpfs on "m" at the bottom; then 1000 more with the bind on "b".
    UniqueFd at3000(testsupport::MakeDeepTree(top, 3000, &why));
    ASSERT_TRUE(at3000) << why;
    ASSERT_EQ(mkdirat(at3000.Get(), "m", 0755), 0);
    ASSERT_EQ(mkdirat(at3000.Get(), "gone", 0755), 0);
    UniqueFd m(openat(at3000.Get(), "m", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string mPath = "/proc/self/fd/" + std::to_string(m.Get());
    ASSERT_EQ(mount("tmpfs", mPath.c_str(), "tmpfs", 0, "size=1m"), 0);
    UniqueFd inM(openat(at3000.Get(), "m", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd scratch(openat(inM.Get(), "scratch", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(scratch);
    UniqueFd at4000(testsupport::MakeDeepTree("/proc/self/fd/" + std::to_string(at3000.Get()) + "/d", 1000, &why));
    ASSERT_TRUE(at4000) << why;
    ASSERT_EQ(mkdirat(at4000.Get(), "b", 0755), 0);
    UniqueFd b(openat(at4000.Get(), "b", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string bPath = "/proc/self/fd/" + std::to_string(b.Get());
    ASSERT_EQ(mount(outside.c_str(), bPath.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_TRUE(testsupport::MakeDeepTree("/proc/self/fd/" + std::to_string(at4000.Get()) + "/d", 500, &why) >= 0)
        << why;

    for (auto remove : {+[](const std::string& p) { return RemoveTree(p, {.stopAtFirstError = true}); },
                        +[](const std::string& p) { return RemoveAllOneFilesystem(p); }}) {
      auto err = remove(top);
      EXPECT_TRUE(errord::Is(err, ErrStillMounted)) << err.Message().substr(0, 300);
    }
    struct stat st {};
    EXPECT_EQ(fstatat(at3000.Get(), "m/scratch", &st, 0), 0) << "the tmpfs was emptied";
    EXPECT_EQ(fstatat(at4000.Get(), "b/data", &st, 0), 0) << "the bind mount was emptied";
    EXPECT_EQ(testsupport::ReadText(outside + "/data"), "keep me");
    EXPECT_NE(fstatat(at3000.Get(), "gone", &st, 0), 0) << "a directory beside the tmpfs was left";
    EXPECT_NE(fstatat(at4000.Get(), "d", &st, 0), 0) << "the chain beside the bind mount was left";

    scratch.Reset();
    inM.Reset();
    ASSERT_EQ(umount2(mPath.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(umount2(bPath.c_str(), MNT_DETACH), 0);
    m.Reset();
    b.Reset();
    at3000.Reset();
    at4000.Reset();
    EXPECT_FALSE(RemoveAllOneFilesystem(top));
    EXPECT_FALSE(Exists(top));
    EXPECT_TRUE(Exists(outside + "/data"));
  });
}

}  // namespace
}  // namespace corvalod::util
