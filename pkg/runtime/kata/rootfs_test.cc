/*
 * Checks the Kata rootfs and mount helpers where no real mount is needed. The cases use plain
 * temporary files, a null mounter, or kataMountOps callbacks that return chosen errno values, so
 * the error paths can be reached at will. Messages are compared whole, so rewording one in the
 * implementation means changing it here too.
 */
#include "pkg/runtime/kata/rootfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "test/support/temp_dir.h"

namespace corvalod::runtime::kata {
namespace {

TEST(KataRootfs, Classify) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir(dir.Sub("d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.Sub("d").c_str(), dir.Sub("link").c_str()), 0);
  std::ofstream(dir.Sub("image.erofs")) << "x";
  // Classification follows the link and judges its target.
  EXPECT_EQ(*classifyKataRootfs(dir.Sub("link")), kataRootfsDirectory);
  // The file holds just "x", so being classed as EROFS does not depend on valid image content.
  EXPECT_EQ(*classifyKataRootfs(dir.Sub("image.erofs")), kataRootfsEROFS);
  auto dev = classifyKataRootfs("/dev/null");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().Message(), "Kata rootfs /dev/null must be a directory or regular EROFS image");
  auto missing = classifyKataRootfs(dir.Sub("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "stat Kata rootfs " + dir.Sub("missing") + ": no such file or directory");
  // An unknown kind has to be refused before the mounter is used, since it is null here.
  auto kind = prepareKataRootfsWithMounter(dir.path(), dir.Sub("d"), 7, {}, false, nullptr);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().Message(), "unsupported Kata rootfs kind 7");
}

TEST(KataRootfs, ReadOnlyBindOptions) {
  using V = std::vector<std::string>;
  // "rw" and the fstype option are dropped, "noexec" keeps its place, then "ro" and "rbind" are
  // appended. In the next case "ro" is already there and is not added twice.
  EXPECT_EQ(kataReadOnlyBindOptions(V{"rw", "noexec", "fstype=erofs"}), (V{"noexec", "ro", "rbind"}));
  EXPECT_EQ(kataReadOnlyBindOptions(V{"ro", "nodev"}), (V{"ro", "nodev", "rbind"}));
  EXPECT_EQ(kataReadOnlyBindOptions(V{"bind", "loop", "rbind"}), (V{"ro", "rbind"}));
}

TEST(KataRootfs, RequestMountWithoutHostPath) {
  testsupport::TempDir dir;
  StartConfig config;
  v1::Mount m;
  m.set_type("erofs");
  m.set_target("/data");
  config.Mounts.push_back(m);
  auto got = prepareKataMountsWithMounter(dir.path(), config, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "Kata EROFS mount /data has no host path");
}

TEST(KataRootfs, CloneCopiesResourcesAndMounts) {
  StartConfig config;
  config.Resources.emplace().set_cpu_shares(2);
  config.Mounts.emplace_back().set_target("/a");
  StartConfig copy = cloneKataStartConfig(config);
  // Changes the copy and then reads the original: shared resources or mounts would show 3 and "/b"
  // there.
  copy.Resources->set_cpu_shares(3);
  copy.Mounts[0].set_target("/b");
  EXPECT_EQ(config.Resources->cpu_shares(), 2u);
  EXPECT_EQ(config.Mounts[0].target(), "/a");
}

// The busy paths, on mount operations of the test's own.
TEST(KataUnmountFake, BusyFallsBackToDetach) {
  int unmounts = 0;
  kataMountOps ops;
  ops.unmount = [&](const std::string&) -> errord::Error {
    // The first call is busy, which leads to a detach. The loop then tries again, and EINVAL means
    // nothing is mounted any more, so two calls end in success.
    return ++unmounts == 1 ? errord::Error::FromErrno(EBUSY) : errord::Error::FromErrno(EINVAL);
  };
  ops.detach = [](const std::string&) -> errord::Error { return {}; };
  EXPECT_FALSE(unmountKataRootfs("/b", ops));
  EXPECT_EQ(unmounts, 2);

  ops.unmount = [](const std::string&) { return errord::Error::FromErrno(EBUSY); };
  ops.detach = [](const std::string&) { return errord::Error::FromErrno(EPERM); };
  EXPECT_EQ(unmountKataRootfs("/b", ops).Message(),
            "unmount Kata rootfs /b/rootfs: device or resource busy\n"
            "detach Kata rootfs /b/rootfs: operation not permitted");
  EXPECT_EQ(unmountKataMount("/t", ops).Message(),
            "unmount Kata EROFS input /t: device or resource busy\n"
            "detach Kata EROFS input /t: operation not permitted");
  // The detach callback from above is still set, yet its error is absent from the message: a
  // failure other than busy does not lead to a detach.
  ops.unmount = [](const std::string&) { return errord::Error::FromErrno(EPERM); };
  EXPECT_EQ(unmountKataRootfs("/b", ops).Message(),
            "unmount Kata rootfs /b/rootfs: operation not permitted");
  // A target that does not exist counts as already unmounted.
  ops.unmount = [](const std::string&) { return errord::Error::FromErrno(ENOENT); };
  EXPECT_FALSE(unmountKataMount("/t", ops));
}

}  // namespace
}  // namespace corvalod::runtime::kata
