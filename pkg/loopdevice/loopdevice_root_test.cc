// The manager against the real kernel. Loop devices are global on the host, so every test
// detaches what it binds, also when it fails, and identifies its devices only by its own files.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/loopdevice/loopdevice.h"
#include "test/support/files.h"
#include "test/support/temp_dir.h"

namespace corvalod::loopdevice {
namespace {

namespace fs = std::filesystem;
using errord::Error;
using testsupport::TempDir;

using testsupport::ReadTrimmed;

// The loop devices bound to `file`, as `losetup -a` lists them (it reads the same attributes).
std::vector<std::string> DevicesBoundTo(const std::string& file) {
  std::vector<std::string> found;
  // Passing `ec` makes a failure to open /sys/block yield an empty range instead of an exception,
  // so the result is then an empty list.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop")) continue;
    // The comparison is on path text, so `file` has to be the absolute path under which the kernel
    // currently knows the file.
    if (ReadTrimmed(entry.path() / "loop/backing_file") == file) found.push_back(name);
  }
  return found;
}

// Autoclear unbinding follows the last close; give the kernel a moment.
bool EventuallyUnbound(const std::string& file) {
  // Up to 100 looks 50 ms apart, so a device that stays bound is reported after about five
  // seconds, while an unbound one returns at once.
  for (int i = 0; i < 100; ++i) {
    if (DevicesBoundTo(file).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Only the last path component is used, so a node in a private directory, such as /tmp/x/loop7,
// still reads /sys/block/loop7/loop/<attr>.
std::string SysAttr(const std::string& device_path, const std::string& attr) {
  return ReadTrimmed("/sys/block/" + fs::path(device_path).filename().string() + "/loop/" + attr);
}

void MakeImage(const std::string& path, size_t size = 1 << 20) {
  std::ofstream out(path, std::ios::binary);
  out << std::string(size, '\0');
}

// Bindings are looked up by the paths in `image_` and `other_`, so a test that moves an image must
// update the member or TearDown will search for the old name.
class LoopDeviceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with both paths still empty, and TearDown runs all the same.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    image_ = dir_.Sub("image.img");
    other_ = dir_.Sub("other.img");
    MakeImage(image_);
    MakeImage(other_);
  }
  void TearDown() override {
    // Whatever a failed test left bound to our files, unbind it.
    for (const std::string& file : {image_, other_}) {
      // Empty after a skipped SetUp. Searching for "" would match a loop device whose backing_file
      // reads as empty, and that one would not be ours.
      if (file.empty()) continue;
      for (const std::string& name : DevicesBoundTo(file)) {
        int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
          ::ioctl(fd, LOOP_CLR_FD, 0);
          ::close(fd);
        }
      }
      EXPECT_TRUE(EventuallyUnbound(file)) << file;
    }
  }

  TempDir dir_;
  std::string image_, other_;
};

TEST_F(LoopDeviceRootTest, AttachReadOnlyBindsWithAutoclearAndDetachFrees) {
  // A path longer than the kernel's name field.
  const std::string deep = dir_.Sub(std::string(80, 'd'));
  fs::create_directory(deep);
  const std::string long_image = deep + "/image.img";
  fs::rename(image_, long_image);
  // TearDown and the checks below look for the binding under the new name.
  image_ = long_image;

  auto manager = New("/dev").value();
  auto dev = manager.AttachReadOnly(image_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_THAT((*dev)->Path(), ::testing::StartsWith("/dev/loop"));
  EXPECT_EQ(SysAttr((*dev)->Path(), "backing_file"), image_);
  EXPECT_EQ(SysAttr((*dev)->Path(), "autoclear"), "1");
  // The `ro` attribute belongs to the block device and sits outside its loop/ directory, so
  // SysAttr cannot read it.
  EXPECT_EQ(ReadTrimmed("/sys/block/" + fs::path((*dev)->Path()).filename().string() + "/ro"), "1");

  // This second descriptor must be closed before Detach: the kernel puts off unbinding while
  // another opener remains.
  int fd = ::open((*dev)->Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  loop_info64 info{};
  ASSERT_EQ(::ioctl(fd, LOOP_GET_STATUS64, &info), 0);
  ::close(fd);
  // The kernel keeps the first 63 bytes and a terminating NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.lo_file_name)), image_.substr(0, 63));

  EXPECT_FALSE((*dev)->Detach());
  EXPECT_TRUE(EventuallyUnbound(image_));
  // Already finished: the first result again, nothing touched.
  EXPECT_FALSE((*dev)->Detach());
  EXPECT_FALSE((*dev)->Release());
}

// Release asks for no explicit unbinding, so the binding goes away through the autoclear flag once
// the last descriptor is closed. The trailing slash in the directory is accepted as well.
TEST_F(LoopDeviceRootTest, ReleasedDeviceIsFreedByAutoclear) {
  auto manager = New("/dev/").value();
  auto dev = manager.AttachWritable(image_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  EXPECT_EQ(SysAttr((*dev)->Path(), "autoclear"), "1");
  EXPECT_EQ(ReadTrimmed("/sys/block/" + fs::path((*dev)->Path()).filename().string() + "/ro"), "0");
  EXPECT_FALSE((*dev)->Release());
  EXPECT_TRUE(EventuallyUnbound(image_));
}

TEST_F(LoopDeviceRootTest, AdoptChecksTheRealBinding) {
  auto manager = New("/dev").value();
  auto dev = manager.AttachWritable(image_);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();
  const std::string path = (*dev)->Path();

  auto adopted = manager.Adopt(path, image_, false);
  ASSERT_TRUE(adopted.has_value()) << adopted.error().Message();
  EXPECT_EQ((*adopted)->Path(), path);
  // `dev` still holds the device open, so closing the adopted descriptor is not the last close.
  // Autoclear does not fire and the later Adopt calls still meet a live binding.
  EXPECT_FALSE((*adopted)->Release());

  // `other_` exists and can be opened, so the refusal comes from comparing the binding and not
  // from a missing file.
  auto wrong_file = manager.Adopt(path, other_, false);
  ASSERT_FALSE(wrong_file.has_value());
  EXPECT_EQ(wrong_file.error().Message(),
            errord::Sprintf("loop device %s does not use backing file %s", path, other_));

  auto wrong_mode = manager.Adopt(path, image_, true);
  ASSERT_FALSE(wrong_mode.has_value());
  EXPECT_EQ(wrong_mode.error().Message(),
            errord::Sprintf("loop device %s read-only state is false, want true", path));

  for (const char* source : {"/dev/loop-control", "/dev/sda1"}) {
    auto bad = manager.Adopt(source, image_, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), errord::Sprintf("mount source %q is not a loop device", source));
  }
  EXPECT_FALSE((*dev)->Detach());
  EXPECT_TRUE(EventuallyUnbound(image_));
}

TEST_F(LoopDeviceRootTest, AdoptRefusesADeviceWithoutAutoclear) {
  // Bind the way a plain `losetup` would: no autoclear.
  int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  ASSERT_GE(control, 0);
  // Opened for writing so that the binding is writable and matches the `false` passed to Adopt,
  // leaving the absent autoclear flag as the reason for refusal.
  int backing = ::open(image_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(backing, 0);
  int loop_fd = -1;
  std::string path;
  // LOOP_CTL_GET_FREE reports a free number without reserving it, so another process may bind the
  // device first. LOOP_SET_FD then answers EBUSY and the loop asks again, up to 64 times.
  for (int attempt = 0; attempt < 64 && loop_fd < 0; ++attempt) {
    int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    ASSERT_GE(n, 0);
    path = "/dev/loop" + std::to_string(n);
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    // ENXIO: a parallel test's device still being torn down by autoclear; ask again.
    if (fd < 0 && errno == ENXIO) continue;
    ASSERT_GE(fd, 0) << path;
    if (::ioctl(fd, LOOP_SET_FD, backing) == 0) {
      loop_fd = fd;
    } else {
      ASSERT_EQ(errno, EBUSY);
      ::close(fd);
    }
  }
  ::close(backing);
  ::close(control);
  // The kernel holds its own reference to the backing file, so the binding outlives the close of
  // `backing`.
  ASSERT_GE(loop_fd, 0);

  auto manager = New("/dev").value();
  auto dev = manager.Adopt(path, image_, false);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().Message(),
            errord::Sprintf("loop device %s does not have autoclear enabled", path));

  ::ioctl(loop_fd, LOOP_CLR_FD, 0);
  ::close(loop_fd);
  // Without autoclear, closing alone would leave the device bound, which is why LOOP_CLR_FD is
  // issued first.
  EXPECT_TRUE(EventuallyUnbound(image_));
}

TEST_F(LoopDeviceRootTest, MissingNodeIsCreatedInTheDeviceDirectory) {
  TempDir devdir;
  // The private directory starts with just the control node, character device 10:237, so the loop
  // node itself has to be made during the attach.
  ASSERT_EQ(::mknod(devdir.Sub("loop-control").c_str(), S_IFCHR | 0600, makedev(10, 237)), 0);
  // This mask would cut a requested mode of 0600 down to 0400, so the 0600 expected below shows
  // that the node's mode does not depend on the umask. The mask is process-wide and is restored
  // before the first assertion that could leave the test.
  mode_t old_mask = ::umask(0277);
  auto manager = New(devdir.path()).value();
  auto dev = manager.AttachReadOnly(image_);
  ::umask(old_mask);
  ASSERT_TRUE(dev.has_value()) << dev.error().Message();

  const std::string path = (*dev)->Path();
  ASSERT_EQ(fs::path(path).parent_path(), devdir.path());
  // Drops the four letters of "loop": "loop12" gives 12, which must equal the node's minor number.
  const int number = std::stoi(fs::path(path).filename().string().substr(4));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
  // The mask removes the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(major(st.st_rdev), 7u);
  EXPECT_EQ(minor(st.st_rdev), static_cast<unsigned>(number));
  EXPECT_EQ(SysAttr(path, "backing_file"), image_);

  EXPECT_FALSE((*dev)->Detach());
  EXPECT_TRUE(EventuallyUnbound(image_));
}

}  // namespace
}  // namespace corvalod::loopdevice
