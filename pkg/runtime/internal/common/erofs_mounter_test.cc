// The EROFS mounter against real loop devices and a real EROFS image. Mounts happen in an
// isolated mount namespace; loop devices are global, so each test checks by its own image file
// that nothing stays bound.
#include "pkg/runtime/internal/common/erofs_mounter.h"

#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/support/command.h"
#include "test/support/files.h"
#include "test/support/isolation.h"
#include "test/support/temp_dir.h"

namespace corvalod::runtime::common {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::TempDir;

using testsupport::ReadText;

// The loop devices bound to `file`, as `losetup -a` lists them (it reads the same attributes).
std::vector<std::string> DevicesBoundTo(const std::string& file) {
  std::vector<std::string> found;
  // With the error code, an unreadable /sys/block gives an empty list instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with("loop")) continue;
    // The kernel shows this attribute only while the device is bound and ends the path with a
    // newline, which must go before the exact comparison.
    std::string backing = ReadText(entry.path() / "loop/backing_file");
    if (!backing.empty() && backing.back() == '\n') backing.pop_back();
    if (backing == file) found.push_back(name);
  }
  return found;
}

// The kernel may finish the autoclear a little after the unmount returns, so a single look could
// fail by chance. 100 tries 50 ms apart allow about 5 s.
bool EventuallyUnbound(const std::string& file) {
  for (int i = 0; i < 100; ++i) {
    if (DevicesBoundTo(file).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Builds a small EROFS image and an empty mount point for each test. The tear-down looks for a
// device still bound to the image, whatever the test did with it.
class EROFSMounterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::RequireRoot();
    // A skip inside the helper returns only from the helper, so SetUp must stop by itself. The
    // image path then stays empty, and that tells TearDown to check nothing.
    if (IsSkipped()) return;
    const std::string src = dir_.Sub("src");
    fs::create_directories(src + "/etc");
    std::ofstream(src + "/etc/hello.txt") << "hello from erofs\n";
    image_ = dir_.Sub("rootfs.erofs");
    auto made = testsupport::RunCommand({"mkfs.erofs", "--quiet", "--all-root", image_, src});
    ASSERT_TRUE(made.ok()) << made.output;
    target_ = dir_.Sub("mnt");
    fs::create_directory(target_);
  }
  void TearDown() override {
    if (!image_.empty()) {
      EXPECT_TRUE(EventuallyUnbound(image_)) << "loop device left bound";
    }
  }

  TempDir dir_;
  std::string image_, target_;
};

TEST_F(EROFSMounterTest, MountsReadOnlyAndUnmountFreesTheDevice) {
  // Plain and lazy unmounts must both free the device. The second pass mounts the same image at
  // the same target again.
  for (int flags : {0, int{MNT_DETACH}}) {
    SCOPED_TRACE(flags);
    testsupport::RunIsolated([&] {
      auto mounter = NewEROFSImageMounter("");
      ASSERT_TRUE(mounter.has_value()) << mounter.error().Message();
      errord::Error err = (*mounter)(image_, target_);
      ASSERT_FALSE(err) << err.Message();

      EXPECT_EQ(ReadText(target_ + "/etc/hello.txt"), "hello from erofs\n");
      // Root passes ordinary permission checks, so the refusal can only come from the read-only
      // mount. errno is saved at once because the assertions in between may change it.
      const int rc = ::access((target_ + "/etc").c_str(), W_OK);
      const int access_errno = errno;
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(access_errno, EROFS);
      const auto bound = DevicesBoundTo(image_);
      ASSERT_EQ(bound.size(), 1u);
      // Autoclear is what lets the kernel unbind the device after its last user, so it must be set
      // while the mount is still up.
      EXPECT_EQ(ReadText("/sys/block/" + bound[0] + "/loop/autoclear"), "1\n");

      auto listed = testsupport::RunCommand({"losetup", "-a"});
      ASSERT_TRUE(listed.ok()) << listed.output;
      EXPECT_THAT(listed.output, HasSubstr("(" + image_ + ")"));

      // The mount is the device's only user: unmounting alone frees it.
      ASSERT_EQ(::umount2(target_.c_str(), flags), 0);
      EXPECT_TRUE(EventuallyUnbound(image_));
      listed = testsupport::RunCommand({"losetup", "-a"});
      ASSERT_TRUE(listed.ok()) << listed.output;
      EXPECT_THAT(listed.output, Not(HasSubstr(image_)));
    });
  }
}

TEST_F(EROFSMounterTest, FailedMountLeavesNothingBound) {
  const std::string not_erofs = dir_.Sub("plain.img");
  // 1 MiB of "z" can be bound to a loop device but holds no EROFS superblock. The failure
  // therefore comes after the attach and tests the detach.
  std::ofstream(not_erofs) << std::string(1 << 20, 'z');
  testsupport::RunIsolated([&] {
    auto mounter = NewEROFSImageMounter("/dev");
    ASSERT_TRUE(mounter.has_value());
    errord::Error err = (*mounter)(not_erofs, target_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), StartsWith("mount EROFS loop /dev/loop"));
    EXPECT_THAT(err.Message(), HasSubstr(" at " + target_ + ": "));
    // The mount's errno must survive the wrapping and joining, so that callers can still tell the
    // cause.
    EXPECT_NE(err.Errno(), 0);
    EXPECT_FALSE(testsupport::IsMountPoint(target_));
    EXPECT_TRUE(EventuallyUnbound(not_erofs));

    // A missing file fails in the attach, before any mount, and that error comes back without the
    // "mount EROFS loop" prefix.
    err = (*mounter)(dir_.Sub("absent.erofs"), target_);
    EXPECT_THAT(err.Message(), StartsWith("open loop backing file " + dir_.Sub("absent.erofs")));
  });
}

TEST(NewEROFSImageMounterTest, RefusesABadDeviceDirectory) {
  // One relative path and the root itself. The refusal comes from building the mounter, before any
  // device is touched, so this test needs neither root nor the fixture.
  for (const char* dir : {"dev", "/"}) {
    auto mounter = NewEROFSImageMounter(dir);
    ASSERT_FALSE(mounter.has_value());
    EXPECT_EQ(mounter.error().Message(), "loop device directory must be an absolute non-root path");
  }
}

}  // namespace
}  // namespace corvalod::runtime::common
