/*
 * Checks how mount destinations become paths in a root filesystem, how those paths are created,
 * and how readiness is judged. The fixture gives each test a fresh temporary directory holding an
 * empty root and, beside it, a regular file to serve as a bind source. Tests plant files,
 * directories or links in that root, call the functions under test, and then look at the disk. The
 * looking goes through KindOf, which reports a final link as a link instead of as the thing it
 * points at.
 */
#include "pkg/runtime/rootfs_mount_targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime {
namespace {

enum class Kind { kMissing, kFile, kDir, kLink, kOther };

// Any lstat failure counts as missing, not just an absent entry. Only the last component is left
// unfollowed: links earlier in the path are still resolved by the host, so tests must name the
// real location inside the root rather than go through a planted link.
Kind KindOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Kind::kMissing;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kDir;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return Kind::kOther;
}

using testsupport::ReadText;
using testsupport::WriteText;

Mount Dir(const std::string& dest) {
  return Mount{.destination = dest, .type = "tmpfs", .source = "tmpfs"};
}
// What decides between file and directory is `src` on disk, not this helper: the tests also pass
// it a directory to get a directory target.
Mount BindFile(const std::string& dest, const std::string& src) {
  return Mount{.destination = dest, .type = "bind", .source = src, .options = {"rbind"}};
}

TEST(PlaceholderMountTargetTest, Table) {
  struct Case {
    const char* destination;
    std::optional<std::string> want;
  };
  // For "/a/../../b" the first ".." cancels "a", the second has nothing left to remove and stops
  // at the root, and "b" remains. The "/..data" row pins that a name merely beginning with two
  // dots yields no target either.
  const Case cases[] = {
      {"", std::nullopt},   {"relative/x", std::nullopt}, {"/", std::nullopt},
      {"//", std::nullopt}, {"/..", std::nullopt},        {"/..data", std::nullopt},
      {"/a/./b/", "a/b"},   {"/a/../../b", "b"},          {"/etc/resolv.conf", "etc/resolv.conf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PlaceholderMountTarget(c.destination), c.want) << c.destination;
}

class MountTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without its root
    // directory.
    ASSERT_EQ(mkdir(RootDir().c_str(), 0755), 0);
    // The source has text so that a test can tell an empty placeholder from a copy of the source.
    WriteText(Source(), "host file");
  }
  std::string RootDir() const { return tmp_.Sub("rootfs"); }
  std::string Source() const { return tmp_.Sub("source.txt"); }
  testsupport::TempDir tmp_;
};

TEST_F(MountTargetsTest, CreatesFilesForFileBindsAndDirectoriesOtherwise) {
  ASSERT_EQ(mkdir((RootDir() + "/etc").c_str(), 0755), 0);
  WriteText(RootDir() + "/etc/hosts", "kept");
  const std::vector<Mount> mounts = {
      Dir(""),
      Dir("relative"),
      Dir("/"),
      Dir("/proc"),
      Dir("/a/b/c"),
      BindFile("/etc/hosts", Source()),          // existing file keeps its content
      BindFile("/run/secrets/token", Source()),  // parents made first
      BindFile("/srv/dir", tmp_.path()),         // a directory source gives a directory
      Mount{.destination = "/opt/file", .type = "rbind", .source = Source()},  // only "bind" counts
  };
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(CreateRootfsMountTargets(RootDir(), mounts));
  EXPECT_EQ(KindOf(RootDir() + "/proc"), Kind::kDir);
  EXPECT_EQ(KindOf(RootDir() + "/a/b/c"), Kind::kDir);
  EXPECT_EQ(ReadText(RootDir() + "/etc/hosts"), "kept");
  EXPECT_EQ(KindOf(RootDir() + "/run/secrets/token"), Kind::kFile);
  EXPECT_EQ(ReadText(RootDir() + "/run/secrets/token"), "");
  EXPECT_EQ(KindOf(RootDir() + "/srv/dir"), Kind::kDir);
  EXPECT_EQ(KindOf(RootDir() + "/opt/file"), Kind::kDir);
  EXPECT_EQ(KindOf(RootDir() + "/relative"), Kind::kMissing);

  // The relative root path is joined to the bundle path given below, here the temporary directory.
  // The list still holds the three mounts without a target, which must not make the answer false.
  Spec spec{.root = Root{.path = "rootfs"}, .mounts = mounts};
  auto ready = RootfsMountTargetsReady(tmp_.path(), spec);
  ASSERT_TRUE(ready.has_value()) << ready.error().Message();
  EXPECT_TRUE(*ready);
  // Idempotent.
  EXPECT_FALSE(CreateRootfsMountTargets(RootDir(), mounts));
}

TEST_F(MountTargetsTest, LinksResolveInsideTheRoot) {
  // Links an image may carry: absolute ones start again at the root, ".." stops at it, and a
  // dangling one has its target made inside the root.
  const std::string outside = tmp_.Sub("outside");
  // This directory really exists on the host, so a resolver that left the root would succeed in
  // creating "x" here and the check below would see it.
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(symlink(outside.c_str(), (RootDir() + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("../../../../..", (RootDir() + "/up").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere/deep", (RootDir() + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (RootDir() + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (RootDir() + "/loop2").c_str()), 0);

  ASSERT_FALSE(CreateRootfsMountTargets(
      RootDir(),
      {Dir("/abs/x"), Dir("/up/y"), BindFile("/up/outside/f", Source()), Dir("/dangling/z")}));
  EXPECT_EQ(KindOf(outside + "/x"), Kind::kMissing);
  // The link's absolute text is appended to the root: if `outside` were /tmp/t/outside, the
  // directory would be expected at rootfs/tmp/t/outside/x.
  EXPECT_EQ(KindOf(RootDir() + outside + "/x"), Kind::kDir);
  EXPECT_EQ(KindOf(RootDir() + "/y"), Kind::kDir);
  EXPECT_EQ(KindOf(tmp_.Sub("y")), Kind::kMissing);
  EXPECT_EQ(KindOf(RootDir() + "/outside/f"), Kind::kFile);
  EXPECT_EQ(KindOf(outside + "/f"), Kind::kMissing);
  EXPECT_EQ(KindOf(RootDir() + "/nowhere/deep/z"), Kind::kDir);

  // The two links point at each other, so resolution can never finish. ELOOP must survive the
  // wrapping that adds the mount's destination to the message.
  auto err = CreateRootfsMountTargets(RootDir(), {Dir("/loop1/x")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create directory target for mount \"/loop1/x\": "))
      << err.Message();
  EXPECT_EQ(err.Errno(), ELOOP);

  // Any link on the way makes the target not ready.
  Spec spec{.root = Root{.path = RootDir()}, .mounts = {Dir("/abs/x")}};
  // The first call above already made the directory behind /abs, so the false answer comes from
  // the link and not from a missing target. With an absolute root path the bundle path plays no
  // part.
  auto ready = RootfsMountTargetsReady("/unused", spec);
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
}

TEST_F(MountTargetsTest, WrongKindsFailWithTheMountsDestination) {
  WriteText(RootDir() + "/plain", "");
  ASSERT_EQ(mkdir((RootDir() + "/isdir").c_str(), 0755), 0);
  auto err = CreateRootfsMountTargets(RootDir(), {Dir("/plain/sub")});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create directory target for mount \"/plain/sub\": "))
      << err.Message();
  err = CreateRootfsMountTargets(RootDir(), {BindFile("/isdir", Source())});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create file target for mount \"/isdir\": "))
      << err.Message();
  // A file target has its parent made as a separate step, so a regular file in the way is reported
  // as a parent failure, while the directory target above reports the same obstacle under its own
  // message.
  err = CreateRootfsMountTargets(RootDir(), {BindFile("/plain/f", Source())});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("create parent for mount \"/plain/f\": ")) << err.Message();
}

TEST_F(MountTargetsTest, ReadinessAnswers) {
  ASSERT_EQ(mkdir((RootDir() + "/d").c_str(), 0755), 0);
  WriteText(RootDir() + "/f", "");
  struct Case {
    const char* name;
    Mount mount;
    bool want;
  };
  // A path running through a regular file is an answer of false, not an error. A mount without a
  // target has nothing to wait for and so counts as ready.
  const Case cases[] = {
      {"dir ready", Dir("/d"), true},
      {"missing", Dir("/nope/x"), false},
      {"dir where a file is wanted", BindFile("/d", Source()), false},
      {"file where a dir is wanted", Dir("/f"), false},
      {"file ready", BindFile("/f", Source()), true},
      {"through a file", Dir("/f/x"), false},
      {"no target", Dir("relative"), true},
  };
  for (const auto& c : cases) {
    Spec spec{.root = Root{.path = "rootfs"}, .mounts = {c.mount}};
    auto ready = RootfsMountTargetsReady(tmp_.path(), spec);
    ASSERT_TRUE(ready.has_value()) << c.name << ": " << ready.error().Message();
    EXPECT_EQ(*ready, c.want) << c.name;
  }

  // A Spec with a default Root must give the same error as a default Spec.
  auto missing = RootfsMountTargetsReady(tmp_.path(), Spec{.root = Root{}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "root filesystem is missing");
  EXPECT_EQ(RootfsMountTargetsReady(tmp_.path(), Spec{}).error().Message(),
            "root filesystem is missing");

  auto not_dir = RootfsMountTargetsReady(tmp_.path(), Spec{.root = Root{.path = Source()}});
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Message(), "rootfs " + Source() + " is not a directory");
  // The message names the path after joining it to the bundle directory, not the relative path as
  // written in the spec.
  auto absent = RootfsMountTargetsReady(tmp_.path(), Spec{.root = Root{.path = "absent"}});
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Message().starts_with("stat rootfs " + tmp_.Sub("absent") + ": "));
}

}  // namespace
}  // namespace corvalod::runtime
