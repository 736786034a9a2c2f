// The filestore against real loop devices, mkfs and mount, each test in its own mount namespace.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/volumemanager/filestore.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::volumemanager {
namespace {

namespace fs = std::filesystem;
using testsupport::RunIsolated;
using testsupport::TempDir;

Config cfgFor(const std::string& dir, bool xfs) {
  return Config{.FilestoreDir = dir, .Size = "2G", .XFSEnabled = xfs, .LoopDeviceDir = "/dev",
                .OvercommitRatio = 1.0};
}

void startAdoptStop(const std::string& dir, bool xfs) {
  const std::string image = filestoreImagePath(dir, xfs);
  auto first = New(cfgFor(dir, xfs));
  ASSERT_FALSE(first->Start());
  auto m = mountedFilesystem(dir);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, xfs ? "xfs" : "ext4");
  EXPECT_TRUE(m->source.starts_with("/dev/loop")) << m->source;
  const std::string device = fs::path(m->source).filename();
  EXPECT_EQ(testsupport::ReadTrimmed("/sys/block/" + device + "/loop/backing_file"), image);
  EXPECT_EQ(testsupport::ReadTrimmed("/sys/block/" + device + "/loop/autoclear"), "1");
  auto cap = first->EphemeralStorageCapacity();
  ASSERT_TRUE(cap) << cap.error().Message();
  EXPECT_GT(cap->capacity, 1800ull << 20);
  EXPECT_LE(cap->capacity, 2048ull << 20);
  testsupport::WriteText(dir + "/kept", "data");

  // A daemon that ended without stopping (its descriptor closed, the mount left): the next one
  // adopts the mount with its files.
  first.reset();
  auto second = New(cfgFor(dir, xfs));
  ASSERT_FALSE(second->Start());
  EXPECT_EQ(testsupport::ReadText(dir + "/kept"), "data");
  fs::remove(dir + "/kept");
  ASSERT_FALSE(second->Stop());
  EXPECT_FALSE(second->Healthy());
  EXPECT_EQ(mountedFilesystem(dir)->type, "");
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(dir));
  bool unbound = false;
  for (int i = 0; i < 100 && !unbound; ++i) {
    unbound = testsupport::ReadTrimmed("/sys/block/" + device + "/loop/backing_file").empty();
    if (!unbound) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(unbound);
  ASSERT_FALSE(second->Stop());
}

TEST(FilestoreRoot, XFSAndExt4MountAdoptAndStop) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    TempDir tmp;
    startAdoptStop(tmp.Sub("xfs store/fs"), true);
    startAdoptStop(tmp.Sub("ext4/fs"), false);
  });
}

// A mkfs.xfs that does not know nrext64 is retried once without it; another failure is not retried.
TEST(FilestoreRoot, Nrext64Retry) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    TempDir tmp;
    const std::string bin = tmp.Sub("bin");
    fs::create_directories(bin);
    testsupport::WriteText(bin + "/mkfs.xfs",
                           "#!/bin/sh\n"
                           "echo run >> \"" + tmp.Sub("runs") + "\"\n"
                           "case \"$*\" in *nrext64*) echo \"unknown option -i nrext64=0\" >&2; exit 1;; esac\n"
                           "[ -e \"" + tmp.Sub("fail") + "\" ] && { echo disk on fire >&2; exit 1; }\n"
                           "exec /usr/sbin/mkfs.xfs \"$@\"\n");
    fs::permissions(bin + "/mkfs.xfs", fs::perms::owner_all);
    setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);

    const std::string image = tmp.Sub("x.img");
    ASSERT_FALSE(::system(("truncate -s 512M " + image).c_str()));
    ASSERT_FALSE(formatFilestoreImage(image, true));
    EXPECT_EQ(testsupport::ReadText(tmp.Sub("runs")), "run\nrun\n");

    fs::remove(tmp.Sub("runs"));
    testsupport::WriteText(tmp.Sub("fail"), "");
    auto err = formatFilestoreImage(image, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mkfs.xfs: disk on fire\n: exit status 1");
    EXPECT_EQ(testsupport::ReadText(tmp.Sub("runs")), "run\nrun\n");

    // A failed format removes the image it made.
    auto mod = New(cfgFor(tmp.Sub("fs"), true));
    err = mod->Start();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("mount filestore: mkfs.xfs: disk on fire")) << err.Message();
    EXPECT_FALSE(fs::exists(filestoreImagePath(tmp.Sub("fs"), true)));
  });
}

// A mount of another type, or of the right type on a device that is not backed by the image, is
// refused and left as it is.
TEST(FilestoreRoot, RefusesForeignMounts) {
  CORVALOD_REQUIRE_ROOT();
  RunIsolated([] {
    TempDir tmp;
    const std::string dir = tmp.Sub("fs");
    fs::create_directories(dir);
    ASSERT_FALSE(::system(("mount -t tmpfs tmpfs " + dir).c_str()));
    auto err = New(cfgFor(dir, true))->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "mount filestore: " + dir + " is mounted as tmpfs from tmpfs, want xfs");
    EXPECT_FALSE(fs::exists(filestoreImagePath(dir, true)));
    EXPECT_EQ(mountedFilesystem(dir)->type, "tmpfs");
    ASSERT_FALSE(::system(("umount " + dir).c_str()));

    // An ext4 filestore on a loop device backed by another file.
    const std::string other = tmp.Sub("other.img");
    ASSERT_FALSE(::system(("truncate -s 64M " + other + " && mkfs.ext4 -q -F " + other).c_str()));
    auto loops = loopdevice::New("/dev");
    ASSERT_TRUE(loops);
    auto dev = loops->AttachWritable(other);
    ASSERT_TRUE(dev) << dev.error().Message();
    ASSERT_FALSE(::system(("mount -t ext4 " + (*dev)->Path() + " " + dir).c_str()));
    err = New(cfgFor(dir, false))->Start();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("mount filestore: recover mounted filestore: ")) << err.Message();
    EXPECT_FALSE(fs::exists(filestoreImagePath(dir, false)));
    EXPECT_EQ(mountedFilesystem(dir)->type, "ext4");
    ASSERT_FALSE(::system(("umount " + dir).c_str()));
    (void)(*dev)->Detach();
  });
}

}  // namespace
}  // namespace corvalod::volumemanager
